#pragma once
// Reading the colour stages' settings objects.

#include "velmora/core/json.hpp"

#include <algorithm>
#include <string>

namespace velmora::processors {

/// x limited to [lo, hi] as min(max(x, lo), hi): when the bounds cross (a very low sample
/// rate), hi wins; NaN stays NaN. Unlike std::clamp this is defined for crossed bounds.
inline double clip(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

/// The number under `key` of `settings` (booleans count as 0 and 1). A missing key, null,
/// text or any other kind throws ValueError "{key} must be a number, got {literal}".
double setting_number(const Json& settings, const std::string& key);

/// True when the value under `key` is truthy (missing, null, false, 0, "", [] and {} are false).
bool setting_flag(const Json& settings, const std::string& key);

}  // namespace velmora::processors
