// Sliding statistics against scipy.ndimage vectors (scripts/golden/sliding.py) and a
// brute-force forward maximum.

#include "velmora/dsp/sliding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

using velmora::dsp::EdgeMode;

namespace {

// Any name other than these three, "constant" included, gives Constant.
EdgeMode mode_of(const std::string& name) {
    if (name == "nearest") return EdgeMode::Nearest;
    if (name == "reflect") return EdgeMode::Reflect;
    if (name == "mirror") return EdgeMode::Mirror;
    return EdgeMode::Constant;
}

TEST(Sliding, MatchesScipyVectors) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/dynamics/sliding.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind, mode;
        std::size_t size = 0, n = 0;
        long origin = 0;
        double cval = 0;
        // A line holds kind, size, mode, origin, fill value and count, then that many inputs and
        // as many expected outputs. All six fields are read for averages too, though only the size
        // is used there, so that the stream stands at the first input.
        s >> kind >> size >> mode >> origin >> cval >> n;
        std::vector<double> x(n), want(n);
        for (auto& v : x) s >> v;
        for (auto& v : want) s >> v;
        const auto got = kind == "max" ? velmora::dsp::sliding_maximum(x, size, mode_of(mode), cval, origin)
                                       : velmora::dsp::moving_average(x, size);
        ASSERT_EQ(got.size(), n);
        // Equality is exact, so the vectors need enough digits to read back as the same doubles.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], want[i]) << line.substr(0, 40) << " at " << i;
        ++cases;
    }
    // Without the count, an empty or shortened vector file would pass with few or no comparisons.
    EXPECT_EQ(cases, 79);
}

TEST(Sliding, ForwardMaximumMatchesBruteForce) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (std::size_t n : {1u, 2u, 7u, 100u}) {
        std::vector<float> x(n);
        for (auto& v : x) v = u(rng);
        for (std::size_t w : {1u, 2u, 5u, 133u}) {
            const auto got = velmora::dsp::forward_maximum(x, w);
            for (std::size_t i = 0; i < n; ++i) {
                // The window is [i, i + w) cut at n: with n 7, w 5 and i 4 it covers samples 4 to
                // 6. Width 133 exceeds every length tested, so the cut applies from the first
                // sample.
                const float want = *std::max_element(x.begin() + static_cast<long>(i),
                                                     x.begin() + static_cast<long>(std::min(n, i + w)));
                ASSERT_EQ(got[i], want) << "n " << n << " w " << w << " i " << i;
            }
        }
    }
}

TEST(Sliding, EmptyAndSinglePoint) {
    EXPECT_TRUE(velmora::dsp::sliding_maximum(std::vector<double>{}, 8).empty());
    EXPECT_TRUE(velmora::dsp::moving_average(std::vector<double>{}, 8).empty());
    // The sample is negative so that a zero taken from beyond the ends would win the maximum and
    // show.
    for (EdgeMode m : {EdgeMode::Nearest, EdgeMode::Reflect, EdgeMode::Mirror})
        EXPECT_EQ(velmora::dsp::sliding_maximum(std::vector<double>{-2.0}, 5, m), std::vector<double>{-2.0});
    // Zeros beyond the ends: 3 / 4 of the window is outside for a single sample of width 4.
    EXPECT_DOUBLE_EQ(velmora::dsp::moving_average(std::vector<double>{4.0}, 4)[0], 1.0);
}

}  // namespace
