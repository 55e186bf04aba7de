#include "velmora/core/base64.hpp"

#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Input bytes per streamed piece: a multiple of 3, so only the last piece is padded.
constexpr std::size_t kPieceBytes = 3 * 16384;
// Pieces encoded side by side before their text is written (about 2 MB of text).
constexpr std::size_t kGroupPieces = 32;

// Encodes `n` bytes into `out` (room for base64_length(n) characters); pads the tail.
void encode_into(const std::uint8_t* in, std::size_t n, char* out) noexcept {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    const std::size_t rest = n - i;
    if (rest == 0) return;
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
}

}  // namespace

std::size_t base64_length(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(base64_length(bytes.size()), '\0');
    encode_into(bytes.data(), bytes.size(), out.data());
    return out;
}

void base64_write(std::ostream& out, std::span<const std::uint8_t> bytes) {
    // A group of pieces is encoded on the worker pool, each piece into its own slice of the
    // text, then written in order: the same characters as one piece after another.
    const std::size_t group_bytes = std::min(bytes.size(), kPieceBytes * kGroupPieces);
    std::vector<char> text(base64_length(group_bytes));
    for (std::size_t at = 0; at < bytes.size(); at += group_bytes) {
        const std::size_t n = std::min(group_bytes, bytes.size() - at);
        const std::uint8_t* in = bytes.data() + at;
        char* to = text.data();
        parallel_for((n + kPieceBytes - 1) / kPieceBytes, [in, n, to](std::size_t i) {
            const std::size_t from = i * kPieceBytes;
            encode_into(in + from, std::min(kPieceBytes, n - from), to + base64_length(from));
        });
        out.write(text.data(), static_cast<std::streamsize>(base64_length(n)));
    }
}

void base64_write_f32le(std::ostream& out, std::span<const float> samples) {
    static_assert(sizeof(float) == 4 && kPieceBytes % 4 == 0 && kPieceBytes % 3 == 0);
    if constexpr (std::endian::native == std::endian::little) {
        base64_write(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                        samples.size() * 4));
    } else {
        // Swap each piece into little-endian order before encoding it.
        std::vector<std::uint8_t> piece(kPieceBytes);
        std::vector<char> text(base64_length(kPieceBytes));
        constexpr std::size_t per_piece = kPieceBytes / 4;
        for (std::size_t at = 0; at < samples.size(); at += per_piece) {
            const std::size_t n = std::min(per_piece, samples.size() - at);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t v;
                std::memcpy(&v, &samples[at + k], 4);
                for (int b = 0; b < 4; ++b)
                    piece[4 * k + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
            }
            encode_into(piece.data(), 4 * n, text.data());
            out.write(text.data(), static_cast<std::streamsize>(base64_length(4 * n)));
        }
    }
}

}  // namespace velmora
