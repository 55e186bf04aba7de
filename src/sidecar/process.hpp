#pragma once
// The engine child process and its pipes.
//
// The child is started with posix_spawn and held through a pidfd, so killing and reaping always
// reach this child and never a later process that reused its pid. Dropping the handle of a child
// that is still unreaped kills it and reaps it: no zombie is left behind.
#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_lib::sidecar {

using platform::Fd;

/// Makes a write to a closed pipe fail with "Broken pipe" instead of ending the desktop program
/// (process-wide, once). The engine gets the default disposition back when it is started.
void ignore_sigpipe();

/// Splits a pipe into lines: reads through an 8192-byte buffer, removes the line feed and one
/// carriage return before it; a last line without a line feed is a line too. A read failure
/// ends the stream like its end does.
class LineReader {
public:
    explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
    /// The next line, or none at the end of the stream.
    std::optional<std::string> next();

private:
    Fd fd_;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
    bool ended_ = false;
};

/// How the child ended: "exit code: N" or "signal: N".
std::string describe_wait_status(int how, int value);

class EngineProcess {
public:
    struct Started;
    /// Starts `program` with `args` and exactly the environment `env` ("NAME=value" entries),
    /// standard streams piped, SIGPIPE at its default in the child. No PATH search: `program` is
    /// a path. The platform's error text on failure.
    static std::variant<Started, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env);

    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    /// Kills and reaps a child that has not been reaped yet.
    ~EngineProcess();

    pid_t pid() const { return pid_; }
    /// Asks for the child's termination (SIGKILL); the error text when the request fails.
    std::optional<std::string> kill();
    struct WaitResult {
        bool ok;           ///< false: the wait itself failed
        std::string text;  ///< the status ("exit code: 0") or the platform's error text
    };
    /// Waits for the child to end and reaps it; later calls return the same status at once.
    WaitResult wait();

private:
    EngineProcess(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    pid_t pid_;
    Fd pidfd_;
    std::optional<std::string> status_;  // set once reaped
};

struct EngineProcess::Started {
    std::unique_ptr<EngineProcess> process;
    Fd stdin_fd;  ///< the writing end of the engine's standard input
    Fd stdout_fd;
    Fd stderr_fd;
};

}  // namespace corvane_lib::sidecar
