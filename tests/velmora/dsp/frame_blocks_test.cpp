// Fixed blocks on the worker pool: every item is covered once, blocks never exceed their size,
// and waves hand their ranges to the caller in order, each after all its blocks have run.
#include "velmora/dsp/frame_blocks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

namespace velmora::dsp {
namespace {

// Runs callbacks over index ranges and records what each one received. The first test counts
// visits per item to show that blocks neither overlap nor leave gaps; the second checks that a
// wave is reported only after its blocks have finished. Items are counted with atomics because
// blocks may run on several threads.
TEST(FrameBlocks, CoverEveryItemOnceInBlocksOfAtMostTheSize) {
    struct Case {
        std::size_t count, block;
    };
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{5, 4}, Case{1000, 64}, Case{1000, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.count << " items in blocks of " << c.block);
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<bool> oversized{false};
        for_each_frame_block(c.count, c.block, [&](std::size_t first, std::size_t last) {
            // Starts must be multiples of the block size, so only the last block can be short: 5
            // items in blocks of 4 give 0 to 4 and 4 to 5.
            if (last - first > c.block || first % c.block != 0) oversized = true;
            for (std::size_t i = first; i < last; ++i) ++seen[i];
        });
        EXPECT_FALSE(oversized);
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i], 1) << i;
    }
}

TEST(FrameBlocks, WavesReachTheCallerInOrderAfterTheirBlocks) {
    const std::size_t count = 1000, block = 16, wave = 128;
    std::vector<std::atomic<int>> done(count);
    std::vector<std::pair<std::size_t, std::size_t>> waves;
    bool complete = true;
    for_each_frame_wave(
        count, block, wave,
        [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) ++done[i];
        },
        [&](std::size_t first, std::size_t last) {
            // The check runs inside the wave callback, since after the whole call every item would
            // be done anyway.
            for (std::size_t i = first; i < last; ++i) complete = complete && done[i] == 1;
            waves.emplace_back(first, last);
        });
    EXPECT_TRUE(complete);
    ASSERT_EQ(waves.size(), 8u);
    // Seven full waves cover 896 items, and the eighth ends at 1000.
    for (std::size_t w = 0; w < waves.size(); ++w) {
        EXPECT_EQ(waves[w].first, w * wave);
        EXPECT_EQ(waves[w].second, std::min(count, (w + 1) * wave));
    }
}

}  // namespace
}  // namespace velmora::dsp
