/*
 * Turns loosely typed request arguments into values a handler can use, or throws HandlerError.
 * Text goes through require_str, on which resolve_input_path builds its existence check. Bit
 * depths go through checked_bit_depth, which lets to_bit_depth convert numbers, booleans and digit
 * texts and accepts the result only when it is in the caller's list. No state is kept between
 * calls.
 */
#include "velmora/sidecar/args.hpp"

#include "velmora/core/numfmt.hpp"

#include <cctype>
#include <cmath>
#include <limits>

namespace velmora::sidecar {

std::string require_str(const Json& args, const std::string& key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        throw HandlerError(ErrorCode::BadRequest, "args." + key + " must be a string");
    return it->get<std::string>();
}

std::filesystem::path resolve_input_path(const Json& args) {
    const std::string path = require_str(args, "path");
    std::error_code ec;
    // symlink_status: a dangling link is still an entry; status() would follow it.
    auto st = std::filesystem::symlink_status(path, ec);
    // A lookup that fails for another reason, such as a parent folder that may not be searched,
    // also ends as FILE_NOT_FOUND.
    if (path.empty() || ec || st.type() == std::filesystem::file_type::not_found)
        throw HandlerError(ErrorCode::FileNotFound, "path does not exist: " + path);
    return std::filesystem::path(path);
}

std::optional<long long> to_bit_depth(const Json& value) {
    // Booleans count as 1 and 0, so a bit_depth of true is refused with the number 1 in the
    // message.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned first: nlohmann counts an unsigned number as an integer too.
    if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::numeric_limits<long long>::max();
        return static_cast<long long>(u);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        d = std::trunc(d);
        // Casting a double outside the long long range is undefined; 9.2e18 lies just below 2^63
        // (about 9.223e18), so whatever passes this test fits.
        if (std::fabs(d) > 9.2e18)
            return d > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        // Optional surrounding blanks and sign, then digits (single underscores between digits allowed).
        const std::string& s = value.get_ref<const std::string&>();
        std::size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        std::string core = s.substr(b, e - b);
        bool neg = false;
        std::size_t i = 0;
        if (i < core.size() && (core[i] == '+' || core[i] == '-')) neg = core[i++] == '-';
        long long v = 0;
        bool any = false, last_underscore = false;
        for (; i < core.size(); ++i) {
            char c = core[i];
            // An underscore must follow a digit: "1_6" gives 16, while "_16", "1__6" and "16_"
            // give none.
            if (c == '_' && any && !last_underscore) {
                last_underscore = true;
                continue;
            }
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                any = false;
                break;
            }
            last_underscore = false;
            any = true;
            constexpr long long kMax = std::numeric_limits<long long>::max();
            // Tests before multiplying, so v cannot overflow. Once v reaches kMax, further digits
            // leave it there.
            v = v > (kMax - (c - '0')) / 10 ? kMax : v * 10 + (c - '0');
        }
        if (!any || last_underscore) return std::nullopt;
        // v never exceeds the maximum, so negating it cannot overflow.
        return neg ? -v : v;
    }
    return std::nullopt;
}

}  // namespace velmora::sidecar

namespace velmora::sidecar {

long long checked_bit_depth(const Json& args, std::initializer_list<long long> allowed, long long fallback,
                            const std::string& message) {
    // The fallback is returned without being checked against allowed.
    if (absent_or_null(args, "bit_depth")) return fallback;
    const auto it = args.find("bit_depth");
    const std::optional<long long> depth = to_bit_depth(*it);
    if (depth)
        for (long long a : allowed)
            if (*depth == a) return *depth;
    // The converted number, unless there is none or the conversion saturated: then the value as sent.
    const bool as_sent =
        !depth || *depth == std::numeric_limits<long long>::max() || *depth == std::numeric_limits<long long>::min();
    // With 16, 24 and 32 allowed, 20.7 is reported as 20, and a text without digits is shown as it
    // was sent.
    throw HandlerError(ErrorCode::BadRequest, message + (as_sent ? numfmt::literal(*it) : std::to_string(*depth)));
}

}  // namespace velmora::sidecar
