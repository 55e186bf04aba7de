#pragma once
// The one error type of the backend's commands: a body throws it and its text is the page's
// rejection, unchanged.
#include <stdexcept>
#include <string>

namespace corvane_shell {

class CommandError : public std::runtime_error {
public:
    explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace corvane_shell
