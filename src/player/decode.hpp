#pragma once
// Whole-file decoding of one lane: every sample of the file in memory as interleaved 32-bit
// float with the file's rate and channel count (1 or 2).
//
// Files whose extension is aif, aiff or aifc (any letter case) go to our AIFF reader; every other
// file to the general decoders: libsndfile (WAV, FLAC, Ogg Vorbis/FLAC), libmpg123 (MPEG
// audio layers I to III, resyncing over corrupt frames) and libavformat/libavcodec (Matroska and
// WebM with Opus, Vorbis or FLAC). Every failure is one line of text. Declared lengths are only hints:
// memory is reserved within what the file's size could hold.
#include "player/lane_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane_lib::player {

using DecodeResult = std::variant<LaneBuffer, std::string>;

/// The lane, or the error text ("open failed: ...", also "open failed: '{path}' is not a regular
/// file" for a FIFO, a device or a folder, which is never opened), "AIFF parse failed: ...", "probe failed: ...",
/// "decoded zero samples", ...). No state is kept between calls; safe on any thread.
DecodeResult decode_audio_file(const std::string& path);

/// What a decode read before any rate conversion.
struct SourceShape {
    std::uint32_t rate = 0;    ///< the file's own rate, Hz
    std::uint64_t frames = 0;  ///< frames decoded at that rate
};
/// The same lane converted while it decodes to `target_rate` Hz (0, or the file's own rate:
/// unconverted) into its one final buffer, so the file's samples are never held twice; `shape`
/// (when given) receives the file's own rate and frame count.
DecodeResult decode_audio_file(const std::string& path, std::uint32_t target_rate, SourceShape* shape);

/// None for 1 and 2; else "unsupported channel count: {n}".
std::optional<std::string> check_channel_count(std::uint16_t channels);

/// The rates a lane may have, Hz: from the lowest standard output rate to the highest rate
/// output devices offer. Outside them no output plays the file at its own rate, and converting
/// it would cost out of all proportion to the file (a header claiming 1 Hz turns 88,200 frames
/// into a day of audio at 48 kHz).
inline constexpr std::uint32_t kMinLaneRate = 8000;
inline constexpr std::uint32_t kMaxLaneRate = 768000;
/// None for kMinLaneRate..kMaxLaneRate; else "unsupported sample rate: {n} Hz (a lane plays
/// at 8000 to 768000 Hz)". Every route applies it before it decodes a sample.
std::optional<std::string> check_sample_rate(std::uint32_t rate);

/// The extension rule: text after the last dot of the final name (a leading dot alone is no
/// extension); true when it is aif, aiff or aifc in any ASCII letter case.
bool takes_aiff_route(const std::string& path);

}  // namespace corvane_lib::player
