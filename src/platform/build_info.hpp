#pragma once
// Facts of this build that every layer may read.
#include <string_view>

namespace corvane_lib {

/// The application version; the start line and the engine's version check use it.
inline constexpr std::string_view kAppVersion = CORVANE_VERSION;
inline constexpr std::string_view kIdentifier = "com.corvane.studio";
inline constexpr std::string_view kProductName = "Corvane";

}  // namespace corvane_lib
