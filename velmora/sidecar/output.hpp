#pragma once
// The one writer of the engine's standard output: every event line is written whole and
// flushed while holding one lock, so lines of the main and heartbeat threads never interleave.

#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>

namespace velmora::sidecar {

/// The event stream can no longer be written (the desktop program has closed its end). No
/// command can answer after it, so it passes every handler's failure mapping unchanged and
/// ends the engine; its text is "cannot write events: {system's reason}".
class OutputClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EventWriter {
public:
    explicit EventWriter(std::ostream& out) : out_(out) {}

    /// Writes one encoded event line and flushes. Throws OutputClosed when the stream fails.
    void write(const std::string& line);

    /// Writes through `produce` under the lock, then flushes; for lines too large to build
    /// in memory. Throws OutputClosed when the stream fails.
    void write_with(const std::function<void(std::ostream&)>& produce);

private:
    std::ostream& out_;
    std::mutex mutex_;
};

}  // namespace velmora::sidecar
