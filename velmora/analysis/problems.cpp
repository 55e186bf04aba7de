/*
 * Finds flat-top clipping in samples and turns the measurements of a track into a list of
 * problems. Both clipping scans share one run counter and differ only in how they read the level
 * of a frame. The problem rules run in a fixed order and do not scan for clipping themselves: they
 * take a finished record from the caller. Only the mono rule reads the audio, and only when no
 * ratio was given. Nothing is kept between calls except the clipping threshold, which is computed
 * once.
 */
#include "velmora/analysis/problems.hpp"

#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::analyzer {

namespace {

using numfmt::fixed;

// The dBFS level as a linear amplitude, hence the division by 20: -0.1 dBFS is about 0.9886.
double clip_threshold() {
    static const double t = std::pow(10.0, CLIP_THRESHOLD_DB / 20.0);
    return t;
}

// Runs of hot frames over a sequence of per-frame levels given by `level(f)`.
template <typename LevelFn>
ClippingRecord scan_runs(std::size_t frames, double sr, LevelFn level) {
    ClippingRecord r;
    // Returns before the ratio below would divide by zero frames.
    if (frames == 0) return r;
    const double threshold = clip_threshold();
    std::int64_t hot = 0, run = 0, longest = 0, runs = 0;
    // Also called on quiet frames that follow no hot one; run is 0 then and the counts stay as
    // they are.
    auto close_run = [&] {
        longest = std::max(longest, run);
        if (run >= CLIP_MIN_RUN) ++runs;
        run = 0;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        if (level(f) >= threshold) {
            ++hot;
            ++run;
        } else {
            close_run();
        }
    }
    // A run that lasts to the final frame meets no quiet frame to end it, so it is closed here.
    close_run();
    // With 1000 frames at 48 kHz holding hot runs of 2 and 5, the ratio is 0.007, because short
    // runs count in it too; the longest run is 5 frames or about 0.104 ms, and num_runs is 1.
    r.clipped = runs >= 1;
    r.clipped_ratio = static_cast<double>(hot) / static_cast<double>(frames);
    r.longest_run_samples = longest;
    r.longest_run_ms = static_cast<double>(longest) / sr * 1000.0;
    r.num_runs = runs;
    return r;
}

}  // namespace

Json ClippingRecord::to_json() const {
    return Json{{"clipped", clipped},
                {"clipped_ratio", clipped_ratio},
                {"longest_run_samples", longest_run_samples},
                {"longest_run_ms", longest_run_ms},
                {"num_runs", num_runs}};
}

ClippingRecord detect_clipping(const FloatBuffer& audio, double sr) {
    const std::size_t C = audio.channels();
    const float* x = audio.data();
    // Zero channels is passed on as zero frames, which gives the empty record. Otherwise the
    // samples are interleaved, and one loud channel is enough to make a frame hot.
    return scan_runs(C == 0 ? 0 : audio.frames(), sr, [&](std::size_t f) {
        double level = 0.0;
        for (std::size_t c = 0; c < C; ++c) level = std::max(level, std::fabs(static_cast<double>(x[f * C + c])));
        return level;
    });
}

ClippingRecord detect_clipping(const std::vector<float>& mono, double sr) {
    return scan_runs(mono.size(), sr, [&](std::size_t f) { return std::fabs(static_cast<double>(mono[f])); });
}

Json Problem::to_json() const { return Json{{"type", type}, {"severity", severity}, {"detail", detail}}; }

Json problems_to_json(const std::vector<Problem>& problems) {
    Json out = Json::array();
    for (const auto& p : problems) out.push_back(p.to_json());
    return out;
}

bool has_problem(const std::vector<Problem>& problems, const std::string& type) {
    return std::any_of(problems.begin(), problems.end(), [&](const Problem& p) { return p.type == type; });
}

std::vector<Problem> detect_problems(const FloatBuffer& audio, const std::vector<double>& dc_offset, double /*sr*/,
                                     const std::string& mode, const SpectralShares& spectral, double noise_floor,
                                     const ProblemExtras& extras) {
    std::vector<Problem> out;
    const bool vinyl = mode == "vinyl";

    // 1. A source that is already clipped.
    if (extras.clipping && extras.clipping->clipped) {
        out.push_back({"clipped_source", "warning",
                       "Mix is already clipped - longest flat-top " + fixed(extras.clipping->longest_run_ms, 1) +
                           " ms, " + fixed(extras.clipping->clipped_ratio * 100.0, 2) +
                           "% of samples pinned at full scale. Mastering can't undo this; re-bounce with headroom "
                           "(peaks near -6 dBFS, no limiter on the mix bus)."});
    }

    // 2. DC offset on any channel.
    double dc = 0.0;
    // The channel furthest from zero decides, whatever its sign; an empty list leaves 0 and
    // reports nothing.
    for (double d : dc_offset) dc = std::max(dc, std::fabs(d));
    if (dc > 0.005) out.push_back({"dc_offset", "warning", "DC offset detected: " + fixed(dc, 4)});

    // 3. Rumble (vinyl only).
    if (vinyl && spectral.sub > 0.08)
        out.push_back({"rumble", "warning", "Sub-30Hz energy: " + fixed(spectral.sub * 100.0, 1) + "% of total"});

    // 4. Harshness: resonances first, then broadband presence, then broadband hi-mid.
    const double presence = extras.presence_ratio;
    // The branches exclude each other, so harshness is reported once at most. Resonances count
    // only with a presence share of at least 0.2.
    if (!extras.harshness_peaks.empty() && presence >= 0.2) {
        std::string detail = "Resonance: ";
        const std::size_t shown = std::min<std::size_t>(3, extras.harshness_peaks.size());
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& p = extras.harshness_peaks[i];
            if (i) detail += ", ";
            detail += fixed(p.freq / 1000.0, 1) + " kHz (+" + fixed(p.prominence_db, 1) + " dB)";
        }
        out.push_back({"harshness", "warning", detail});
    } else if (presence > 0.3) {
        out.push_back({"harshness", "warning", "Broadband 1.5\u20136 kHz: " + fixed(presence * 100.0, 1) + "%"});
    } else if (presence == 0.0 && spectral.hi_mid > 0.25) {
        // Reached only with a presence of exactly 0, which is also the default in ProblemExtras
        // when the caller sets none.
        out.push_back({"harshness", "warning", "Broadband hi-mid: " + fixed(spectral.hi_mid * 100.0, 1) + "%"});
    }

    // 5. Thin mids.
    const double ratio = mid_to_low(spectral);
    // Below a share of 0.1 the mids are thin whatever the lows do; a share of 0.15 counts only if
    // the mid/low ratio is under 0.25.
    if (spectral.mid < 0.1 || (spectral.mid < 0.18 && ratio < 0.25)) {
        out.push_back(
            {"thin_mids", "info",
             "Mid-range energy: " + fixed(spectral.mid * 100.0, 1) + "% (mid/low ratio: " + fixed(ratio, 2) + ")"});
    }

    // 6. Mono compatibility, from the given ratio or from the audio itself.
    std::optional<double> mono_ratio = extras.mono_ratio;
    if (!mono_ratio && audio.frames() >= 1 && audio.channels() >= 2) {
        const std::size_t C = audio.channels();
        const float* x = audio.data();
        // The ratio compares the energy of the summed channels with the sum of their energies: two
        // identical channels give 2, unrelated ones about 1, and opposite ones 0.
        double fold = 0.0, energy = 0.0;
        for (std::size_t f = 0; f < audio.frames(); ++f) {
            double s = 0.0;
            for (std::size_t c = 0; c < C; ++c) {
                const double v = static_cast<double>(x[f * C + c]);
                s += v;
                energy += v * v;
            }
            fold += s * s;
        }
        // Silence leaves the ratio unset, so the rule stays quiet instead of dividing by zero.
        if (energy > 0.0) mono_ratio = fold / energy;
    }
    // The percentage is measured against 2, the value for two identical channels, so a ratio of
    // 0.4 is shown as 80%.
    if (mono_ratio && *mono_ratio < 0.5) {
        out.push_back({"mono_compatibility", "warning",
                       "Significant energy loss in mono fold (" + fixed((1.0 - *mono_ratio / 2.0) * 100.0, 0) + "%)"});
    }

    // 7. Surface noise (vinyl only).
    if (vinyl && noise_floor > -55.0)
        out.push_back({"surface_noise", "warning", "Noise floor at " + fixed(noise_floor, 1) + " dB"});

    return out;
}

}  // namespace velmora::analyzer
