#pragma once
// Whole-buffer reading and writing, dither and the block writer. Writers leave libsndfile's
// and the file system's failures untranslated (SndfileError, std::filesystem::filesystem_error,
// OSError); callers map them.
//
// Integer-PCM and FLAC writes clip out-of-range samples to full scale instead of letting
// them wrap to the opposite sign.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/io/decode.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

/// Size of sample data from which a WAV is written as RF64 (4 GiB less 1 MiB). Plain WAV and
/// AIFF files are never written with more sample data than this.
inline constexpr std::uint64_t RIFF_MAX_BYTES = 4293918720ULL;

// ---- reading ---------------------------------------------------------------------------

/// The window [start_frame, start_frame + frames) of the file as 32-bit floats, with its
/// sample rate; frames -1 reads to the end. The window is cut to the file (a start at or past
/// the end gives an empty buffer). No extension check. DecodeError Unreadable on a library
/// failure.
std::pair<FloatBuffer, int> read_audio(const std::filesystem::path& path, std::int64_t start_frame = 0,
                                       std::int64_t frames = -1);
/// The same samples widened to double precision (each exactly the float read_audio gives), for
/// callers that work in double: a long plain file is read straight into the wider buffer.
std::pair<AudioBuffer, int> read_audio_widened(const std::filesystem::path& path, std::int64_t start_frame = 0,
                                               std::int64_t frames = -1);

// ---- writing ---------------------------------------------------------------------------

/// libsndfile encoding of a writer bit depth: 16 PCM_16, 24 PCM_24, 32 PCM_32 (integer);
/// none for any other depth.
std::optional<int> pcm_subtype_for_bit_depth(long long bit_depth);

/// True when frames x channels x (bit_depth / 8) >= RIFF_MAX_BYTES; false when frames is none.
bool wav_needs_rf64(std::optional<std::int64_t> frames, std::int64_t channels, long long bit_depth);

/// "RF64" when the path ends in .wav (any case) and wav_needs_rf64 says so; else none.
std::optional<std::string> wav_format(const std::filesystem::path& path, std::optional<std::int64_t> frames,
                                      std::int64_t channels, long long bit_depth);

/// The libsndfile container named by the path's extension in upper case (".wav" WAV, ".aiff"
/// AIFF, ".flac" FLAC, ".mp3" MP3, ...). ValueError when the extension names none.
int container_for_path(const std::filesystem::path& path);

/// TPDF dither of +-1 LSB at a bit depth (LSB = 2^-(bit_depth-1)): per sample, the
/// difference of two uniform [0, 1) draws in double precision times one LSB, cast to the
/// sample type and added; nothing is clipped. The generator (xoshiro256+, fast enough to
/// draw two numbers per sample of a long master) is seeded from the operating system when
/// the object is made.
class TpdfDither {
public:
    explicit TpdfDither(long long bit_depth);
    /// Adds noise to samples[0 .. n).
    template <typename T>
    void add(T* samples, std::size_t n);

private:
    double next_uniform();
    double lsb_;
    std::uint64_t state_[4];
};

/// A sample as 16-bit PCM the way the library writes it with clipping on: scaled to 32 bits,
/// rounded to the nearest (ties to even), clipped to that range, its top 16 bits kept (so
/// rounding toward minus infinity at 16 bits); full scale and beyond give 32767 and -32768.
std::int16_t pcm16_of(double x);

/// A copy of `buffer` with TPDF dither at `bit_depth` from a freshly seeded TpdfDither.
template <typename T>
Frames<T> apply_tpdf_dither(const Frames<T>& buffer, long long bit_depth);

struct WriteOptions {
    long long bit_depth = 16;                 ///< 16, 24, 32; any other is written as 16-bit PCM, undithered
    bool dither = true;                       ///< TPDF dither, at 16 bits only
    std::optional<std::string> format;        ///< container name; none: RF64 switch, else the extension
    std::optional<double> compression_level;  ///< libsndfile's 0.0 .. 1.0
    std::optional<int> bitrate_mode;          ///< SF_BITRATE_MODE_*
    bool float_samples = false;  ///< 32-bit IEEE float samples in place of the bit depth's PCM (never dithered)
};

/// Writes the whole buffer to `path` in one go, replacing a file that is there, after creating
/// the parent folders. MP3 and Ogg containers take their only encodings (MPEG Layer III,
/// Vorbis) whatever the bit depth.
template <typename T>
void write_audio(const std::filesystem::path& path, const Frames<T>& buffer, int sample_rate,
                 const WriteOptions& options = {});

/// Writes blocks to a hidden temporary sibling of the destination and moves it into place in
/// one atomic rename on close(): readers never see a half-written destination.
///
/// ValueError "unsupported bit_depth {n}; expected one of [16, 24, 32]" and "channels must
/// be positive" at construction. A writer destroyed without a successful close() deletes its
/// temporary file and leaves the destination as it was.
class AudioBlockWriter {
public:
    AudioBlockWriter(const std::filesystem::path& destination, int sample_rate, int channels, long long bit_depth = 16,
                     bool dither = true, std::optional<std::int64_t> expected_frames = std::nullopt);
    ~AudioBlockWriter();
    AudioBlockWriter(const AudioBlockWriter&) = delete;
    AudioBlockWriter& operator=(const AudioBlockWriter&) = delete;

    /// Appends a block (dithered at 16 bits when dither is on). ValueError "cannot write to a
    /// closed AudioBlockWriter", "audio block has {n} channels; expected {channels}".
    void write(const FloatBuffer& block);
    void write(const AudioBuffer& block);

    /// Completes the file and publishes it; does nothing when already closed. A failure of
    /// the close or the rename is thrown after the temporary file is deleted.
    void close();

    /// The hidden temporary file (exists until close or destruction).
    const std::filesystem::path& temporary_path() const noexcept;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
