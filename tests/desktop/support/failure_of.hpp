#pragma once
// The text of the command failure that `f` throws, or "(no failure)" when it returns.

#include <functional>
#include <string>

#include "commands/failure.hpp"

namespace corvane_test {

inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const corvane_lib::commands::CommandFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

} // namespace corvane_test
