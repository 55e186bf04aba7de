#pragma once
// A sound file written under a hidden temporary name beside its destination and moved into
// place by one atomic rename (engine-internal; AudioBlockWriter and `encode` use it).

#include "velmora/io/sndfile_support.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace velmora {

/// Bytes per sample of a PCM/float encoding; 0 for compressed encodings.
int bytes_per_sample(int sf_format);

/// OSError when `bytes` of sample data would overflow the 32-bit size fields of a plain WAV or
/// AIFF container (more than RIFF_MAX_BYTES); other containers pass.
void check_container_size(int sf_format, std::uint64_t bytes);

/// Clip instead of wrap for integer PCM and FLAC; a no-op for float and lossy encodings.
void enable_clipping_if_integer(SNDFILE* f, int sf_format);

class StagedSoundFile {
public:
    /// Creates the destination's parent folders and a new empty sibling named
    /// ".{stem}.{random}{extension}", then opens it for writing with `info`. `configure` runs
    /// right after opening (compression level, bitrate mode). On any failure the temporary
    /// file is deleted and the failure thrown (SndfileError for the library).
    StagedSoundFile(const std::filesystem::path& destination, SF_INFO info,
                    const std::function<void(SNDFILE*)>& configure = {});
    ~StagedSoundFile();
    StagedSoundFile(const StagedSoundFile&) = delete;
    StagedSoundFile& operator=(const StagedSoundFile&) = delete;

    /// Appends interleaved frames. SndfileError on a short write, OSError past the size limit.
    void write(const float* samples, std::int64_t frames);
    void write(const double* samples, std::int64_t frames);

    /// Closes the sound file and renames it onto the destination. On failure the temporary
    /// file is deleted and the failure thrown. Does nothing after publish or discard.
    void publish();
    /// Closes and deletes the temporary file; the destination is untouched. Never throws.
    void discard() noexcept;

    bool open() const noexcept { return static_cast<bool>(file_); }
    const std::filesystem::path& temporary_path() const noexcept { return temp_; }

private:
    template <typename T>
    void write_impl(const T* samples, std::int64_t frames);

    std::filesystem::path destination_;
    std::filesystem::path temp_;
    sndfile::Handle file_;
    int format_ = 0;
    int channels_ = 0;
    std::uint64_t bytes_written_ = 0;
    bool done_ = false;
};

}  // namespace velmora
