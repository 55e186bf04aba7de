#pragma once
// A command body's failure: its text is the page's rejection, unchanged.
#include <stdexcept>
#include <string>

namespace corvane_lib::commands {

class CommandFailure : public std::runtime_error {
public:
  explicit CommandFailure(const std::string& text) : std::runtime_error(text) {}
};

} // namespace corvane_lib::commands
