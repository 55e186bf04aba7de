#include "velmora/memory_policy.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

AudioInfo info(std::int64_t frames, int channels) {
    AudioInfo i;
    i.sample_rate = 44100;
    i.channels = channels;
    i.frames = frames;
    return i;
}

TEST(MemoryPolicy, BudgetEdges) {
    const struct {
        std::int64_t frames;
        int channels;
        bool stream;
    } cases[] = {
        {67108864, 2, false},  // exactly 3 GiB estimated: still fits
        {67108865, 2, true},   {134217728, 1, false}, {134217729, 1, true},
        {22369621, 6, false},  {22369622, 6, true},   {0, 2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(should_stream(info(c.frames, c.channels)), c.stream) << c.frames;
    EXPECT_EQ(estimate_full_buffer_bytes(info(67108864, 2)), STREAMING_MEMORY_BUDGET_BYTES);
    EXPECT_EQ(estimate_full_buffer_bytes(info(10, 1), 2.5), 100);
    EXPECT_EQ(estimate_full_buffer_bytes(info(std::int64_t{1} << 62, 8)), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace velmora
