#include "velmora/io/decode.hpp"

#include "velmora/io/sndfile_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

namespace velmora {

namespace {

constexpr std::array<const char*, 7> kSupportedExtensions{".wav", ".flac", ".aif", ".aiff", ".ogg", ".oga", ".mp3"};

[[noreturn]] void unreadable(const std::string& text) {
    throw DecodeError(ErrorCode::Unreadable, "could not read audio: " + text);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

using sndfile::open_for_reading;

sf_count_t read_frames(SNDFILE* f, float* out, sf_count_t n) { return sf_readf_float(f, out, n); }
sf_count_t read_frames(SNDFILE* f, double* out, sf_count_t n) { return sf_readf_double(f, out, n); }

template <typename T>
void require_finite(const T* x, std::size_t n) {
    // Summing x - x keeps the loop branch-free: it is NaN as soon as one sample is NaN or Inf.
    T acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc += x[i] - x[i];
    if (acc != T(0)) throw DecodeError(ErrorCode::Unreadable, NON_FINITE_SAMPLES);
}

// Frames of an open file counted by decoding it to the end (the header did not say). The
// samples are thrown away, so a small block does: the decoder's own frames set the pace. Sized
// in samples (a header claiming a thousand channels would otherwise cost megabytes) and never
// zeroed, as nothing reads it.
std::int64_t count_frames(SNDFILE* f, int channels) {
    constexpr sf_count_t kCountSamples = 8192;
    const sf_count_t frames = std::clamp<sf_count_t>(kCountSamples / std::max(channels, 1), 1, kCountSamples / 2);
    const std::unique_ptr<float[]> chunk(new float[static_cast<std::size_t>(frames * std::max(channels, 1))]);
    std::int64_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(f, chunk.get(), frames);
        if (got < 0 || sf_error(f) != SF_ERR_NO_ERROR) unreadable(sndfile::error_text(f));
        if (got == 0) break;
        total += got;
    }
    return total;
}

// Up to `want` frames into `samples` (resized to what was read). The buffer starts at what the
// header says is left (at least a few thousand samples) and doubles only as frames keep coming,
// so a tiny file whose header claims a thousand channels or a long length costs no more than
// its real samples. Should the library hand over more than the header said, the buffer grows.
// Returns the frames read, or -1 when the library reports an error.
template <typename T>
std::int64_t read_block(SNDFILE* f, std::vector<T>& samples, int channels, std::int64_t want,
                        std::int64_t header_left) {
    const auto ch = static_cast<std::int64_t>(std::max(channels, 1));
    constexpr std::int64_t kFirstSamples = 8192;
    std::int64_t capacity = std::min(want, std::max(header_left, std::max<std::int64_t>(1, kFirstSamples / ch)));
    std::int64_t total = 0;
    for (;;) {
        samples.resize(static_cast<std::size_t>(capacity * ch));
        const sf_count_t got = read_frames(f, samples.data() + total * ch, capacity - total);
        if (got < 0 || sf_error(f) != SF_ERR_NO_ERROR) return -1;
        total += got;
        if (total < capacity || capacity == want) break;
        capacity = std::min(want, capacity * 2);
    }
    samples.resize(static_cast<std::size_t>(total * ch));
    return total;
}

}  // namespace

void require_audio(const std::filesystem::path& path) {
    SF_INFO info;
    const sndfile::Handle h = open_for_reading(path, info);
    std::vector<float> one(static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(h.get(), one.data(), 1);
    if (got < 0 || sf_error(h.get()) != SF_ERR_NO_ERROR) unreadable(sndfile::error_text(h.get()));
    if (got == 0) throw DecodeError(ErrorCode::Unreadable, NO_AUDIO);
}

void require_finite_samples(const float* samples, std::size_t n) { require_finite(samples, n); }
void require_finite_samples(const double* samples, std::size_t n) { require_finite(samples, n); }

void refuse_irregular_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) unreadable("'" + path.string() + "' is not a regular file");
}

Json AudioInfo::get(const std::string& key, const Json& fallback) const {
    if (key == "sample_rate") return sample_rate;
    if (key == "channels") return channels;
    if (key == "frames") return frames;
    if (key == "duration_seconds") return duration_seconds;
    if (key == "format") return format;
    if (key == "subtype") return subtype;
    return fallback;
}

void check_supported(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    const std::string low = lower(ext);
    for (const char* ok : kSupportedExtensions)
        if (low == ok) return;
    throw DecodeError(ErrorCode::UnsupportedFormat,
                      "unsupported audio format '" + ext + "' \u2014 supported: WAV, FLAC, AIFF, OGG, MP3");
}

AudioInfo probe_audio_header(const std::filesystem::path& path) {
    SF_INFO sfi;
    sndfile::Handle h = open_for_reading(path, sfi);
    AudioInfo info;
    info.sample_rate = sfi.samplerate;
    info.channels = sfi.channels;
    // A length the header leaves open (libsndfile's largest count) or that the file cannot
    // hold is counted by decoding.
    const std::optional<std::int64_t> held = sndfile::held_frames(sfi, path);
    info.frames = held ? *held : count_frames(h.get(), sfi.channels);
    info.duration_seconds = sfi.samplerate > 0 ? static_cast<double>(info.frames) / sfi.samplerate : 0.0;
    info.format = sndfile::container_name(sfi.format);
    info.subtype = sndfile::subtype_name(sfi.format);
    return info;
}

AudioInfo read_audio_info(const std::filesystem::path& path) {
    check_supported(path);
    return probe_audio_header(path);
}

// ---------------------------------------------------------------------------------------

template <typename T>
struct AudioBlockSequence<T>::State {
    std::filesystem::path path;
    std::int64_t block_frames;
    std::int64_t start_frame;
    std::int64_t frames;  // -1: to the end
    bool started = false;
    bool finished = false;
    sndfile::Handle file;
    int channels = 0;
    std::int64_t header_left = 0;  // frames the header says follow; a guide for buffer sizes only
    std::int64_t remaining = -1;   // frames still wanted; -1: to the end
};

template <typename T>
AudioBlockSequence<T>::AudioBlockSequence(std::filesystem::path path, std::int64_t block_frames,
                                          std::int64_t start_frame, std::int64_t frames)
    : state_(std::make_unique<State>()) {
    state_->path = std::move(path);
    state_->block_frames = block_frames;
    state_->start_frame = start_frame;
    state_->frames = frames;
}

template <typename T>
AudioBlockSequence<T>::~AudioBlockSequence() = default;
template <typename T>
AudioBlockSequence<T>::AudioBlockSequence(AudioBlockSequence&&) noexcept = default;
template <typename T>
AudioBlockSequence<T>& AudioBlockSequence<T>::operator=(AudioBlockSequence&&) noexcept = default;

template <typename T>
bool AudioBlockSequence<T>::next(Frames<T>& block) {
    State& s = *state_;
    if (s.finished) return false;
    if (!s.started) {
        s.started = true;
        s.finished = true;  // until the file is open and positioned
        check_supported(s.path);
        if (s.block_frames <= 0) throw ValueError("block_frames must be positive");
        if (s.start_frame < 0) throw ValueError("start_frame must be non-negative");
        if (s.frames < -1) throw ValueError("frames must be -1 or non-negative");
        if (s.frames == 0) return false;
        SF_INFO info;
        s.file = open_for_reading(s.path, info);
        s.channels = info.channels;
        s.header_left = std::max<std::int64_t>(0, sndfile::held_frames(info, s.path).value_or(0) - s.start_frame);
        if (s.start_frame > 0 && sf_seek(s.file.get(), s.start_frame, SEEK_SET) < 0)
            unreadable(sndfile::error_text(s.file.get()));
        s.remaining = s.frames;
        s.finished = false;
    }
    std::int64_t want = s.block_frames;
    if (s.remaining >= 0) want = std::min(want, s.remaining);
    const auto channels = static_cast<ChannelCount>(s.channels);
    // The caller's block lends its storage, so a loop that passes the same block reads
    // without allocating.
    std::vector<T> samples = std::move(block.samples());
    block = Frames<T>();
    const std::int64_t got = read_block(s.file.get(), samples, s.channels, want, s.header_left);
    if (got < 0) {
        s.finished = true;
        std::string text = sndfile::error_text(s.file.get());
        s.file.reset();
        unreadable(text);
    }
    if (got == 0) {
        s.finished = true;
        s.file.reset();
        return false;
    }
    s.header_left = std::max<std::int64_t>(0, s.header_left - got);
    try {
        require_finite(samples.data(), samples.size());
    } catch (...) {
        s.finished = true;
        s.file.reset();
        throw;
    }
    block = Frames<T>(static_cast<FrameCount>(got), channels, std::move(samples));
    if (s.remaining >= 0) s.remaining -= got;
    if (got < want || s.remaining == 0) {
        s.finished = true;
        s.file.reset();
    }
    return true;
}

template class AudioBlockSequence<float>;
template class AudioBlockSequence<double>;

}  // namespace velmora
