// Lane resampling to the stream rate (exact length, in time with the input) and waveform peaks.
#include "player/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace player = corvane_lib::player;

// The expected length is 441000 * 48000 / 44100 = 480000 frames, and the click at input frame
// 44100 belongs at output frame 48000.
TEST(LaneResampling, TenSecondsAt44100BecomeTenSecondsAt48000WithTheClickInPlace) {
    const std::size_t frames = 441000;
    std::vector<float> s(frames * 2, 0.0f);
    s[44100 * 2] = 1.0f;  // a click at 1.0 s, left channel
    // The opposite sign on the right channel makes mixed or swapped channels visible in the last
    // check.
    s[44100 * 2 + 1] = -1.0f;
    auto out = player::resample_lane(player::make_lane(std::move(s), 44100, 2), 48000);
    EXPECT_EQ(out.sample_rate, 48000u);
    EXPECT_EQ(out.channels, 2);
    ASSERT_EQ(player::lane_frames(out), 480000u);
    std::size_t peak_frame = 0;
    float peak = 0.0f;
    // The click may be spread over several frames by the resampling, so its place is taken as the
    // loudest left sample.
    for (std::size_t k = 0; k < 480000; ++k) {
        if (std::fabs((*out.samples)[k * 2]) > peak) {
            peak = std::fabs((*out.samples)[k * 2]);
            peak_frame = k;
        }
    }
    // One frame of tolerance allows for rounding but not for a filter delay left in the output.
    EXPECT_NEAR(static_cast<double>(peak_frame), 48000.0, 1.0);
    EXPECT_LT((*out.samples)[peak_frame * 2 + 1], -0.5f);  // right channel stays its own
}

TEST(LaneResampling, ExactLengthIsTheCeilingOfTheRateRatio) {
    struct Case {
        std::size_t frames;
        std::uint32_t from, to;
        std::size_t expected;
    };
    // 1000 * 48000 / 44100 is about 1088.4, giving 1089; 1 * 44100 / 48000 is about 0.92, giving
    // 1; 7 * 24 is exactly 168 and must not be rounded up further.
    for (Case c : {Case{1000, 44100, 48000, 1089}, Case{1, 48000, 44100, 1}, Case{7, 8000, 192000, 168},
                   Case{2, 44100, 48000, 3}}) {
        auto out = player::resample_lane(player::make_lane(std::vector<float>(c.frames, 0.1f), c.from, 1), c.to);
        EXPECT_EQ(player::lane_frames(out), c.expected) << c.frames << " @ " << c.from << " -> " << c.to;
        if (c.frames >= 1000) {
            EXPECT_NEAR(out.samples->at(c.expected / 2), 0.1f, 1e-3);  // real output, not padding
        }
    }
}

TEST(LaneResampling, DegenerateLanesComeBackAsTheRulesSay) {
    auto lane = player::make_lane({0.1f, 0.2f, 0.3f, 0.4f}, 44100, 2);
    // A target equal to the lane's own rate and a target of 0 both mean no resampling, and the
    // lane keeps its own rate.
    for (std::uint32_t target : {44100u, 0u}) {
        auto same = player::resample_lane(lane, target);
        EXPECT_EQ(same.samples, lane.samples);  // the very same samples
        EXPECT_EQ(same.sample_rate, 44100u);
    }
    // A source rate of 0 gives no usable ratio, so the samples come back untouched.
    auto zero_rate = player::make_lane({0.1f}, 0, 1);
    EXPECT_EQ(player::resample_lane(zero_rate, 48000).samples, zero_rate.samples);
    // Without channels there are no frames to convert, yet the result still reports the target
    // rate.
    auto no_channels = player::resample_lane(player::make_lane({0.1f}, 44100, 0), 48000);
    EXPECT_TRUE(no_channels.samples->empty());
    EXPECT_EQ(no_channels.sample_rate, 48000u);
    // Five stereo samples: two whole frames and a half frame.
    auto partial = player::resample_lane(player::make_lane({0.1f, 0.1f, 0.2f, 0.2f, 0.9f}, 44100, 2), 88200);
    // The lone fifth sample is dropped and the two whole frames double to four, which makes eight
    // samples.
    EXPECT_EQ(player::lane_frames(partial), 4u);
    EXPECT_EQ(partial.samples->size(), 8u);
}

// The bucket width is the frame count divided by 220, rounded down, and a peak is the largest
// magnitude over both channels, so -0.5 is reported as 0.5.
TEST(WaveformPeaks, BucketsCoverEveryFrameAndTheLastTakesTheRest) {
    // 440 stereo frames: w = 2; bucket 219 covers frames 438 and 439.
    std::vector<float> s(880, 0.0f);
    s[2 * 2 + 1] = -0.5f;    // frame 2, right: bucket 1
    s[437 * 2] = 0.25f;      // frame 437: bucket 218
    s[439 * 2 + 1] = 0.75f;  // frame 439: bucket 219
    auto p = player::compute_peaks(player::make_lane(s, 44100, 2));
    ASSERT_EQ(p.peaks.size(), 220u);
    EXPECT_DOUBLE_EQ(p.duration, 440.0 / 44100.0);
    EXPECT_EQ(p.peaks[0], 0.0f);
    EXPECT_EQ(p.peaks[1], 0.5f);
    EXPECT_EQ(p.peaks[218], 0.25f);
    EXPECT_EQ(p.peaks[219], 0.75f);

    // 100 frames: buckets 0 to 218 empty, bucket 219 holds them all.
    std::vector<float> shortlane(100, 0.0f);
    // 100 / 220 rounds down to a width of 0, so even this early frame lands in the last bucket.
    shortlane[3] = -0.9f;
    auto q = player::compute_peaks(player::make_lane(shortlane, 100, 1));
    ASSERT_EQ(q.peaks.size(), 220u);
    EXPECT_EQ(q.peaks[218], 0.0f);
    EXPECT_EQ(q.peaks[219], 0.9f);
    EXPECT_DOUBLE_EQ(q.duration, 1.0);
}

// 440 mono frames make buckets of two, so sample 0 falls in bucket 0 and sample 5 in bucket 2,
// beside a plain 0.1.
TEST(WaveformPeaks, NonFiniteSamplesAndDegenerateLanes) {
    std::vector<float> s(440, 0.1f);
    s[0] = std::numeric_limits<float>::infinity();
    s[5] = std::numeric_limits<float>::quiet_NaN();
    auto p = player::compute_peaks(player::make_lane(s, 44100, 1));
    EXPECT_EQ(p.peaks[0], 0.0f);  // an infinite sample won: reported as 0
    EXPECT_EQ(p.peaks[2], 0.1f);  // a NaN is ignored
    auto empty = player::compute_peaks(player::make_lane({}, 44100, 2));
    EXPECT_EQ(empty.duration, 0.0);
    EXPECT_TRUE(empty.peaks.empty());
    // Only the duration needs the rate: it becomes 0 instead of a division by zero, while the
    // peaks are still computed.
    auto no_rate = player::compute_peaks(player::make_lane(std::vector<float>(440, 0.1f), 0, 1));
    EXPECT_EQ(no_rate.duration, 0.0);
    EXPECT_EQ(no_rate.peaks.size(), 220u);
    // One sample is less than a stereo frame, so the list is empty and not 220 zeros.
    auto half_frame = player::compute_peaks(player::make_lane({0.5f}, 44100, 2));
    EXPECT_TRUE(half_frame.peaks.empty());
}

}  // namespace
