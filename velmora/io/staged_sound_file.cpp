/*
 * Writes a sound file through libsndfile into a staged sibling and renames it onto the destination
 * once it is complete. Samples pass from write through append, which checks state and size, to the
 * library, which encodes them and hands the bytes to Sink's callbacks. Sink keeps the first system
 * error, and the callers look at it before the library's own result, because it holds the real
 * reason. An object ends in publish or discard, and done_ makes later calls to either do nothing.
 * The library handle must close before the descriptor, since closing it still writes.
 */
#include "velmora/io/staged_sound_file.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/staged_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmora {

int bytes_per_sample(int sf_format) {
    switch (sf_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        // With 0 here append counts no bytes, so compressed encodings never reach the container
        // limit.
        default:
            return 0;
    }
}

void check_container_size(int sf_format, std::uint64_t bytes) {
    const int major = sf_format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_AIFF) return;
    // Exactly RIFF_MAX_BYTES still passes. Majors such as RF64 and W64 have returned above, as
    // their sizes are 64-bit.
    if (bytes <= RIFF_MAX_BYTES) return;
    const char* name = major == SF_FORMAT_WAV ? "WAV" : "AIFF";
    throw OSError(std::string(std::strerror(EFBIG)) + ": " + std::to_string(bytes) + " bytes of samples do not fit a " +
                  name + " file (at most " + std::to_string(RIFF_MAX_BYTES) + " bytes)");
}

// Without clipping, a sample of 1.2 scales to about 39,320 in 16 bits and wraps to about -26,216,
// a loud click in place of a flat peak.
void enable_clipping_if_integer(SNDFILE* f, int sf_format) {
    const int sub = sf_format & SF_FORMAT_SUBMASK;
    const bool integer_pcm = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                             sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32;
    if (integer_pcm || (sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC)
        sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// Must run before the first samples are written, as the library requires for the compression
// level; the constructor's configure callback is the place for it.
void configure_encoder(SNDFILE* f, std::optional<double> compression_level, std::optional<int> bitrate_mode) {
    if (compression_level) {
        double level = *compression_level;
        if (sf_command(f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
            throw SndfileError(sndfile::error_text(f));
    }
    if (bitrate_mode) {
        int mode = *bitrate_mode;
        if (sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode) != SF_TRUE)
            throw SndfileError(sndfile::error_text(f));
    }
}

namespace {

bool lossy(int sf_format) {
    const int major = sf_format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_MPEG || major == SF_FORMAT_OGG;
}

// Lossy encoders assert on samples they cannot represent: finite samples are clipped to full
// scale and non-finite ones (which no reader lets through) silenced.
template <typename T>
const T* encodable(const T* samples, std::size_t n, std::vector<T>& scratch) {
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T x = samples[i];
        // x == x is false for NaN alone, which becomes 0. Everything else is clamped: 1.5 becomes
        // 1, and an infinity becomes 1 or -1.
        scratch[i] = x == x ? std::clamp<T>(x, T(-1), T(1)) : T(0);
    }
    return scratch.data();
}

}  // namespace

// The staged file's descriptor, written through libsndfile's virtual I/O so that every failed
// write is seen with the system's reason: some encoders (FLAC's) drop a write failure on the
// way back and would otherwise report a truncated file as written.
struct StagedSoundFile::Sink {
    int fd = -1;
    int error = 0;  // the first failed write's errno
    // Bytes written since the kernel was last asked to start writing the file out, and where
    // that request ended.
    sf_count_t unflushed = 0;
    off_t flushed_to = 0;

    // Long files: the kernel starts writing what is written so far, a few megabytes at a time,
    // so that the flush before publishing waits only for the last of it. A hint; the flush
    // still makes the file durable.
    void write_out_behind() {
        // 8 MiB, or 8,388,608 bytes.
        constexpr sf_count_t kEvery = sf_count_t{8} << 20;
        if (unflushed < kEvery) return;
        unflushed = 0;
#ifdef __linux__
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        // The library may have moved back to rewrite a header, leaving the position at or before
        // the last request; then there is no new range to start. A failed lseek gives -1 and is
        // skipped the same way.
        if (end > flushed_to) {
            ::sync_file_range(fd, flushed_to, end - flushed_to, SYNC_FILE_RANGE_WRITE);
            flushed_to = end;
        }
#endif
    }

    static sf_count_t length(void* user) {
        struct stat st {};
        // fstat leaves the file position alone, which the library relies on between its own seeks.
        return ::fstat(static_cast<Sink*>(user)->fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        return ::lseek(static_cast<Sink*>(user)->fd, offset, whence);
    }
    static sf_count_t tell(void* user) { return ::lseek(static_cast<Sink*>(user)->fd, 0, SEEK_CUR); }
    static sf_count_t read(void* ptr, sf_count_t count, void* user) {
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(static_cast<Sink*>(user)->fd, static_cast<char*>(ptr) + done,
                                     static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += n;
        }
        return done;
    }
    // Repeats after partial writes and interrupted calls until all bytes are out or one fails. The
    // count returned may be short, and the reason then stays in sink->error.
    static sf_count_t write(const void* ptr, sf_count_t count, void* user) {
        auto* sink = static_cast<Sink*>(user);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n =
                ::write(sink->fd, static_cast<const char*>(ptr) + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Later failures do not replace the first. A write that takes no bytes sets no
                // errno, so it is recorded as a full disk and the loop ends.
                if (sink->error == 0) sink->error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
        sink->unflushed += done;
        sink->write_out_behind();
        return done;
    }
};

StagedSoundFile::StagedSoundFile(const std::filesystem::path& destination, SF_INFO info,
                                 const std::function<void(SNDFILE*)>& configure)
    : destination_(destination), format_(info.format), channels_(info.channels) {
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    temp_ = staged::create_sibling(destination);
    try {
        sink_ = std::make_unique<Sink>();
        // O_RDWR because Sink's read callback uses the same descriptor. There is no O_CREAT: the
        // file must be the one create_sibling has just made.
        sink_->fd = ::open(temp_.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (sink_->fd < 0)
            throw std::filesystem::filesystem_error("cannot open temporary file", temp_,
                                                    std::error_code(errno, std::generic_category()));
        // Holds function pointers alone; the state of one file travels in the user pointer, so all
        // instances can share the table.
        static SF_VIRTUAL_IO io{&Sink::length, &Sink::seek, &Sink::read, &Sink::write, &Sink::tell};
        SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, sink_.get());
        if (!f) {
            // Opening may already write a header, so a failed open can be a disk error rather than
            // a refused format.
            if (sink_->error != 0) throw WriteError(std::strerror(sink_->error));
            throw SndfileError(sndfile::open_error_text(temp_));
        }
        file_ = sndfile::Handle(f);
        enable_clipping_if_integer(f, format_);
        if (configure) configure(f);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle, descriptor and
        // temporary file are released here.
        discard();
        throw;
    }
}

StagedSoundFile::~StagedSoundFile() { discard(); }

template <typename Write>
void StagedSoundFile::append(std::int64_t frames, Write&& write) {
    if (!file_) throw ValueError("write to a closed sound file");
    if (frames <= 0) return;
    // Sample bytes as stored, without headers: 1,000 stereo frames of 24-bit PCM are 1,000 x 2 x 3
    // = 6,000.
    const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels_) *
                                static_cast<std::uint64_t>(bytes_per_sample(format_));
    // Checked before writing, so a block that would cross the limit is refused whole and the total
    // stays as it was.
    check_container_size(format_, bytes_written_ + bytes);
    const bool whole = write(bytes);
    // Comes before the test of whole, since an encoder may report success although a write below
    // it failed.
    if (sink_->error != 0) throw WriteError(std::strerror(sink_->error));
    if (!whole) throw WriteError(sndfile::error_text(file_.get()));
    bytes_written_ += bytes;
}

template <typename T>
void StagedSoundFile::write_impl(const T* samples, std::int64_t frames) {
    append(frames, [&](std::uint64_t) {
        const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
        // Declared outside encodable because data may point into it until the library call
        // returns.
        std::vector<T> scratch;
        const T* data = lossy(format_) ? encodable(samples, count, scratch) : samples;
        if constexpr (std::is_same_v<T, float>)
            return sf_writef_float(file_.get(), data, frames) == frames;
        else
            return sf_writef_double(file_.get(), data, frames) == frames;
    });
}

// The bytes go to the file unconverted and their number comes from append, so the encoding must
// have a non-zero bytes_per_sample.
void StagedSoundFile::write_encoded(const unsigned char* bytes, std::int64_t frames) {
    append(frames, [&](std::uint64_t size) {
        return sf_write_raw(file_.get(), bytes, static_cast<sf_count_t>(size)) == static_cast<sf_count_t>(size);
    });
}

void StagedSoundFile::write(const float* samples, std::int64_t frames) { write_impl(samples, frames); }
void StagedSoundFile::write(const double* samples, std::int64_t frames) { write_impl(samples, frames); }

void StagedSoundFile::publish() {
    if (done_) return;
    try {
        // sf_close completes the header and flushes an encoder: both write.
        const int rc = file_.close();
        if (sink_->error != 0) throw WriteError(std::strerror(sink_->error));
        if (rc != 0) throw WriteError(sf_error_number(rc));
        // No more writes follow; staged::publish opens the file again by its path to flush it.
        close_sink();
        staged::publish(temp_, destination_);
        // Set after the rename, so that a failure in any step above still lets discard delete the
        // temporary file.
        done_ = true;
    } catch (...) {
        discard();
        throw;
    }
}

void StagedSoundFile::discard() noexcept {
    if (done_) return;
    done_ = true;
    // Before close_sink, because sf_close may still write through the descriptor.
    file_.close();
    close_sink();
    staged::remove_quietly(temp_);
}

void StagedSoundFile::close_sink() noexcept {
    // sink_ is null if its allocation failed. Setting fd to -1 makes a second call harmless, as
    // when publish fails after closing and then calls discard.
    if (sink_ && sink_->fd >= 0) {
        ::close(sink_->fd);
        sink_->fd = -1;
    }
}

}  // namespace velmora
