#include "velmora/core/fresh_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// Lengths around the pool's stretch of 8 MiB (1 Mi doubles), where an off-by-one in splitting
// would leave a tail or write past the end.
constexpr std::size_t kStretchDoubles = std::size_t{1} << 20;
const std::size_t kLengths[] = {
    0, 1, 1000, kStretchDoubles - 1, kStretchDoubles, kStretchDoubles + 1, 3 * kStretchDoubles + 7};

TEST(FreshMemory, ZeroOnPoolClearsExactlyTheSpanGiven) {
    for (std::size_t n : kLengths) {
        // A guard double on each side must keep its value.
        std::vector<double> v(n + 2, 7.5);
        zero_on_pool(v.data() + 1, n * sizeof(double));
        EXPECT_EQ(v.front(), 7.5) << n;
        EXPECT_EQ(v.back(), 7.5) << n;
        std::size_t nonzero = 0;
        for (std::size_t i = 1; i <= n; ++i) nonzero += v[i] != 0.0;
        EXPECT_EQ(nonzero, 0u) << n;
        EXPECT_EQ(zeros_on_pool<float>(n), std::vector<float>(n)) << n;
    }
}

TEST(FreshMemory, WideningOnThePoolEqualsTheSerialConversion) {
    for (std::size_t n : kLengths) {
        const std::size_t frames = n / 2;
        FloatBuffer in(frames, 2);
        for (std::size_t i = 0; i < in.samples().size(); ++i)
            in.samples()[i] = static_cast<float>(i % 1999) * 1e-3f - 1.0f;
        std::vector<double> wide = zeros_on_pool<double>(in.samples().size());
        widen_on_pool(in, wide);
        const AudioBuffer out(frames, 2, std::move(wide));
        const AudioBuffer expected = in.as<double>();
        ASSERT_EQ(out.frames(), frames);
        ASSERT_EQ(out.channels(), 2u);
        EXPECT_EQ(out.samples(), expected.samples()) << n;
    }
}

}  // namespace
}  // namespace velmora
