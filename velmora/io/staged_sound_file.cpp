#include "velmora/io/staged_sound_file.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/audio_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace velmora {

int bytes_per_sample(int sf_format) {
    switch (sf_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

void check_container_size(int sf_format, std::uint64_t bytes) {
    const int major = sf_format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_AIFF) return;
    if (bytes <= RIFF_MAX_BYTES) return;
    const char* name = major == SF_FORMAT_WAV ? "WAV" : "AIFF";
    throw OSError(std::string(std::strerror(EFBIG)) + ": " + std::to_string(bytes) + " bytes of samples do not fit a " +
                  name + " file (at most " + std::to_string(RIFF_MAX_BYTES) + " bytes)");
}

void enable_clipping_if_integer(SNDFILE* f, int sf_format) {
    const int sub = sf_format & SF_FORMAT_SUBMASK;
    const bool integer_pcm = sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
                             sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32;
    if (integer_pcm || (sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC)
        sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

namespace {

std::string random_part() {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return buf;
}

// Creates a new empty file with a unique hidden name beside `destination`.
std::filesystem::path create_temporary_sibling(const std::filesystem::path& destination) {
    const std::filesystem::path folder = destination.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            folder / ("." + destination.stem().string() + "." + random_part() + destination.extension().string());
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            throw std::filesystem::filesystem_error("cannot create temporary file", candidate,
                                                    std::error_code(errno, std::generic_category()));
    }
    throw std::filesystem::filesystem_error("cannot create temporary file", destination,
                                            std::make_error_code(std::errc::file_exists));
}

}  // namespace

StagedSoundFile::StagedSoundFile(const std::filesystem::path& destination, SF_INFO info,
                                 const std::function<void(SNDFILE*)>& configure)
    : destination_(destination), format_(info.format), channels_(info.channels) {
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    temp_ = create_temporary_sibling(destination);
    try {
        SNDFILE* f = sf_open(temp_.c_str(), SFM_WRITE, &info);
        if (!f) sndfile::throw_write_open_failure(temp_);
        file_ = sndfile::Handle(f);
        enable_clipping_if_integer(f, format_);
        if (configure) configure(f);
    } catch (...) {
        discard();
        throw;
    }
}

StagedSoundFile::~StagedSoundFile() { discard(); }

template <typename T>
void StagedSoundFile::write_impl(const T* samples, std::int64_t frames) {
    if (!file_) throw ValueError("write to a closed sound file");
    if (frames <= 0) return;
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels_) *
        static_cast<std::uint64_t>(bytes_per_sample(format_));
    check_container_size(format_, bytes_written_ + bytes);
    sf_count_t n;
    if constexpr (std::is_same_v<T, float>)
        n = sf_writef_float(file_.get(), samples, frames);
    else
        n = sf_writef_double(file_.get(), samples, frames);
    if (n != frames) throw SndfileError(sndfile::error_text(file_.get()));
    bytes_written_ += bytes;
}

void StagedSoundFile::write(const float* samples, std::int64_t frames) { write_impl(samples, frames); }
void StagedSoundFile::write(const double* samples, std::int64_t frames) { write_impl(samples, frames); }

void StagedSoundFile::publish() {
    if (done_) return;
    try {
        // sf_close completes the header; its failure (a lossy encoder's flush) is a library failure.
        const int rc = file_.close();
        if (rc != 0) throw SndfileError(sf_error_number(rc));
        std::filesystem::rename(temp_, destination_);
        done_ = true;
    } catch (...) {
        discard();
        throw;
    }
}

void StagedSoundFile::discard() noexcept {
    if (done_) return;
    done_ = true;
    file_.close();
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
}

}  // namespace velmora
