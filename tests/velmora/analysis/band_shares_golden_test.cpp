// Band shares of a block-wise pass checked against numpy's rfft
// (scripts/golden/band_shares.py writes tests/data/analysis/band_shares.json).
#include "velmora/analysis/running_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

namespace {

using velmora::FloatBuffer;
using velmora::Json;
using velmora::analyzer::RunningStats;

struct Partial {
    double amp, freq, phase;
};
// The same tables as the golden script.
const Partial LEFT[] = {
    {0.30, 45.0, 0.0}, {0.20, 120.0, 0.3}, {0.10, 1000.0, 0.0}, {0.05, 3000.0, 0.5}, {0.02, 9000.0, 0.0}};
const Partial RIGHT[] = {
    {0.25, 50.0, 0.1}, {0.15, 150.0, 0.0}, {0.12, 700.0, 0.2}, {0.04, 4500.0, 0.0}, {0.03, 12000.0, 0.7}};
constexpr double NOISE = 0.05;

std::vector<float> make_channel(const Partial (&table)[5], std::uint32_t seed, std::size_t frames, double sr) {
    std::vector<float> out(frames);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sr;
        double x = 0.0;
        for (const auto& p : table) x += p.amp * std::sin(2.0 * std::numbers::pi * p.freq * t + p.phase);
        s = 1664525u * s + 1013904223u;  // wraps mod 2^32
        x += NOISE * (static_cast<double>(s) / 4294967296.0 - 0.5);
        out[i] = static_cast<float>(x);
    }
    return out;
}

TEST(BandSharesGolden, BlockwiseSharesMatchNumpy) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/analysis/band_shares.json");
    ASSERT_TRUE(in) << "missing golden file";
    const Json golden = Json::parse(in);
    const double sr = golden["sample_rate"].get<double>();
    const std::size_t frames = golden["frames"].get<std::size_t>();
    const std::size_t block = golden["block_frames"].get<std::size_t>();

    const auto left = make_channel(LEFT, 1, frames, sr);
    const auto right = make_channel(RIGHT, 2, frames, sr);
    RunningStats stats;
    for (std::size_t start = 0; start < frames; start += block) {
        const std::size_t n = std::min(block, frames - start);
        FloatBuffer b(n, 2);
        for (std::size_t f = 0; f < n; ++f) {
            b(f, 0) = left[start + f];
            b(f, 1) = right[start + f];
        }
        stats.update(b, sr);
    }

    const auto shares = stats.spectral_balance();
    const auto& energy = stats.band_energy();
    for (std::size_t i = 0; i < velmora::analyzer::BAND_COUNT; ++i) {
        const char* key = velmora::analyzer::SPECTRAL_BANDS[i].key;
        const double want = golden["shares"][key].get<double>();
        EXPECT_NEAR(energy[i] / stats.total_energy(), want, 1e-9) << key;
        EXPECT_NEAR(shares[i], want, 0.5e-4 + 1e-12) << key;  // reported to 4 decimals
    }
    EXPECT_NEAR(stats.presence_band_ratio(), golden["presence_ratio"].get<double>(), 0.5e-4 + 1e-12);
}

}  // namespace
