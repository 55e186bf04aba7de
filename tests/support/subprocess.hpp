#pragma once
// Runs a program with piped standard streams and collects what it writes (tests only).

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // exit code when it exited normally
    int signal = 0;        // the signal that ended it, 0 when it exited
};

/// Runs `argv`, writes `input` to its standard input and closes it, reads both outputs to
/// the end. `env` entries are set (an empty value unsets the variable). `while_running`, when
/// given, is called with the child's pid about every millisecond until its outputs close.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env = {},
                          const std::function<void(pid_t)>& while_running = {});

}  // namespace testsupport
