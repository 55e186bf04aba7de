#pragma once
// The headless harness: the same start-up and command table as the window, with JSON lines on
// standard input and output in place of the web view.
//
//   in:  {"id": 7, "cmd": "read_log_tail", "args": {"maxBytes": 100}}
//        optional "raw": [bytes] (a byte body instead of args), "window": label, "local": false
//   out: {"id": 7, "ok": true, "value": ...} or {"id": 7, "ok": false, "error": "..."}
//        {"event": name, "payload": ...}        an event to the page
//        {"channel": id, "message": ...}        a channel message
//        {"platform": action, ...}              what a plugin asked of the desktop
//        {"harness": "bad line", "detail": ...} an input line that is not a call
// At the end of input the harness waits for the answers still due, then exits with status 0.
#include "shell/frontend.hpp"

#include <iosfwd>

namespace corvane_shell {

class HeadlessFrontend final : public Frontend {
public:
    HeadlessFrontend(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
    RunOutcome run(const AppHandle& app) override;

private:
    std::istream& in_;
    std::ostream& out_;
};

}  // namespace corvane_shell
