#pragma once
// The duration of a WAV or AIFF file from its header alone.
//
// RIFF/WAVE (little-endian): "RIFF" size "WAVE", then chunks {id[4], size u32, body, pad byte when
// size is odd}. "fmt ": channels u16 @2, sample rate u32 @4, byte rate u32 @8. "data": its size.
// FORM/AIFF (big-endian): "FORM" size "AIFF"|"AIFC", then chunks as above. "COMM": channels u16
// @0, sample frames u32 @2, sample rate as an 80-bit extended float @8..17.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane_lib::audio_meta {

struct HeaderFacts {
    double duration_secs = 0;  ///< may be infinite or NaN (an AIFF rate of 0)
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

/// No answer from the header: the engine's probe serves this format (FLAC, MP3).
struct NoAnswer {};

/// The header facts, NoAnswer, or an error text. Picks the container by the file name's
/// extension (ASCII case-insensitive): wav; aif or aiff; flac or mp3 without opening the file;
/// anything else "unsupported extension: {}". Reads only headers; skipped chunks are seeked over,
/// and a declared size beyond the file is a short read, never a large allocation.
std::variant<HeaderFacts, NoAnswer, std::string> probe_audio_header(const std::string& path);

/// An 80-bit big-endian extended float: mantissa * 2^(exponent - 16446), signed; +0.0 when both
/// exponent and mantissa are 0. Exponent 32767 is not special (overflows to inf, or NaN).
double extended80_to_f64(const std::array<std::uint8_t, 10>& bytes);

/// The lower-cased extension of the path's file name: the text after its last point; empty for
/// a name without one, a name whose only point leads, or an extension that is not UTF-8.
std::string file_extension_lower(std::string_view path);

}  // namespace corvane_lib::audio_meta
