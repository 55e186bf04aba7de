#pragma once
// The command loop: `ready`, then one request at a time until the input ends.

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/sidecar/reply.hpp"

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace velmora::sidecar {

/// The command runner the loop calls; `dispatch_reply` in production, a stand-in in tests.
/// A runner returning plain JSON converts to it.
using Dispatcher = std::function<Reply(const std::string& cmd, const Json& args, const ProgressFn& progress)>;

struct LoopOptions {
    Dispatcher dispatcher;                    // empty: the engine's dispatch
    std::optional<double> heartbeat_seconds;  // none: VELMORA_HEARTBEAT_INTERVAL, default 5.0
};

/// Writes `ready`, then reads request lines until `in` ends, answering each with progress,
/// heartbeat and one result or error event on `out`. A reply with a streamed member is
/// written while its text is produced, under the output lock, with the same bytes. Uses nothing else of the process's
/// streams, so it runs over in-memory streams too.
///
/// Throws ValueError (after `ready`) when the heartbeat interval is unusable, and
/// OutputClosed when a write from the main thread fails; the caller ends the process.
void run(std::istream& in, std::ostream& out, const std::string& version, const LoopOptions& options = {});

}  // namespace velmora::sidecar
