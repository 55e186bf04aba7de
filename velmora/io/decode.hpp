#pragma once
// Reading audio files: the supported-extension check, header information and lazy block
// reading with windows. Every decode goes through libsndfile; samples come out as
// frames x channels with full scale at 1.0, at the file's own rate and channel count.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

/// Highest sample rate a source may have, Hz: the highest rate audio is recorded at. Every
/// reader refuses a header above it before allocating anything sized by the rate.
inline constexpr int MAX_SAMPLE_RATE = 768000;

/// Default block size of the block readers, in frames.
inline constexpr FrameCount DEFAULT_BLOCK_FRAMES = 65536;

/// Header information of an audio file; no sample is decoded to get it.
struct AudioInfo {
    int sample_rate = 0;            ///< Hz
    int channels = 0;               ///< channel count
    std::int64_t frames = 0;        ///< frames per channel
    double duration_seconds = 0.0;  ///< frames / sample_rate
    std::string format;             ///< container name ("WAV", "FLAC", "MP3", ...)
    std::string subtype;            ///< sample encoding name ("PCM_16", "FLOAT", ...)

    /// The field named `key` as JSON, or `fallback` when no field has that name.
    Json get(const std::string& key, const Json& fallback = nullptr) const;
};

/// A file that cannot be decoded: code UnsupportedFormat or Unreadable. Handlers pass it on
/// unchanged, which is why it is a HandlerError.
class DecodeError : public HandlerError {
public:
    using HandlerError::HandlerError;
};

/// The text of the Unreadable failure for a non-finite sample.
inline constexpr const char* NON_FINITE_SAMPLES = "file contains invalid (NaN/Inf) samples";

/// The text of the Unreadable failure for a source with no frame to decode.
inline constexpr const char* NO_AUDIO = "file contains no audio";

/// DecodeError Unreadable NO_AUDIO unless the file at `path` decodes at least one frame: asked
/// before a command writes anything, so a source with a header and nothing after it (or a
/// length its frames do not bear out) is refused as analysis refuses it, never encoded into an
/// empty file.
void require_audio(const std::filesystem::path& path);

/// DecodeError Unreadable NON_FINITE_SAMPLES unless every one of the n samples is finite.
void require_finite_samples(const float* samples, std::size_t n);
void require_finite_samples(const double* samples, std::size_t n);

/// DecodeError Unreadable ("could not read audio: '{path}' is not a regular file") when
/// something other than a regular file (a folder, a FIFO, a device) is at `path`, links
/// followed: opening a FIFO would wait forever for a writer. A missing entry passes (the
/// open reports it).
void refuse_irregular_file(const std::filesystem::path& path);

/// Throws DecodeError UnsupportedFormat unless the name ends in .wav, .flac, .aif, .aiff,
/// .ogg, .oga or .mp3 (any case).
void check_supported(const std::filesystem::path& path);

/// Header of `path` after the extension check. DecodeError Unreadable ("could not read
/// audio: Error opening '{path}': {reason}") when the library cannot open it, or its sample
/// rate lies outside 1 to MAX_SAMPLE_RATE. A header that does not know the length (a FLAC
/// stream info of 0 samples), or claims more frames than the file can hold (an MP3 tag or a
/// FLAC stream info that lies), is completed by decoding the file to its end: the decoded
/// length wins.
AudioInfo read_audio_info(const std::filesystem::path& path);

/// The same header read without the extension check.
AudioInfo probe_audio_header(const std::filesystem::path& path);

/// A lazy sequence of blocks over a window of a file. Nothing happens (no check, no open)
/// until the first `next`; the file is closed when the sequence ends or is destroyed.
/// T is float (default) or double.
template <typename T>
class AudioBlockSequence {
public:
    AudioBlockSequence(std::filesystem::path path, std::int64_t block_frames, std::int64_t start_frame,
                       std::int64_t frames);
    ~AudioBlockSequence();
    AudioBlockSequence(AudioBlockSequence&&) noexcept;
    AudioBlockSequence& operator=(AudioBlockSequence&&) noexcept;

    /// Fills `block` with the next block (at most block_frames frames) and returns true, or
    /// returns false at the end. Throws DecodeError (extension, library failures) and
    /// ValueError (invalid arguments) from the first call on.
    bool next(Frames<T>& block);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Blocks covering the window [start_frame, start_frame + frames) of the file, cut at its end;
/// frames -1 reads to the end, frames 0 yields nothing without opening the file.
/// ValueError "block_frames must be positive", "start_frame must be non-negative",
/// "frames must be -1 or non-negative". A start past the end is a library failure (Unreadable).
template <typename T = float>
AudioBlockSequence<T> iter_audio_blocks(const std::filesystem::path& path, std::int64_t block_frames,
                                        std::int64_t start_frame = 0, std::int64_t frames = -1) {
    return AudioBlockSequence<T>(path, block_frames, start_frame, frames);
}

/// Blocks covering the whole file.
template <typename T = float>
AudioBlockSequence<T> read_audio_blocks(const std::filesystem::path& path,
                                        std::int64_t block_frames = DEFAULT_BLOCK_FRAMES) {
    return AudioBlockSequence<T>(path, block_frames, 0, -1);
}

}  // namespace velmora
