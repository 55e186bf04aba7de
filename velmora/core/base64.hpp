#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four, no line breaks),
// as one text or streamed in pieces for payloads too large to hold twice.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace velmora {

/// Characters of the base64 text of `bytes` bytes: 4 * ceil(bytes / 3).
std::size_t base64_length(std::size_t bytes) noexcept;

/// The base64 text of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);

/// Writes the base64 text of `bytes` to `out` piece by piece (bounded scratch); the characters
/// equal base64_encode's. Stream failures are left for the caller to check.
void base64_write(std::ostream& out, std::span<const std::uint8_t> bytes);

/// Writes the base64 text of `samples` as little-endian IEEE 32-bit floats, whatever the host's
/// byte order, piece by piece.
void base64_write_f32le(std::ostream& out, std::span<const float> samples);

}  // namespace velmora
