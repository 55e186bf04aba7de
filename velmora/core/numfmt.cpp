/*
 * Turns numbers, flags and JSON values into text, largely in the forms Python prints. plain()
 * picks a form by JSON type: floats go through float_repr(), and arrays and objects go on to
 * literal(). Both literal() overloads pass through bounded_literal(), which lets append_literal()
 * build the text recursively and then cuts it. The length of the shared output string is what
 * stops that recursion, so the appenders may leave a text unfinished once it is past the limit.
 */
#include "velmora/core/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmora::numfmt {

namespace {

// Expects a value that already failed isfinite(): after the NaN test only the infinities remain,
// and the sign tells them apart. A NaN's own sign is dropped.
std::string nonfinite_text(double x) {
    if (std::isnan(x)) return "nan";
    return x > 0 ? "inf" : "-inf";
}

}  // namespace

// Goes through decimal text, since scaling by a power of ten would add a rounding error of its
// own. With two digits 0.125, an exact tie, gives 0.12.
double round_to(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    // glibc's printf converts the exact binary value and rounds ties to even;
    // reading the digits back gives the nearest double, as Python's round() does.
    char buf[400];
    // The largest double has 309 digits before the point, so with sign, point and terminator 400
    // bytes leave room for 88 decimals.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

// Takes the shortest digits from to_chars and places the decimal point itself. For 1234.5 the
// scientific text is 1.2345e+03, so digits is "12345", exp10 is 3 and decpt is 4, which splits the
// digits into "1234" and "5".
std::string float_repr(double x) {
    if (!std::isfinite(x)) return nonfinite_text(x);
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";

    // Shortest digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // Decimal point position: value = 0.d1d2... x 10^decpt
    int decpt = exp10 + 1;

    std::string out = negative ? "-" : "";
    // Positional form covers 0.0001 (decpt -3) up to just below 1e16 (decpt 16). Outside it the
    // exponent form follows: 0.00001 becomes "1e-05" and 1e16 becomes "1e+16".
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
            // Whole number: 1500.0 has digits "15" and decpt 4, so two zeros are added, and the
            // ".0" keeps it recognisable as a float.
            out += digits;
            out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char ebuf[16];
    // At least two exponent digits, as in "e-07"; a three-digit exponent such as "e+100" is
    // written in full.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
    return out;
}

std::string fixed(double x, int decimals) {
    if (!std::isfinite(x)) return nonfinite_text(x);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

// The sign is always written. NaN counts as positive here and gives "+nan", while negative
// infinity brings its own minus.
std::string signed_fixed(double x, int decimals) {
    if (!std::isfinite(x)) {
        std::string sign = (std::isnan(x) || x > 0) ? "+" : "";
        return sign.append(nonfinite_text(x));
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%+.*f", decimals, x);
    return buf;
}

// Ties follow printf, so 0.125 gives "12%".
std::string percent(double x) { return fixed(x * 100.0, 0) + "%"; }

// Drops the fraction left after the binary product: 0.29 x 100 falls just below 29 and gives 28.
// The product must be finite and fit in a long long for the cast to be defined.
long long truncated_percent(double x) { return static_cast<long long>(std::trunc(x * 100.0)); }

std::string plain(double x) { return float_repr(x); }

std::string flag_text(bool on) { return on ? "True" : "False"; }

// A string at the top comes out bare, but strings inside an array or object are quoted by
// literal(). Likewise null is "None" here and "null" within a container.
std::string plain(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::string:
            return value.get<std::string>();
        case nlohmann::ordered_json::value_t::number_integer:
            return std::to_string(value.get<long long>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return std::to_string(value.get<unsigned long long>());
        case nlohmann::ordered_json::value_t::number_float:
            return float_repr(value.get<double>());
        case nlohmann::ordered_json::value_t::boolean:
            return flag_text(value.get<bool>());
        case nlohmann::ordered_json::value_t::null:
            return "None";
        default:
            return literal(value);
    }
}

namespace {

// Literal texts are quoted in error messages; a received value can be megabytes long (or
// nested thousands deep), so the text stops at this many characters and ends with "...".
constexpr std::size_t kLiteralMax = 200;
const std::string kCut = "...";

void append_literal(std::string& out, const std::string& text) {
    // Quotes as a printed Python string would choose them.
    bool has_single = text.find('\'') != std::string::npos;
    bool has_double = text.find('"') != std::string::npos;
    // Double quotes are used only when they avoid escaping: it's becomes "it's", while a text with
    // both kinds is wrapped in single quotes and its single quotes are escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    out += q;
    for (const char ch : text) {
        // Leaving without the closing quote is harmless, because bounded_literal() cuts any text
        // this long.
        if (out.size() > kLiteralMax) return;
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
}

void append_literal(std::string& out, const nlohmann::ordered_json& value) {
    using vt = nlohmann::ordered_json::value_t;
    // Each container adds its bracket before descending, so this test also bounds the recursion to
    // about 200 levels however deep the value is.
    if (out.size() > kLiteralMax) return;
    switch (value.type()) {
        case vt::null:
            out += "null";
            return;
        case vt::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case vt::string:
            append_literal(out, value.get_ref<const std::string&>());
            return;
        case vt::number_integer:
            out += std::to_string(value.get<long long>());
            return;
        case vt::number_unsigned:
            out += std::to_string(value.get<unsigned long long>());
            return;
        case vt::number_float:
            out += float_repr(value.get<double>());
            return;
        case vt::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (out.size() > kLiteralMax) return;
                if (!first) out += ", ";
                first = false;
                append_literal(out, item);
            }
            out += ']';
            return;
        }
        case vt::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (out.size() > kLiteralMax) return;
                if (!first) out += ", ";
                first = false;
                append_literal(out, k);
                out += ": ";
                append_literal(out, v);
            }
            out += '}';
            return;
        }
        default:
            out += value.dump();
            return;
    }
}

// The literal, cut to kLiteralMax characters and marked when cut.
template <typename T>
std::string bounded_literal(const T& value) {
    std::string out;
    append_literal(out, value);
    if (out.size() > kLiteralMax) {
        // The byte at `cut` is the first one dropped. If it continues a UTF-8 character, the cut
        // moves back to that character's lead byte: a two-byte character at 199 and 200 is dropped
        // whole, leaving 199 bytes before the dots.
        std::size_t cut = kLiteralMax;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        out.resize(cut);
        out += kCut;
    }
    return out;
}

}  // namespace

std::string literal(const std::string& text) { return bounded_literal(text); }

std::string literal(const nlohmann::ordered_json& value) { return bounded_literal(value); }

}  // namespace velmora::numfmt
