#pragma once
// A production line over the chunks of a job: each chunk passes through the stages in order,
// and while one stage works on a chunk the next works on an earlier one. A stage is either
// serial in order (one chunk at a time, chunk k after chunk k - 1: the stage may carry state
// from chunk to chunk) or parallel (several chunks at once, any order). The line runs on the
// workers of parallel_for; a worker with nothing to carry on helps with the crew's other loops.
// Results never depend on the number of workers: every stage sees the chunks a serial stage
// would see, in the order it would see them. This is the engine's one way to hand work from
// thread to thread; DSP code says what runs in order and leaves the hand-over here.

#include <cstddef>
#include <functional>
#include <vector>

namespace velmora {

enum class StageOrder { serial_in_order, parallel };

/// What a failure stops. Either way the caller gets the exception once the line is empty.
enum class LineFailure {
    /// Nothing more starts after a failure: no stage takes a new chunk. The first exception
    /// caught is rethrown.
    stops_line,
    /// The stages before the failing one run to their end, the failing stage and those after it
    /// take no more chunks; the exception of the first failing stage in line order is rethrown
    /// (of its first failure), so the failure reported is the one that running the stages one
    /// after another over every chunk would report.
    earlier_stages_finish,
};

/// One stage: run(chunk, slot). `slot`, in [0, tokens), names storage that belongs to the chunk
/// while it is in the line (see run_line).
struct LineStage {
    StageOrder order;
    std::function<void(std::size_t chunk, std::size_t slot)> run;
};

/// Runs every stage on chunks 0 .. chunks - 1. At most `tokens` (>= 1) chunks are in the line
/// at once; chunk k's slot is k % tokens, and chunk k + tokens enters only once chunk k has
/// left the last stage, so a slot is never in two chunks' hands. With one worker each chunk
/// passes through every stage before the next enters. Returns when every call has finished.
void run_line(std::size_t chunks, std::size_t tokens, const std::vector<LineStage>& stages,
              LineFailure failure = LineFailure::stops_line);

/// The same for a line whose length shows only at its end: `source(chunk, slot)`, a first stage
/// serial in order, fills the chunk's slot and returns true, or returns false when there is no
/// such chunk; then no stage runs for it and no later chunk enters.
void run_open_line(std::size_t tokens, const std::function<bool(std::size_t chunk, std::size_t slot)>& source,
                   const std::vector<LineStage>& stages, LineFailure failure = LineFailure::stops_line);

}  // namespace velmora
