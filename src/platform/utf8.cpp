/*
 * Turns arbitrary bytes into well-formed UTF-8 in one left-to-right pass, copying valid sequences
 * unchanged.
 */
#include "platform/utf8.hpp"

namespace corvane_lib::platform {

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode table 3-7).
        std::size_t len = 0;
        // The narrowed ranges keep out overlong forms (E0, F0), surrogates (ED) and values above
        // U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0)
            len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC)
            len = 3;
        else if (c == 0xED)
            len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF)
            len = 3;
        else if (c == 0xF0)
            len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4)
            len = 4, hi = 0x8F;
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so they cost one
        // replacement each.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one is one replacement.
        std::size_t k = 1;
        // Stops before the first byte that does not fit, which is then read again as a possible
        // start: E2 82 41 gives one U+FFFD, then "A".
        for (; k < len && i + k < n; ++k) {
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len)
            out.append(s.substr(i, len));
        else
            out += kReplacement;
        i += k;
    }
    return out;
}

}  // namespace corvane_lib::platform
