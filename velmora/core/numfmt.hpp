#pragma once
// Number and literal texts shared by every engine message, log line and event.
//
// Rules:
//  - Rounding to N decimals is half to even on the exact binary value of the double
//    (0.125 -> 0.12, 0.175 -> 0.17 because 0.175 is stored just below 0.175).
//  - `float_repr` is the shortest text that reads back as the same double; a whole value
//    keeps ".0"; exponent form below 1e-4 and from 1e16 on ("1e-05", "1e+16").
//  - `plain` prints a JSON value as received, the form of log and diagnostic lines: integers
//    as digits, floats by `float_repr`, booleans "True"/"False", null "None", lists and
//    objects as `literal` writes them, text as it is.
//  - `literal` is the form of a received value in "got {value}" messages: text in quotes,
//    true/false/null as JSON writes them.

#include <nlohmann/json.hpp>
#include <string>

namespace velmora::numfmt {

/// x rounded to `ndigits` decimals, ties to even on the exact binary value.
/// Non-finite values come back unchanged; ndigits may be 0..17.
double round_to(double x, int ndigits);

/// Shortest round-trip text of x ("0.1", "-8.0", "1e+16", "1.5e-05", "nan", "inf", "-inf").
std::string float_repr(double x);

/// Fixed-point with `decimals` digits, correctly rounded, ties to even ("0.05" -> "0.1" at 1).
std::string fixed(double x, int decimals);

/// `fixed` with a sign always ("+1.0", "-0.5", "+0.0").
std::string signed_fixed(double x, int decimals);

/// x * 100 rounded to a whole number like `fixed`, then "%" (0.2 -> "20%").
std::string percent(double x);

/// x * 100 truncated toward zero (0.29 -> 28, 0.15 -> 15). x must be finite.
long long truncated_percent(double x);

/// The value as received (see the rules above).
std::string plain(const nlohmann::ordered_json& value);
std::string plain(double x);

/// A flag in log and diagnostic lines: "True" or "False".
std::string flag_text(bool on);

/// The value as a literal: 'text', whole numbers in decimal, floats by float_repr,
/// true/false/null, lists and objects in bracket form. At most 200 characters: a longer
/// text is cut there (on a character boundary) and ends with "...".
std::string literal(const nlohmann::ordered_json& value);
std::string literal(const std::string& text);

}  // namespace velmora::numfmt
