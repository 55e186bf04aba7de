#include "platform/os_error.hpp"

#include <cstring>

namespace corvane_lib::platform {

std::string os_error_description(int code) {
    char buf[256];
    // The GNU variant may return a static text instead of filling the buffer.
    return strerror_r(code, buf, sizeof buf);
}

std::string os_error_text(int code) { return os_error_description(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace corvane_lib::platform
