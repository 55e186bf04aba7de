#include "audio_state/base64.hpp"

#include <array>
#include <cassert>

namespace corvane_lib::audio_state {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

std::uint8_t sym(char c) { return kTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return 0;
    std::size_t pad = 0;
    if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < n - pad; ++i)
        if (sym(text[i]) == kInvalid) return std::nullopt;
    // Bits of the last data symbol that carry no byte must be zero.
    std::uint8_t last = sym(text[n - 1 - pad]);
    if (pad == 1 && (last & 0x03) != 0) return std::nullopt;
    if (pad == 2 && (last & 0x0f) != 0) return std::nullopt;
    return n / 4 * 3 - pad;
}

void base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int data = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            v <<= 6;
            if (text[i + k] != '=') {
                v |= sym(text[i + k]);
                ++data;
            }
        }
        const int bytes = data - 1;  // 4 symbols carry 3 bytes, 3 carry 2, 2 carry 1
        for (int b = 0; b < bytes; ++b) out[o++] = static_cast<std::uint8_t>(v >> (16 - 8 * b));
    }
    assert(o == out.size());
}

}  // namespace corvane_lib::audio_state
