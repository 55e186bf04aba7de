#pragma once
// The text of the command failure that `f` throws, or "(no failure)" when it returns.

#include "shell/command_error.hpp"

#include <functional>
#include <string>

namespace corvane_test {

inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const corvane_shell::CommandError& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace corvane_test
