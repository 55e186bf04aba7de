#pragma once
// The engine's standard input, written by a thread of its own.
//
// Requests are queued here and written in order by the input's writer thread, so a caller never
// waits for an engine that is busy or hung and does not read: no worker of the async runtime is
// held while a line waits for the pipe, and cancel, boot status and every other command keep
// answering. Each line's outcome comes back through its callback, from the writer thread.
#include "platform/fd.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane_lib::sidecar {

class EngineInput {
public:
    /// Called once per line: nothing once every byte was taken, else the failure text.
    using Done = std::function<void(std::optional<std::string> error)>;

    /// Takes the pipe's writing end and starts the writer thread.
    explicit EngineInput(platform::Fd fd);
    /// Closes the input: the writer stops at once (even in the middle of a line the engine does
    /// not read), lines not yet written are answered "sidecar not ready", and the pipe is closed
    /// so the engine sees the end of its input.
    ~EngineInput();
    EngineInput(const EngineInput&) = delete;
    EngineInput& operator=(const EngineInput&) = delete;

    /// Queues `line` (sent exactly as given) and returns at once; `done` is called from the
    /// writer thread. Failure texts: the platform's description ("Broken pipe" once the engine
    /// has gone), "write zero" when a write takes no byte, "sidecar not ready" when the input is
    /// closed first.
    void submit(std::string line, Done done);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane_lib::sidecar
