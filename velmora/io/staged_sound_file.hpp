#pragma once
// A sound file written under a hidden staged name beside its destination (staged_files.hpp),
// flushed, and moved into place by one atomic rename (engine-internal; every sound-file
// writer of the engine goes through it). Lossy encodings get samples clipped to full scale.

#include "velmora/io/sndfile_support.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

/// Bytes per sample of a PCM/float encoding; 0 for compressed encodings.
int bytes_per_sample(int sf_format);

/// OSError when `bytes` of sample data would overflow the 32-bit size fields of a plain WAV or
/// AIFF container (more than RIFF_MAX_BYTES); other containers pass.
void check_container_size(int sf_format, std::uint64_t bytes);

/// Clip instead of wrap for integer PCM and FLAC; a no-op for float and lossy encodings.
void enable_clipping_if_integer(SNDFILE* f, int sf_format);

/// Sets an encoder's compression level (libsndfile's 0.0 .. 1.0) and bitrate mode
/// (SF_BITRATE_MODE_*) where given; SndfileError when the encoder refuses one.
void configure_encoder(SNDFILE* f, std::optional<double> compression_level, std::optional<int> bitrate_mode);

class StagedSoundFile {
public:
    /// Creates the destination's parent folders and a new empty staged sibling, then opens it for writing with `info`.
    /// `configure` runs right after opening (compression level, bitrate mode). On any failure the temporary file is
    /// deleted and the failure thrown (SndfileError for the library).
    StagedSoundFile(const std::filesystem::path& destination, SF_INFO info,
                    const std::function<void(SNDFILE*)>& configure = {});
    ~StagedSoundFile();
    StagedSoundFile(const StagedSoundFile&) = delete;
    StagedSoundFile& operator=(const StagedSoundFile&) = delete;

    /// Appends interleaved frames. WriteError (the system's text) on a short write, OSError
    /// past the size limit of a WAV or AIFF container.
    void write(const float* samples, std::int64_t frames);
    void write(const double* samples, std::int64_t frames);
    /// Appends frames already encoded as the file stores them (bytes_per_sample x channels
    /// bytes each); the same errors as write.
    void write_encoded(const unsigned char* bytes, std::int64_t frames);

    /// Closes the sound file, flushes it and renames it onto the destination. On failure the
    /// temporary file is deleted and the failure thrown (WriteError when the close or the
    /// flush fails). Does nothing after publish or discard.
    void publish();
    /// Closes and deletes the temporary file; the destination is untouched. Never throws.
    void discard() noexcept;

    bool open() const noexcept { return static_cast<bool>(file_); }
    const std::filesystem::path& temporary_path() const noexcept { return temp_; }

private:
    // The checks and accounting of every write around `write`, which writes the frames (given
    // the bytes they take in the file) and says whether all of them went.
    template <typename Write>
    void append(std::int64_t frames, Write&& write);
    template <typename T>
    void write_impl(const T* samples, std::int64_t frames);
    void close_sink() noexcept;

    struct Sink;

    std::filesystem::path destination_;
    std::filesystem::path temp_;
    std::unique_ptr<Sink> sink_;  // declared before file_: the library's handle closes first
    sndfile::Handle file_;
    int format_ = 0;
    int channels_ = 0;
    std::uint64_t bytes_written_ = 0;
    bool done_ = false;
};

}  // namespace velmora
