// The aligned transform the analysis loops use agrees with the library's reference transform
// (within rounding), keeps its input, scales its inverse, and one thread's transforms of
// different lengths do not share buffers.
#include "velmora/dsp/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace velmora::dsp {
namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    return x;
}

TEST(OwnedRealFft, MatchesTheReferenceTransformAndRoundTrips) {
    // Powers of two, the STFT's size, odd and smooth tempogram sizes.
    for (std::size_t n : {2u, 7u, 384u, 768u, 1440u, 2048u, 3000u, 4097u}) {
        SCOPED_TRACE(n);
        const auto x = noise(n, static_cast<unsigned>(n));
        const auto reference = rfft(x);
        OwnedRealFft fft(n);
        std::copy(x.begin(), x.end(), fft.input());
        fft.forward();
        double scale = 1.0;
        for (const auto& c : reference) scale = std::max(scale, std::abs(c));
        for (std::size_t k = 0; k <= n / 2; ++k)
            EXPECT_NEAR(std::abs(fft.spectrum()[k] - reference[k]), 0.0, 1e-12 * scale);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(fft.input()[i], x[i]);  // the forward keeps its input
        fft.inverse();
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(fft.output()[i], x[i], 1e-12);
    }
}

TEST(OwnedRealFft, EachLengthOfAThreadHasItsOwnTransform) {
    OwnedRealFft& a = thread_real_fft(512);
    OwnedRealFft& b = thread_real_fft(1024);
    EXPECT_EQ(&a, &thread_real_fft(512));
    EXPECT_EQ(a.size(), 512u);
    EXPECT_EQ(b.size(), 1024u);
    EXPECT_NE(a.input(), b.input());
}

}  // namespace
}  // namespace velmora::dsp
