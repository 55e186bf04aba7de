#include "velmora/streaming/block_pipeline.hpp"

#include "velmora/core/line.hpp"
#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// The chain's tail through `first`..`last`: each processor's flush appended after what came
// from upstream went through it.
AudioBuffer group_tail(StreamingChain& chain, std::size_t first, std::size_t last, AudioBuffer tail,
                       ChannelCount channels) {
    for (std::size_t i = first; i < last; ++i) {
        auto& p = chain[i];
        if (!tail.empty()) p->process_inplace(tail);
        AudioBuffer more = p->flush();
        if (more.empty()) continue;
        AudioBuffer joined(tail.frames() + more.frames(), channels);
        std::copy(tail.samples().begin(), tail.samples().end(), joined.samples().begin());
        std::copy(more.samples().begin(), more.samples().end(),
                  joined.samples().begin() + static_cast<std::ptrdiff_t>(tail.samples().size()));
        tail = std::move(joined);
    }
    return tail;
}

}  // namespace

void run_pipelined(StreamingChain& chain, ChannelCount channels, const std::function<bool(AudioBuffer&)>& next,
                   const std::function<void(PipelineItem&)>& take, unsigned threads) {
    const std::size_t groups = std::clamp<std::size_t>(std::min<std::size_t>(threads, worker_count()), 1,
                                                       std::max<std::size_t>(1, chain.size()));
    // A block in each stage and one waiting before each: the steady state reuses these buffers.
    const std::size_t tokens = 2 * (groups + 2);
    std::vector<PipelineItem> items(tokens);
    bool read_all = false;
    std::vector<LineStage> line;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = g * chain.size() / groups, last = (g + 1) * chain.size() / groups;
        line.push_back({StageOrder::serial_in_order, [&, first, last](std::size_t, std::size_t slot) {
                            PipelineItem& item = items[slot];
                            if (item.last) {
                                item.block = group_tail(chain, first, last, std::move(item.block), channels);
                                return;
                            }
                            for (std::size_t i = first; i < last; ++i) chain[i]->process_inplace(item.block);
                        }});
    }
    line.push_back({StageOrder::serial_in_order, [&](std::size_t, std::size_t slot) { take(items[slot]); }});
    run_open_line(
        tokens,
        [&](std::size_t, std::size_t slot) {
            if (read_all) return false;
            PipelineItem& item = items[slot];
            // After the last block the chain's tail, once.
            if (!next(item.block)) {
                read_all = true;
                item = PipelineItem{AudioBuffer(0, channels), 0, true};
                return true;
            }
            item.advance = static_cast<std::int64_t>(item.block.frames());
            item.last = false;
            return true;
        },
        line);
}

}  // namespace velmora
