#include "velmora/analysis/running_stats.hpp"

#include "velmora/core/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using namespace velmora::analyzer;
using velmora::FloatBuffer;

constexpr double SR = 48000.0;

// frames x channels where channel c of frame f is fn(f, c).
template <typename Fn>
FloatBuffer make_block(std::size_t frames, std::size_t channels, Fn fn) {
    FloatBuffer b(frames, channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) b(f, c) = static_cast<float>(fn(f, c));
    return b;
}

double sine(std::size_t f, double freq, double amp = 0.5) {
    return amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(f) / SR);
}

TEST(SpectralBands, DerivedTablesFollowTheEdges) {
    const double octaves[] = {1.584963, 1.736966, 3.321928, 1.584963, 1.736966};
    const double centres[] = {34.641, 109.5445, 632.4555, 3464.1016, 10954.4512};
    const double tilt[] = {8.853064, 8.853064, 0.0, -8.587059, -14.400433};
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        EXPECT_NEAR(band_octaves()[i], octaves[i], 1e-6);
        EXPECT_NEAR(band_centre_hz()[i], centres[i], 1e-3);
        EXPECT_NEAR(band_tilt_ref_db()[i], tilt[i], 1e-6);
    }
}

TEST(SpectralBands, SharesFromAnObject) {
    const auto s = SpectralShares::from_json(velmora::Json::parse(R"({"high":0.1,"sub":0.2,"mid":null,"bass":"x"})"));
    EXPECT_EQ(s.to_json().dump(), R"({"sub":0.2,"bass":0.0,"mid":0.0,"hi_mid":0.0,"high":0.1})");
    EXPECT_EQ(mid_to_low({0.02, 0.03, 0.09, 0.0, 0.0}), 1.0);  // low 0.05 is too little to divide by
    EXPECT_NEAR(mid_to_low({0.2, 0.3, 0.1, 0.0, 0.0}), 0.2, 1e-12);
}

TEST(SpectralBands, PresenceBinCentres) {
    const double want[] = {1589.2, 1783.8, 2002.3, 2247.5, 2522.7, 2831.6, 3178.4,
                           3567.6, 4004.5, 4494.9, 5045.4, 5663.2, 6356.8, 7135.2};
    for (std::size_t i = 0; i < PRESENCE_BIN_COUNT; ++i) EXPECT_EQ(presence_bin_centre_hz(i), want[i]) << i;
    EXPECT_NEAR(presence_bin_edge_hz(PRESENCE_BIN_COUNT), 7559.526, 1e-3);
}

TEST(PerOctaveBalance, WorkedSpectra) {
    // Equal energy per octave: shares proportional to the band widths.
    std::array<double, BAND_COUNT> equal{};
    double total = 0.0;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) total += equal[i] = band_octaves()[i];
    const std::array<double, BAND_COUNT> want_equal{-16.9, -16.9, -8.0, 0.6, 6.4};
    EXPECT_EQ(per_octave_balance(equal, total), want_equal);

    // Density following the tilt reference reads flat.
    std::array<double, BAND_COUNT> tilted{};
    total = 0.0;
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        total += tilted[i] = band_octaves()[i] * std::pow(10.0, band_tilt_ref_db()[i] / 10.0);
    const std::array<double, BAND_COUNT> zeros{};
    for (double v : per_octave_balance(tilted, total)) EXPECT_EQ(v, 0.0);
    const double shares[] = {0.4181, 0.4581, 0.1141, 0.0075, 0.0022};
    for (std::size_t i = 0; i < BAND_COUNT; ++i) EXPECT_NEAR(tilted[i] / total, shares[i], 0.5e-4);

    // An empty band reads the floor; no energy reads 0.0 everywhere.
    std::array<double, BAND_COUNT> no_high = equal;
    no_high[4] = 0.0;
    EXPECT_EQ(per_octave_balance(no_high, total)[4], SPECTRAL_DB_FLOOR);
    EXPECT_EQ(per_octave_balance(zeros, 0.0), zeros);
    EXPECT_EQ(per_octave_balance(zeros, 1.0), zeros);  // energy only outside the bands
}

TEST(RunningStats, NothingSeen) {
    RunningStats s;
    EXPECT_EQ(s.rms(), 0.0);
    EXPECT_EQ(s.dc_offset(), std::vector<double>{0.0});
    EXPECT_EQ(s.noise_floor_db(), -96.0);
    EXPECT_EQ(s.spectral_balance().to_json().dump(), R"({"sub":0.0,"bass":0.0,"mid":0.0,"hi_mid":0.0,"high":0.0})");
    for (double v : s.spectral_balance_db()) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(s.presence_band_ratio(), 0.0);
    EXPECT_TRUE(s.harshness_peaks().empty());
    EXPECT_EQ(s.stereo_correlation(), 1.0);
    EXPECT_FALSE(s.mono_fold_ratio().has_value());

    // A block of zero frames changes nothing.
    s.update(FloatBuffer(0, 2), SR);
    EXPECT_EQ(s.n_frames(), 0u);
    EXPECT_EQ(s.dc_offset(), std::vector<double>{0.0});
}

TEST(RunningStats, StereoRelationsOfTheChannels) {
    struct Case {
        const char* name;
        std::size_t channels;
        double right_gain;  // every other channel = gain * left
        double correlation;
        std::optional<double> fold;
    };
    const Case cases[] = {
        {"opposite", 2, -1.0, -1.0, 0.0},      {"identical", 2, 1.0, 1.0, 2.0},
        {"three identical", 3, 1.0, 1.0, 3.0},  // the fold sums every channel
        {"mono", 1, 0.0, 1.0, std::nullopt},   {"silent stereo", 2, 0.0, 1.0, std::nullopt},
    };
    for (const auto& c : cases) {
        const bool silent = std::string(c.name) == "silent stereo";
        RunningStats s;
        for (int blocks = 0; blocks < 2; ++blocks)
            s.update(make_block(4096, c.channels,
                                [&](std::size_t f, std::size_t ch) {
                                    const double l = silent ? 0.0 : sine(f, 440.0);
                                    return ch == 0 ? l : c.right_gain * l;
                                }),
                     SR);
        EXPECT_NEAR(s.stereo_correlation(), c.correlation, 1e-12) << c.name;
        EXPECT_EQ(s.mono_fold_ratio().has_value(), c.fold.has_value()) << c.name;
        if (c.fold) {
            EXPECT_NEAR(*s.mono_fold_ratio(), *c.fold, 1e-12) << c.name;
        }
        if (silent) {
            EXPECT_EQ(s.noise_floor_db(), -96.0);
        }
    }
}

TEST(RunningStats, LevelsAndOffsets) {
    RunningStats s;
    // Left a 0.5 DC with a sine on top, right silent: every stat has a closed form.
    s.update(
        make_block(48000, 2, [](std::size_t f, std::size_t c) { return c == 0 ? 0.25 + sine(f, 1000.0, 0.5) : 0.0; }),
        SR);
    EXPECT_EQ(s.n_frames(), 48000u);
    EXPECT_NEAR(s.dc_offset()[0], 0.25, 1e-6);
    EXPECT_NEAR(s.dc_offset()[1], 0.0, 1e-12);
    EXPECT_NEAR(s.true_peak(), 0.75, 1e-6);
    // Mean square per channel pair: (0.25^2 + 0.5^2/2) / 2.
    EXPECT_NEAR(s.rms(), std::sqrt((0.0625 + 0.125) / 2.0), 1e-6);
    // DC bin power (0.25 n)^2 equals the sine's (0.5 n / 2)^2: the sine's mid band holds
    // half the total, the DC bin (in no band) the other half.
    const auto shares = s.spectral_balance();
    EXPECT_EQ(shares.to_json().dump(), R"({"sub":0.0,"bass":0.0,"mid":0.5,"hi_mid":0.0,"high":0.0})");
}

TEST(RunningStats, NoiseFloorIsTheQuietestTenth) {
    RunningStats s;
    // 20 full frames: 18 at 0.5 and 2 at 0.01 (constant frames have RMS = |value|).
    s.update(make_block(20 * 1024, 1, [](std::size_t f, std::size_t) { return f / 1024 < 2 ? 0.01 : 0.5; }), SR);
    EXPECT_NEAR(s.noise_floor_db(), -40.0, 1e-5);

    // A 1000-frame tail adds to the sums but records no frame RMS.
    RunningStats tail;
    tail.update(make_block(1000, 1, [](std::size_t, std::size_t) { return 0.5; }), SR);
    EXPECT_EQ(tail.noise_floor_db(), -96.0);
    EXPECT_NEAR(tail.rms(), 0.5, 1e-7);
    EXPECT_GT(tail.total_energy(), 0.0);

    // Fewer than ten frames still take one; silent frames are skipped.
    RunningStats few;
    few.update(make_block(3 * 1024, 1, [](std::size_t f, std::size_t) { return f < 1024 ? 0.0 : 0.1; }), SR);
    EXPECT_NEAR(few.noise_floor_db(), -20.0, 1e-5);
}

TEST(RunningStats, SumsDoNotDependOnTheBlockSplit) {
    auto fn = [](std::size_t f, std::size_t c) { return sine(f, 300.0 + 200.0 * static_cast<double>(c), 0.4) + 0.01; };
    const FloatBuffer whole = make_block(8192, 2, fn);
    RunningStats one, split;
    one.update(whole, SR);
    for (std::size_t start = 0; start < 8192; start += 2048)
        split.update(make_block(2048, 2, [&](std::size_t f, std::size_t c) { return fn(start + f, c); }), SR);
    EXPECT_NEAR(one.rms(), split.rms(), 1e-12);
    EXPECT_NEAR(one.dc_offset()[1], split.dc_offset()[1], 1e-12);
    EXPECT_EQ(one.true_peak(), split.true_peak());
    EXPECT_NEAR(one.noise_floor_db(), split.noise_floor_db(), 1e-9);
    EXPECT_NEAR(*one.mono_fold_ratio(), *split.mono_fold_ratio(), 1e-12);
}

TEST(ResonancePeaks, ProminenceOverTheMedianBin) {
    using Bins = std::array<double, PRESENCE_BIN_COUNT>;
    Bins flat;
    flat.fill(1.0);
    EXPECT_TRUE(resonance_peaks(flat).empty());

    // Bins 3 and 9 stand out by 10 dB and 12 dB; bin 5 by 5.9 dB stays below 6 dB.
    Bins spiky = flat;
    spiky[3] = 10.0;
    spiky[9] = std::pow(10.0, 1.2);
    spiky[5] = std::pow(10.0, 0.59);
    auto peaks = resonance_peaks(spiky);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].freq, 4494.9);
    EXPECT_EQ(peaks[0].prominence_db, 12.0);
    EXPECT_EQ(peaks[1].freq, 2247.5);
    EXPECT_EQ(peaks[1].prominence_db, 10.0);

    // Equal prominence keeps ascending frequency.
    Bins tie = flat;
    tie[8] = tie[2] = 8.0;
    peaks = resonance_peaks(tie);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].freq, 2002.3);
    EXPECT_EQ(peaks[1].freq, 4004.5);

    // One bin alone: its own mean is the reference, prominence 0 dB, no peak.
    Bins single{};
    single[4] = 3.0;
    EXPECT_TRUE(resonance_peaks(single).empty());

    // Positive median with empty bins: the empty ones are never reported.
    Bins sparse;
    sparse.fill(1.0);
    sparse[0] = sparse[1] = 0.0;
    sparse[13] = 100.0;
    peaks = resonance_peaks(sparse);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0].freq, 7135.2);
    EXPECT_EQ(peaks[0].to_json().dump(), R"({"freq":7135.2,"prominence_db":20.0})");

    EXPECT_TRUE(resonance_peaks(Bins{}).empty());
}

TEST(RunningStats, SineInAPresenceBinIsAResonance) {
    RunningStats s;
    // Broadband noise plus a strong 3.2 kHz tone (bin 6, centre 3178.4 Hz).
    std::uint32_t seed = 7;
    s.update(make_block(65536, 1,
                        [&](std::size_t f, std::size_t) {
                            seed = 1664525u * seed + 1013904223u;
                            return 0.05 * (static_cast<double>(seed) / 4294967296.0 - 0.5) + sine(f, 3200.0, 0.3);
                        }),
             SR);
    const auto peaks = s.harshness_peaks();
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks[0].freq, 3178.4);
    EXPECT_GT(peaks[0].prominence_db, 20.0);
}

}  // namespace

namespace {

TEST(RunningStats, RejectsAnUnusableSampleRate) {
    RunningStats s;
    const FloatBuffer block(16, 1, 0.1f);
    for (double sr : {0.0, -44100.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(s.update(block, sr), velmora::ValueError) << sr;
    EXPECT_EQ(s.n_frames(), 0u);
}

// Blocks measured apart, in any order, and added in the file's order give exactly the totals
// of update() block by block (every running sum taken in the same order).
TEST(RunningStats, SharesMeasuredApartAndAddedInOrderAreUpdateExactly) {
    for (std::size_t channels : {1u, 2u, 3u}) {
        SCOPED_TRACE(channels);
        std::vector<FloatBuffer> blocks;
        for (std::size_t b = 0; b < 5; ++b)
            blocks.push_back(make_block(b == 4 ? 1500 : 4096, channels, [&](std::size_t f, std::size_t c) {
                const std::size_t i = b * 4096 + f;
                return sine(i, 300.0 + 170.0 * static_cast<double>(c), 0.4) + 0.02 * sine(i, 9000.0) + 0.01;
            }));
        RunningStats updated, added;
        for (const auto& b : blocks) updated.update(b, SR);
        std::vector<RunningStats::BlockShare> shares(blocks.size());
        for (std::size_t k = blocks.size(); k-- > 0;)
            shares[k].measure(blocks[k].data(), blocks[k].frames(), channels, SR);
        for (const auto& share : shares) added.add(share);
        EXPECT_EQ(added.n_frames(), updated.n_frames());
        EXPECT_EQ(added.rms(), updated.rms());
        EXPECT_EQ(added.dc_offset(), updated.dc_offset());
        EXPECT_EQ(added.true_peak(), updated.true_peak());
        EXPECT_EQ(added.noise_floor_db(), updated.noise_floor_db());
        EXPECT_EQ(added.band_energy(), updated.band_energy());
        EXPECT_EQ(added.total_energy(), updated.total_energy());
        EXPECT_EQ(added.presence_band_ratio(), updated.presence_band_ratio());
        EXPECT_EQ(peaks_to_json(added.harshness_peaks()), peaks_to_json(updated.harshness_peaks()));
        EXPECT_EQ(added.stereo_correlation(), updated.stereo_correlation());
        EXPECT_EQ(added.mono_fold_ratio(), updated.mono_fold_ratio());
    }
    RunningStats::BlockShare share;
    EXPECT_THROW(share.measure(static_cast<const float*>(nullptr), 0, 2, 0.0), velmora::ValueError);
}

TEST(RunningStats, DoubleBlocksMatchFloatBlocks) {
    RunningStats f, d;
    const auto block =
        make_block(3000, 2, [](std::size_t i, std::size_t c) { return sine(i, 250.0 * (c + 1.0), 0.3); });
    f.update(block, SR);
    d.update(block.as<double>(), SR);
    EXPECT_EQ(f.rms(), d.rms());
    EXPECT_EQ(f.spectral_balance().to_json(), d.spectral_balance().to_json());
    EXPECT_EQ(bands_to_json(f.spectral_balance_db()), bands_to_json(d.spectral_balance_db()));
}

}  // namespace
