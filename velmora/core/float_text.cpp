#include "velmora/core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace velmora {

std::optional<double> parse_float_text(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Only a decimal exponent can leave the range; its sign tells overflow from underflow.
        const auto e = text.find_first_of("eE");
        const bool underflow = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        // Below the normal range the nearest subnormal (or zero) is still the answer.
        value = underflow ? std::strtod(std::string(text).c_str(), nullptr) : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace velmora
