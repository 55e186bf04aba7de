#include "commands/io_error.hpp"

#include <cstring>

namespace corvane_lib {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

} // namespace corvane_lib
