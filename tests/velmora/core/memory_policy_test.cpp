// The full-buffer / streaming decision at its boundaries.
#include "velmora/core/memory_policy.hpp"

#include "velmora/core/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using velmora::SourceShape;

// One source shape and the decision expected for it. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct PolicyCase {
    const char* name;
    std::int64_t frames;
    std::int64_t channels;
    bool streams;
};

class MemoryPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(MemoryPolicy, StreamsOnlyAboveTheBudget) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(velmora::should_stream(SourceShape{c.frames, c.channels}), c.streams);
}

// The limit is the same 134,217,728 samples for each layout: 67,108,864 x 2 sits on it and stays
// in memory. Six channels cannot hit it exactly: 22,369,621 x 6 is two samples below, 22,369,622 x
// 6 four above.
INSTANTIATE_TEST_SUITE_P(Boundaries, MemoryPolicy,
                         ::testing::Values(PolicyCase{"stereo_at_budget", 67'108'864, 2, false},
                                           PolicyCase{"stereo_one_more", 67'108'865, 2, true},
                                           PolicyCase{"mono_at_budget", 134'217'728, 1, false},
                                           PolicyCase{"mono_one_more", 134'217'729, 1, true},
                                           PolicyCase{"six_below", 22'369'621, 6, false},
                                           PolicyCase{"six_over", 22'369'622, 6, true},
                                           PolicyCase{"no_frames", 0, 2, false},
                                           PolicyCase{"no_frames_many_channels", 0, 64, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MemoryPolicyEstimate, IsExactAtTheBudgetAndTruncates) {
    EXPECT_EQ(velmora::estimate_full_buffer_bytes({67'108'864, 2}), velmora::STREAMING_MEMORY_BUDGET_BYTES);
    // 3 x 1 x 4 x 0.1 = 1.2000000000000002 bytes: truncated toward zero.
    EXPECT_EQ(velmora::estimate_full_buffer_bytes({3, 1}, 0.1), 1);
    // 1000 frames x 2 channels x 4 bytes x 1.0.
    EXPECT_EQ(velmora::estimate_full_buffer_bytes({1000, 2}, 1.0), 8000);
}

TEST(MemoryPolicyEstimate, StaysInRangeOnHostileHeaders) {
    const auto huge = std::numeric_limits<std::int64_t>::max();
    // The product does not fit in 64 bits, so the estimate stops at the largest value and still
    // streams. A negative frame count gives zero and does not stream.
    EXPECT_EQ(velmora::estimate_full_buffer_bytes({huge, 8}), huge);
    EXPECT_TRUE(velmora::should_stream({huge, 8}));
    EXPECT_EQ(velmora::estimate_full_buffer_bytes({-5, 2}), 0);
    EXPECT_FALSE(velmora::should_stream({-5, 2}));
}

// Frames and channels are picked by field name: this record lists them in another order than
// SourceShape and has a field more. The last check is 10 x 1 x 4 x 2.5 = 100 bytes.
TEST(MemoryPolicyEstimate, TakesAHeaderRecord) {
    struct Header {
        int sample_rate;
        int channels;
        std::int64_t frames;
    };
    EXPECT_FALSE(velmora::should_stream(Header{44100, 2, 67'108'864}));
    EXPECT_TRUE(velmora::should_stream(Header{44100, 2, 67'108'865}));
    EXPECT_EQ(velmora::estimate_full_buffer_bytes(Header{48000, 1, 10}, 2.5), 100);
}

TEST(MemoryPolicyEstimate, RefusesABadScratchFactor) {
    // NaN needs its own case, since a test for "below zero" is false for it.
    EXPECT_THROW(velmora::estimate_full_buffer_bytes({10, 2}, -1.0), velmora::ValueError);
    EXPECT_THROW(velmora::estimate_full_buffer_bytes({10, 2}, std::numeric_limits<double>::quiet_NaN()),
                 velmora::ValueError);
}

}  // namespace
