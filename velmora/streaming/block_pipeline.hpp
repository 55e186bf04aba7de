#pragma once
// Runs a causal chain of streaming processors over consecutive blocks on several threads at
// once: a reader thread decodes, each group of processors has its own thread, and the calling
// thread takes the chain's output. The stages hand blocks on through small single-producer,
// single-consumer rings synchronised by atomics only, so the steady state takes no lock and
// prints nothing. The output is the same, block for block, as running the chain in order.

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

/// Feeds `next` (called on the reader thread; it fills a block and returns false at the end)
/// through `chain` and hands each output block to `take` on the calling thread, in order: every
/// block with the source frames it stands for, then once the chain's tail (possibly empty) with
/// `last` set. `threads` caps the threads used for the processors (at least one), as does
/// worker_count(); when that is 1 everything runs on the calling thread. A failure on
/// any thread stops every stage and is rethrown here, after all threads have ended. When the
/// calling thread is a member of a crew, the threads started here are members of it too.
void run_pipelined(StreamingChain& chain, ChannelCount channels, const std::function<bool(AudioBuffer&)>& next,
                   const std::function<void(PipelineItem&)>& take, unsigned threads);

}  // namespace velmora
