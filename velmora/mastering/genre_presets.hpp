#pragma once
// Genre presets of the console tool's master command: a fixed table of fifteen named
// settings that the tool lays over the analysis's `proposed` chain when the user names a
// genre. A preset's keys are chain keys plus `bucket` (the genre bucket it belongs to,
// informational only). Which keys the tool takes, and how, is the tool's business.
//
// Every preset has target_lufs (LUFS), saturation_drive, eq (bells {freq, gain_db, q}),
// ceiling (dBTP) and bucket; some also set transient_shape, sub_shelf, presence_bell,
// mid_body_bell or high_shelf, null meaning that stage is off. Whole numbers are stored as
// JSON integers so that they print without a decimal point in the chain's texts.

#include "velmora/core/json.hpp"

#include <optional>
#include <string>

namespace velmora::presets {

/// The table: lower-case name -> preset object, in the table's order.
const Json& PRESETS();

/// The preset named `name` in any mix of case, or none when the table has no such name
/// ("auto" and "off" included).
std::optional<Json> get_preset(const std::string& name);

}  // namespace velmora::presets
