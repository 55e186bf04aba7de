#pragma once
// Numbers received as text, read the way a general float conversion reads them: blanks
// around the number allowed, an optional sign, decimal digits with an optional fraction
// and exponent, or inf / infinity / nan in any case. No hexadecimal, no inner blanks.

#include <optional>
#include <string_view>

namespace velmora {

/// The value of `text`, or none when it is no number. Magnitudes beyond the double range
/// read as infinities, those below it as zero.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace velmora
