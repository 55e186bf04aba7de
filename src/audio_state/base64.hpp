#pragma once
// Strict base64 (standard alphabet, canonical padding): the only form the engine writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane_lib::audio_state {

/// The decoded length of `text`, or none when it is not canonical base64: its length is a
/// multiple of 4, only the alphabet "A-Za-z0-9+/" occurs, "=" appears only as one or two final
/// padding symbols, and the unused low bits of the last data symbol are zero. No white space.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

/// Decodes `text`, which base64_decoded_size accepted, into `out` (exactly that many bytes).
void base64_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace corvane_lib::audio_state
