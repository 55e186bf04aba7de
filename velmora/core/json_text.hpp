#pragma once
// The engine's one JSON writer and the bound on nesting that every JSON reader of outside
// input applies.
//
// `compact_json` writes a value compactly (no blanks), ASCII only ("\u00e9"-style lower-case
// escapes, surrogate pairs beyond the basic plane), invalid UTF-8 replaced by U+FFFD. Floats
// are written by numfmt::float_repr (the shortest text that reads back as the same double,
// whole floats keeping ".0"); NaN and infinities are written as null.

#include "velmora/core/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

/// Deepest nesting of arrays and objects accepted from outside input. The engine's own
/// documents (reports, measurements, automation) stay far below it; it keeps every recursive
/// walk of a received value (copies, error texts) to a bounded stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

/// The deepest nesting of arrays and objects in JSON text (brackets inside strings do not
/// count). Stops counting, and returns limit + 1, as soon as it passes `limit`.
std::size_t json_text_depth(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

/// Most members one object of outside input may hold. The engine's own documents hold a few
/// dozen (a report's top level about forty); the JSON reader keeps an object's key order by
/// searching the keys it has for each new one, so a hundred thousand keys would cost billions
/// of comparisons before any check could see them.
inline constexpr std::size_t MAX_JSON_MEMBERS = 1024;

/// The most members of any one object in JSON text (text inside strings does not count).
/// Stops counting, and returns limit + 1, as soon as one object passes `limit`.
std::size_t json_text_widest_object(std::string_view text, std::size_t limit = MAX_JSON_MEMBERS);

/// Compact ASCII text of `value` (see above). Appends to `out`.
void append_compact_json(std::string& out, const Json& value);
std::string compact_json(const Json& value);

}  // namespace velmora
