#pragma once
// How much a decode may trust a file's declared length, and how large a decoded lane may grow.
// A declared length is only a hint: reservations never exceed what the file's real size could
// hold, and no decode grows beyond half of the machine's memory.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane_lib::player {

// Upper bounds of decoded samples per byte of file. MPEG audio at its lowest bit rates gives
// about 24; lossless streams of real music stay far below 16; Opus at its lowest rates reaches
// about 128.
inline constexpr std::uint64_t kMpegSamplesPerByte = 24;
inline constexpr std::uint64_t kCompressedSamplesPerByte = 16;
inline constexpr std::uint64_t kLossySamplesPerByte = 128;

inline constexpr const char* kTooLarge = "decode failed: the decoded audio does not fit in memory";

/// The file's size in bytes; 0 when it cannot be read.
std::uint64_t file_size_of(const std::string& path);
/// Half of the machine's physical memory, in 32-bit samples.
std::uint64_t memory_budget_samples();
/// Whether a lane of `samples` samples stays within the budget.
inline bool fits_in_memory(std::uint64_t samples) { return samples <= memory_budget_samples(); }
/// Reserves room for min(`declared`, `plausible`, budget) samples; a failed reservation is
/// ignored (the buffer then grows as the data arrives).
void reserve_hint(std::vector<float>& samples, std::uint64_t declared, std::uint64_t plausible);

}  // namespace corvane_lib::player
