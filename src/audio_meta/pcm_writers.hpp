#pragma once
// Writing the in-memory master as a WAV (16/24-bit PCM or 32-bit float) or an AIFF 1.3
// (16/24-bit PCM) file, with the shared quantiser and its triangular dither.
//
// WAV layout (little-endian), 44-byte header then the interleaved samples:
//   0 "RIFF" | 4 data size + 36 | 8 "WAVE" | 12 "fmt " | 16 16 | 20 format tag (1 PCM, 3 float)
//   22 channels | 24 sample rate | 28 byte rate | 32 block align | 34 bits | 36 "data" | 40 data size
// AIFF layout (big-endian): "FORM" size "AIFF", "COMM" 18 {channels i16, frames u32, bits i16,
// rate as 80-bit extended}, "SSND" size {offset 0, block size 0, samples}, a pad byte when the
// sample bytes are odd. The sizes are filled in when the writer finishes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane_lib::audio_meta {

/// An 8192-byte write buffer over an open file descriptor (not owned). Errors are the system's
/// text, "{message} (os error {code})".
class BufferedFile {
public:
    explicit BufferedFile(int fd) : fd_(fd) {}
    std::optional<std::string> write(const void* data, std::size_t n);
    std::optional<std::string> flush();
    int fd() const { return fd_; }

private:
    int fd_;
    std::array<std::uint8_t, 8192> buf_{};
    std::size_t used_ = 0;
};

/// The dither generator's seed from the sub-second nanoseconds of the clock (none: the clock
/// reads before the epoch, giving 0xE35E67B1); nanoseconds times 0x9E3779B9 in 32 bits, never 0.
std::uint32_t dither_seed_from(std::optional<std::uint32_t> subsec_nanos);
/// dither_seed_from with the system clock now.
std::uint32_t dither_seed();
/// Two xorshift32 steps a, b; returns (a>>8)*2^-24 - (b>>8)*2^-24, triangular on (-1, 1), in LSBs.
float tpdf_noise(std::uint32_t& state);

/// Full scales of the integer formats (the most negative code is never used).
inline constexpr std::int32_t kFullScale16 = 32767;
inline constexpr std::int32_t kFullScale24 = 8388607;

/// One sample to an integer of full scale `full_scale`: clamp to [-1, 1], scale as float, add one
/// tpdf_noise value when `dither`, round halves away from zero, NaN to 0, clamp to ±full_scale.
std::int32_t quantise(float x, std::int32_t full_scale, bool dither, std::uint32_t& state);

/// A failed WAV write: the system's text of a write (`io`), or the writer's own refusal.
struct WavError {
    bool io = false;
    std::string text;
};

/// Writes the 44-byte header and the samples: 16 and 24 bits quantised (dithered per `dither`),
/// 32 bits as the floats' own bytes. Refusals: "unsupported bit depth: {}" after the header; a
/// header whose sizes do not fit their fields, before anything is written. Does not flush.
std::optional<WavError> write_wav_file(BufferedFile& out, std::span<const float> samples, std::uint32_t sample_rate,
                                       std::uint16_t channels, std::uint16_t bit_depth, bool dither);

/// The 10 big-endian bytes of `value` (positive, finite) as an 80-bit extended float.
std::array<std::uint8_t, 10> f64_to_extended80(double value);

/// The AIFF writer: start, write integer samples (any number of calls), finish.
class AiffWriter {
public:
    /// Writes FORM and COMM with provisional sizes at the file's current position. Refuses fewer
    /// than 1 channel, a rate below 0.001 and sample sizes other than 16 and 24.
    std::optional<std::string> start(BufferedFile& out, std::uint16_t channels, double sample_rate, int bits);
    /// Appends samples (16-bit: 2 bytes, 24-bit: the low 3 bytes, most significant first); writes
    /// the SSND header before the first ones. Fails when the sizes would not fit 32 bits.
    std::optional<std::string> write(std::span<const std::int32_t> samples);
    /// Pad byte, sizes and frame count, flush.
    std::optional<std::string> finish();

private:
    std::optional<std::string> begin_sound();
    BufferedFile* out_ = nullptr;
    std::int64_t origin_ = 0;  ///< file offset of "FORM"
    std::uint16_t channels_ = 0;
    int bytes_per_sample_ = 0;
    bool sound_started_ = false;
    std::uint64_t samples_ = 0;
};

}  // namespace corvane_lib::audio_meta
