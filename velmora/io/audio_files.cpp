#include "velmora/io/audio_files.hpp"

#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/io/sndfile_support.hpp"
#include "velmora/io/staged_sound_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <type_traits>

namespace velmora {

// ---- reading ---------------------------------------------------------------------------

namespace {

// Frames per stretch of a decode on the worker pool, and the fewest frames worth splitting.
constexpr std::int64_t kReadStretchFrames = std::int64_t{1} << 18;
constexpr std::int64_t kFewestStretchedFrames = 2 * kReadStretchFrames;

// One reader's view of a file opened once: its own position, the reads at that position
// (pread), so that readers on several threads share the descriptor and read the very file
// the first one opened.
struct PositionedSource {
    int fd = -1;
    sf_count_t size = 0;
    sf_count_t position = 0;

    static sf_count_t length(void* user) { return static_cast<PositionedSource*>(user)->size; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        auto* s = static_cast<PositionedSource*>(user);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : s->size;
        if (base + offset < 0) return -1;
        s->position = base + offset;
        return s->position;
    }
    static sf_count_t tell(void* user) { return static_cast<PositionedSource*>(user)->position; }
    static sf_count_t read(void* ptr, sf_count_t count, void* user) {
        auto* s = static_cast<PositionedSource*>(user);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(s->fd, static_cast<char*>(ptr) + done, static_cast<std::size_t>(count - done),
                                      static_cast<off_t>(s->position + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += n;
        }
        s->position += done;
        return done;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
};

// Encodings whose every frame decodes alone, from its own bytes: a stretch read after a seek
// gives the same samples as the same frames of one read from the start.
bool decodes_frame_by_frame(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int sub = format & SF_FORMAT_SUBMASK;
    const bool container =
        major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 || major == SF_FORMAT_AIFF;
    const bool encoding =
        sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_FLOAT;
    return container && encoding;
}

// The frames [start, start + want) of a long plain PCM or float file, read in stretches on the
// worker pool, each stretch by a reader of its own over one descriptor of the file. `header`
// is what the caller's reader of the file says; `to_end`: the caller would read on while the
// library gives frames, so the library must give none after these. None whenever anything
// differs from the plain case (another encoding, a short file, a header this reader sees
// otherwise, a short or failed read): the caller then reads the file in one go. The samples
// are those of one read: every frame decodes alone.
//
// Out float: the samples as read. Out double: each sample as read, widened exactly (so a caller
// that works in double precision never holds the read copy as well).
template <typename Out>
std::optional<std::vector<Out>> read_in_stretches(const std::filesystem::path& path, const SF_INFO& header,
                                                  std::int64_t start, std::int64_t want, bool to_end) {
    if (!decodes_frame_by_frame(header.format) || !header.seekable || want < kFewestStretchedFrames ||
        header.channels <= 0 || start + want > header.frames)
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The samples must be there: a damaged header's length is never allocated on its word.
    const auto data_bytes = static_cast<std::uint64_t>(want) * static_cast<std::uint64_t>(header.channels) *
                            static_cast<std::uint64_t>(bytes_per_sample(header.format));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || data_bytes > static_cast<std::uint64_t>(st.st_size))
        return std::nullopt;
    static SF_VIRTUAL_IO io{&PositionedSource::length, &PositionedSource::seek, &PositionedSource::read,
                            &PositionedSource::write, &PositionedSource::tell};
    // A reader of its own at `frame`; none unless it sees the caller's header and can seek.
    auto open_at = [&](PositionedSource& source, std::int64_t frame) {
        source.fd = fd;
        source.size = static_cast<sf_count_t>(st.st_size);
        SF_INFO info{};
        sndfile::Handle h(sf_open_virtual(&io, SFM_READ, &info, &source));
        if (!h || info.frames != header.frames || info.channels != header.channels ||
            info.samplerate != header.samplerate || info.format != header.format ||
            sf_seek(h.get(), frame, SEEK_SET) != frame)
            h.reset();
        return h;
    };
    const auto channels = static_cast<std::size_t>(header.channels);
    std::vector<Out> samples = zeros_on_pool<Out>(static_cast<std::size_t>(want) * channels);
    std::atomic<bool> failed{false}, non_finite{false};
    parallel_for_stretches(
        static_cast<std::size_t>(want), static_cast<std::size_t>(kReadStretchFrames),
        [&](std::size_t begin, std::size_t end) {
            if (failed.load(std::memory_order_relaxed)) return;
            PositionedSource source;
            const sndfile::Handle h = open_at(source, start + static_cast<std::int64_t>(begin));
            thread_local std::vector<float> read;
            float* to;
            if constexpr (std::is_same_v<Out, float>) {
                to = samples.data() + begin * channels;
            } else {
                read.resize((end - begin) * channels);
                to = read.data();
            }
            const auto count = static_cast<sf_count_t>(end - begin);
            if (!h || sf_readf_float(h.get(), to, count) != count || sf_error(h.get()) != SF_ERR_NO_ERROR) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            try {
                require_finite_samples(to, (end - begin) * channels);
            } catch (const DecodeError&) {
                non_finite.store(true, std::memory_order_relaxed);
            }
            if constexpr (!std::is_same_v<Out, float>)
                std::copy(read.begin(), read.end(), samples.begin() + static_cast<std::ptrdiff_t>(begin * channels));
        });
    if (failed.load()) return std::nullopt;
    if (to_end) {
        // Nothing may follow the frames read where the caller would read on.
        PositionedSource source;
        const sndfile::Handle h = open_at(source, start + want);
        std::vector<float> frame(channels);
        if (!h || sf_readf_float(h.get(), frame.data(), 1) != 0) return std::nullopt;
    }
    if (non_finite.load()) throw DecodeError(ErrorCode::Unreadable, NON_FINITE_SAMPLES);
    return samples;
}

// read_audio's window as Out: float, the samples as read; double, each of them widened exactly
// (a long plain file is read straight into the wider buffer; any other is read, then widened).
template <typename Out>
std::pair<Frames<Out>, int> read_window(const std::filesystem::path& path, std::int64_t start_frame,
                                        std::int64_t frames) {
    SF_INFO info{};
    sndfile::Handle f = sndfile::open_for_reading(path, info);
    const auto channels = static_cast<ChannelCount>(info.channels);
    // A length the file cannot hold is no length: the read goes on to what decodes.
    const std::optional<std::int64_t> held = sndfile::held_frames(info, path);
    const std::int64_t length = held.value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t start = std::max<std::int64_t>(start_frame, 0);
    if (start >= length || frames == 0) return {Frames<Out>(0, channels), info.samplerate};
    if (start > 0 && sf_seek(f.get(), start, SEEK_SET) < 0) {
        if (!held) return {Frames<Out>(0, channels), info.samplerate};  // past what decodes
        throw DecodeError(ErrorCode::Unreadable, "could not read audio: " + sndfile::error_text(f.get()));
    }

    // The header's count can be an estimate (MP3), so read until the library says the end.
    const std::int64_t want = frames < 0 ? length - start : std::min<std::int64_t>(frames, length - start);
    if (held)
        if (auto stretched = read_in_stretches<Out>(path, info, start, want, frames < 0 || frames > want))
            return {Frames<Out>(static_cast<FrameCount>(want), channels, std::move(*stretched)), info.samplerate};
    std::vector<float> samples;
    // The whole length is reserved once the file has shown more than one chunk of samples and,
    // for an encoding whose length is a claim, its last frame: a damaged header of a tiny file
    // can claim millions of frames. Otherwise the buffer grows as the samples come.
    bool reservable = held && want > 0 && want < (std::int64_t{1} << 31);
    bool confirmed = decodes_frame_by_frame(info.format);
    // A short file needs no full-size block (the header's count may be an estimate: the loop
    // reads on until the end whatever the block). Sized in samples, so a header claiming many
    // channels does not make a tiny file allocate megabytes.
    const std::int64_t per_frame = std::max<std::int64_t>(info.channels, 2);
    constexpr auto kMostSamples = static_cast<std::int64_t>(2 * DEFAULT_BLOCK_FRAMES);
    const auto chunk_frames = static_cast<std::size_t>(std::clamp<std::int64_t>(
        want, std::max<std::int64_t>(1, 8192 / per_frame), std::max<std::int64_t>(1, kMostSamples / per_frame)));
    // Staging only: the library writes every sample it counts, so the chunk is not zeroed first
    // (a file of unknown length gets the largest chunk, however little it holds).
    const std::unique_ptr<float[]> chunk(new float[chunk_frames * channels]);
    std::int64_t total = 0;
    for (;;) {
        std::int64_t ask = static_cast<std::int64_t>(chunk_frames);
        if (frames >= 0) ask = std::min(ask, frames - total);
        if (ask <= 0) break;
        const sf_count_t got = sf_readf_float(f.get(), chunk.get(), ask);
        if (got < 0 || sf_error(f.get()) != SF_ERR_NO_ERROR)
            throw DecodeError(ErrorCode::Unreadable, "could not read audio: " + sndfile::error_text(f.get()));
        if (got == 0) break;
        if (total > 0 && total == static_cast<std::int64_t>(chunk_frames) && reservable && !confirmed) {
            confirmed = sndfile::decodes_frame_at(path, start + want - 1);
            reservable = confirmed;
        }
        if (total > 0 && total == static_cast<std::int64_t>(chunk_frames) && reservable) {
            samples.reserve(static_cast<std::size_t>(std::max(want, total + got)) * channels);
            // The reserved pages are written first by the pool, not one by one as samples arrive.
            zero_on_pool(samples.data() + samples.size(), (samples.capacity() - samples.size()) * sizeof(float));
        }
        samples.insert(samples.end(), chunk.get(), chunk.get() + static_cast<std::ptrdiff_t>(got * info.channels));
        total += got;
        if (got < ask) break;
    }
    require_finite_samples(samples.data(), samples.size());
    FloatBuffer read(static_cast<FrameCount>(total), channels, std::move(samples));
    if constexpr (std::is_same_v<Out, float>) {
        return {std::move(read), info.samplerate};
    } else {
        std::vector<double> wide = zeros_on_pool<double>(read.samples().size());
        widen_on_pool(read, wide);
        return {AudioBuffer(read.frames(), channels, std::move(wide)), info.samplerate};
    }
}

}  // namespace

std::pair<FloatBuffer, int> read_audio(const std::filesystem::path& path, std::int64_t start_frame,
                                       std::int64_t frames) {
    return read_window<float>(path, start_frame, frames);
}

std::pair<AudioBuffer, int> read_audio_widened(const std::filesystem::path& path, std::int64_t start_frame,
                                               std::int64_t frames) {
    return read_window<double>(path, start_frame, frames);
}

// ---- formats ---------------------------------------------------------------------------

std::optional<int> pcm_subtype_for_bit_depth(long long bit_depth) {
    switch (bit_depth) {
        case 16:
            return SF_FORMAT_PCM_16;
        case 24:
            return SF_FORMAT_PCM_24;
        case 32:
            return SF_FORMAT_PCM_32;
        default:
            return std::nullopt;
    }
}

bool wav_needs_rf64(std::optional<std::int64_t> frames, std::int64_t channels, long long bit_depth) {
    if (!frames) return false;
    const long double bytes = static_cast<long double>(*frames) * static_cast<long double>(channels) *
                              static_cast<long double>(bit_depth / 8);
    return bytes >= static_cast<long double>(RIFF_MAX_BYTES);
}

std::optional<std::string> wav_format(const std::filesystem::path& path, std::optional<std::int64_t> frames,
                                      std::int64_t channels, long long bit_depth) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".wav" && wav_needs_rf64(frames, channels, bit_depth)) return std::string("RF64");
    return std::nullopt;
}

int container_for_path(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto major = sndfile::container_from_name(ext)) return *major;
    throw ValueError("No format specified and unable to get format from file extension: " +
                     numfmt::literal(path.string()));
}

namespace {

// The encoding to write: MP3 and Ogg have one each; otherwise the PCM depth.
int encoding_for(int major, int pcm_subtype) {
    if (major == SF_FORMAT_MPEG) return SF_FORMAT_MPEG_LAYER_III;
    if (major == SF_FORMAT_OGG) return SF_FORMAT_VORBIS;
    return pcm_subtype;
}

int major_from_name(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto major = sndfile::container_from_name(upper)) return *major;
    throw ValueError("Unknown format: " + numfmt::literal(name));
}

}  // namespace

// ---- dither ----------------------------------------------------------------------------

TpdfDither::TpdfDither(long long bit_depth)
    : lsb_(std::ldexp(1.0, -static_cast<int>(std::clamp<long long>(bit_depth - 1, 0, 1000)))) {
    std::random_device rd;
    for (std::uint64_t& s : state_) s = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    // The one state the generator cannot leave.
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
}

// xoshiro256+; its top 53 bits make the double.
double TpdfDither::next_uniform() {
    const std::uint64_t result = state_[0] + state_[3];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = (state_[3] << 45) | (state_[3] >> 19);
    return static_cast<double>(result >> 11) * 0x1.0p-53;
}

template <typename T>
void TpdfDither::add(T* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double a = next_uniform();
        const double b = next_uniform();
        samples[i] = static_cast<T>(samples[i] + static_cast<T>((a - b) * lsb_));
    }
}

template void TpdfDither::add(float*, std::size_t);
template void TpdfDither::add(double*, std::size_t);

template <typename T>
Frames<T> apply_tpdf_dither(const Frames<T>& buffer, long long bit_depth) {
    Frames<T> out = buffer;
    TpdfDither(bit_depth).add(out.data(), out.samples().size());
    return out;
}

template Frames<float> apply_tpdf_dither(const Frames<float>&, long long);
template Frames<double> apply_tpdf_dither(const Frames<double>&, long long);

std::int16_t pcm16_of(double x) {
    const double t = x * 2147483648.0;
    // Rounded to the nearest (ties to even) as lrint rounds, by the sum with 1.5 x 2^52, which
    // leaves no fraction bits, so that the compiler need not call lrint; then clipped, as the
    // library clips. A NaN gives the smallest value, as lrint's conversion does.
    constexpr double kRound = 0x1.8p52;
    const double r = std::clamp((t + kRound) - kRound, -2147483648.0, 2147483647.0);
    const std::int32_t w = t == t ? static_cast<std::int32_t>(r) : std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int16_t>(w >> 16);
}

// ---- whole-buffer writer ---------------------------------------------------------------

namespace {

// Frames a whole-buffer write dithers at a time: a long master is never copied whole.
constexpr FrameCount kDitherBlock = 65536;

}  // namespace

template <typename T>
void write_audio(const std::filesystem::path& path, const Frames<T>& buffer, int sample_rate,
                 const WriteOptions& options) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const auto depth = pcm_subtype_for_bit_depth(options.bit_depth);
    const int pcm = options.float_samples ? SF_FORMAT_FLOAT : depth.value_or(SF_FORMAT_PCM_16);
    const bool dither = !options.float_samples && depth && options.dither && options.bit_depth == 16;

    int major;
    if (options.format) {
        major = major_from_name(*options.format);
    } else if (wav_format(path, static_cast<std::int64_t>(buffer.frames()),
                          static_cast<std::int64_t>(buffer.channels()),
                          options.float_samples ? 32 : options.bit_depth)) {
        major = SF_FORMAT_RF64;
    } else {
        major = container_for_path(path);
    }
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = static_cast<int>(buffer.channels());
    info.format = major | encoding_for(major, pcm);
    check_container_size(info.format, static_cast<std::uint64_t>(buffer.frames()) * buffer.channels() *
                                          static_cast<std::uint64_t>(bytes_per_sample(info.format)));

    // Staged: a kill or a full disk leaves a file already at `path` as it was.
    StagedSoundFile file(
        path, info, [&options](SNDFILE* f) { configure_encoder(f, options.compression_level, options.bitrate_mode); });
    if (dither) {
        // Dithered a block at a time, so a long master is not copied whole: the blocks of a batch
        // take their noise side by side on the pool, each from a generator of its own, while the
        // batch before them is written in order. 16-bit WAV from doubles is encoded there too,
        // as the library encodes it, so that the writer only hands bytes on.
        constexpr std::size_t kBatch = 4;
        const ChannelCount ch = buffer.channels();
        const FrameCount n = buffer.frames();
        const std::size_t blocks = (n + kDitherBlock - 1) / kDitherBlock;
        const bool encode =
            std::is_same_v<T, double> && (major == SF_FORMAT_WAV || major == SF_FORMAT_RF64) && pcm == SF_FORMAT_PCM_16;
        struct Block {
            std::vector<T> samples;
            std::vector<unsigned char> bytes;
        };
        auto length = [n](std::size_t b) { return std::min(kDitherBlock, n - b * kDitherBlock); };
        auto dither_block = [&](std::size_t b, Block& block) {
            block.samples.assign(buffer.data() + b * kDitherBlock * ch,
                                 buffer.data() + (b * kDitherBlock + length(b)) * ch);
            TpdfDither(16).add(block.samples.data(), block.samples.size());
            if (!encode) return;
            block.bytes.resize(2 * block.samples.size());
            for (std::size_t i = 0; i < block.samples.size(); ++i) {
                const std::int16_t v = pcm16_of(static_cast<double>(block.samples[i]));
                block.bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
                block.bytes[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
            }
        };
        Block slots[2 * kBatch];
        make_then_take_in_order(
            blocks, kBatch, [&](std::size_t b, std::size_t slot) { dither_block(b, slots[slot]); },
            [&](std::size_t b, std::size_t slot) {
                const auto frames = static_cast<std::int64_t>(length(b));
                if (encode)
                    file.write_encoded(slots[slot].bytes.data(), frames);
                else
                    file.write(slots[slot].samples.data(), frames);
            });
    } else {
        file.write(buffer.data(), static_cast<std::int64_t>(buffer.frames()));
    }
    file.publish();
}

template void write_audio(const std::filesystem::path&, const Frames<float>&, int, const WriteOptions&);
template void write_audio(const std::filesystem::path&, const Frames<double>&, int, const WriteOptions&);

// ---- block writer ----------------------------------------------------------------------

class AudioBlockWriter::Impl {
public:
    Impl(const std::filesystem::path& destination, SF_INFO info) : file(destination, info) {}
    StagedSoundFile file;
    int channels = 0;
    bool dither = false;
    bool closed = false;

    template <typename T>
    void write(const Frames<T>& block) {
        if (closed) throw ValueError("cannot write to a closed AudioBlockWriter");
        if (block.channels() != static_cast<ChannelCount>(channels))
            throw ValueError("audio block has " + std::to_string(block.channels()) + " channels; expected " +
                             std::to_string(channels));
        if (dither) {
            const Frames<T> d = apply_tpdf_dither(block, 16);
            file.write(d.data(), static_cast<std::int64_t>(d.frames()));
        } else {
            file.write(block.data(), static_cast<std::int64_t>(block.frames()));
        }
    }
};

AudioBlockWriter::AudioBlockWriter(const std::filesystem::path& destination, int sample_rate, int channels,
                                   long long bit_depth, bool dither, std::optional<std::int64_t> expected_frames) {
    const auto pcm = pcm_subtype_for_bit_depth(bit_depth);
    if (!pcm) throw ValueError("unsupported bit_depth " + std::to_string(bit_depth) + "; expected one of [16, 24, 32]");
    if (channels <= 0) throw ValueError("channels must be positive");
    const int major = wav_format(destination, expected_frames, channels, bit_depth) ? SF_FORMAT_RF64
                                                                                    : container_for_path(destination);
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = major | encoding_for(major, *pcm);
    impl_ = std::make_unique<Impl>(destination, info);
    impl_->channels = channels;
    impl_->dither = dither && bit_depth == 16;
}

AudioBlockWriter::~AudioBlockWriter() = default;  // an unpublished file is discarded by StagedSoundFile

void AudioBlockWriter::write(const FloatBuffer& block) { impl_->write(block); }
void AudioBlockWriter::write(const AudioBuffer& block) { impl_->write(block); }

void AudioBlockWriter::close() {
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->file.publish();
}

const std::filesystem::path& AudioBlockWriter::temporary_path() const noexcept { return impl_->file.temporary_path(); }

}  // namespace velmora
