#pragma once
// Runs a causal chain of streaming processors over consecutive blocks as a production line
// (core/line.hpp): the reading, each group of processors and the taking of the chain's output
// are serial stages, so while one group works on a block the next works on the one before.
// The blocks' buffers are reused from block to block. The output is the same, block for
// block, as running the chain in order.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/streaming/processors.hpp"

#include <cstdint>
#include <functional>

namespace velmora {

/// One block handed from stage to stage.
struct PipelineItem {
    AudioBuffer block;
    std::int64_t advance = 0;  ///< source frames the block stands for
    bool last = false;         ///< the chain's tail (each processor's flush), after every block
};

/// Feeds `next` (it fills a block and returns false at the end) through `chain` and hands each
/// output block to `take`, in order: every block with the source frames it stands for, then
/// once the chain's tail (possibly empty) with `last` set. Each of the three is called for one
/// block at a time, in order, on whichever worker carries it. `threads` caps the groups of
/// processors that work side by side (at least one), as does worker_count(); when that is 1
/// everything runs on the calling thread. A failure anywhere stops every stage and is rethrown
/// here once none is running.
void run_pipelined(StreamingChain& chain, ChannelCount channels, const std::function<bool(AudioBuffer&)>& next,
                   const std::function<void(PipelineItem&)>& take, unsigned threads);

}  // namespace velmora
