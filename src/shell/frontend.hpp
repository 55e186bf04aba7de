#pragma once
// What runs the app once start-up has built it: the web-view window, or the headless harness
// that speaks JSON lines on standard input and output.
#include "shell/app.hpp"

#include <optional>
#include <string>

namespace corvane_shell {

struct RunOutcome {
    int status = 0;                    ///< exit status the event loop ended with
    std::optional<std::string> error;  ///< the shell could not run (start-up then stops with 101)
};

class Frontend {
public:
    virtual ~Frontend() = default;
    /// Opens the page (or its stand-in), calls the app's setup hook once and runs the main loop on
    /// the calling thread until the application exits.
    virtual RunOutcome run(const AppHandle& app) = 0;
};

}  // namespace corvane_shell
