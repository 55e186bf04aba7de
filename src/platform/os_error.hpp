#pragma once
// The operating system's failure texts, in the two forms the page and the engine supervisor use.
#include <string>
#include <string_view>

namespace corvane_lib::platform {

/// The system's description of `code` alone: "Broken pipe".
std::string os_error_description(int code);

/// The description, a blank and the code: "No such file or directory (os error 2)".
std::string os_error_text(int code);

/// The text of a read that ended before the requested count.
inline constexpr std::string_view kShortRead = "failed to fill whole buffer";

}  // namespace corvane_lib::platform
