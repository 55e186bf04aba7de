#pragma once
// Making outside bytes into valid UTF-8 text.
#include <string>
#include <string_view>

namespace corvane_lib::platform {

/// UTF-8 with each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane_lib::platform
