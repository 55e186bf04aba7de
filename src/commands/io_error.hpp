#pragma once
// I/O failure texts as the page receives them: the system's message, a blank and
// "(os error N)". Failures without a system code use a fixed text.
#include <string>
#include <string_view>

namespace corvane_lib {

/// "{strerror(code)} (os error {code})".
std::string os_error_text(int code);

/// The text of a read that ended before the requested count.
inline constexpr std::string_view kShortRead = "failed to fill whole buffer";

} // namespace corvane_lib
