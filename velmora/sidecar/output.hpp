#pragma once
// The one writer of the engine's standard output: every event line is written whole and
// flushed while holding one lock, so lines of the main and heartbeat threads never interleave.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace velmora::sidecar {

class EventWriter {
public:
    explicit EventWriter(std::ostream& out) : out_(out) {}

    /// Writes one encoded event line and flushes. Throws OSError when the stream fails
    /// (the reading end has gone).
    void write(const std::string& line);

    /// Writes through `produce` under the lock, then flushes; for lines too large to build
    /// in memory. Throws OSError when the stream fails.
    void write_with(const std::function<void(std::ostream&)>& produce);

private:
    std::ostream& out_;
    std::mutex mutex_;
};

}  // namespace velmora::sidecar
