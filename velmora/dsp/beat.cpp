/*
 * Finds the beat frames of an onset envelope, at a given tempo or at one estimated from the
 * envelope. beat_track settles the tempo and passes it to track_beats_at, which scales and smooths
 * the envelope, then runs a dynamic programme linking frames to their best earlier beat. The chain
 * is read backwards from a late strong peak and its weak ends are cut. Nothing is kept between
 * calls.
 */
#include "velmora/dsp/beat.hpp"

#include "velmora/dsp/frame_blocks.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace velmora::dsp {

namespace {

constexpr std::size_t kScoreBlockFrames = 2048;  // frames per task on the worker pool

// The envelope over its sample standard deviation (unchanged when that is 0).
std::vector<double> normalise_onsets(const std::vector<double>& env) {
    std::vector<double> out = env;
    // The sample deviation divides by size - 1, so a single frame has none.
    if (env.size() < 2) return out;
    double mean = 0.0;
    for (double v : env) mean += v;
    mean /= static_cast<double>(env.size());
    double ss = 0.0;
    for (double v : env) ss += (v - mean) * (v - mean);
    const double sd = std::sqrt(ss / static_cast<double>(env.size() - 1));
    if (sd > 0.0)
        for (auto& v : out) v /= sd;
    return out;
}

// Same-length convolution with a Gaussian of the beat period (window of 2*period + 1 frames).
std::vector<double> local_score(const std::vector<double>& onsets, std::size_t period) {
    const auto p = static_cast<long long>(period);
    std::vector<double> w(2 * period + 1);
    for (long long j = -p; j <= p; ++j) {
        // The Gaussian's standard deviation is period / 32 frames: 2 frames for a period of 64.
        const double z = static_cast<double>(j) * 32.0 / static_cast<double>(period);
        w[static_cast<std::size_t>(j + p)] = std::exp(-0.5 * z * z);
    }
    const auto n = static_cast<long long>(onsets.size());
    std::vector<double> out(onsets.size(), 0.0);
    // Each frame reads shared inputs and writes only its own slot, so blocks can run in any order.
    for_each_frame_block(onsets.size(), kScoreBlockFrames, [&](std::size_t first, std::size_t last) {
        for (auto i = static_cast<long long>(first); i < static_cast<long long>(last); ++i) {
            double acc = 0.0;
            // Clips the window to the envelope; the sum is not rescaled, so frames near the ends
            // can score lower.
            const long long lo = std::max(-p, -i), hi = std::min(p, n - 1 - i);
            for (long long j = lo; j <= hi; ++j)
                acc += onsets[static_cast<std::size_t>(i + j)] * w[static_cast<std::size_t>(j + p)];
            out[static_cast<std::size_t>(i)] = acc;
        }
    });
    return out;
}

}  // namespace

std::vector<std::size_t> track_beats_at(const std::vector<double>& env, double bpm, double sr, std::size_t hop,
                                        double tightness, bool trim) {
    assert(bpm > 0.0 && std::isfinite(bpm) && sr > 0.0 && hop >= 1 && tightness > 0.0);
    const std::size_t n = env.size();
    if (n == 0) return {};
    const double frame_rate = sr / static_cast<double>(hop);
    // Whole frames per beat: 44100 Hz, hop 512 and 120 bpm give 86.13 * 60 / 120 = 43.07, so 43.
    const double fpb_real = std::nearbyint(frame_rate * 60.0 / bpm);
    // A period beyond the envelope cannot hold two beats; keep the arithmetic bounded.
    const double fpb_clamped = std::clamp(fpb_real, 1.0, static_cast<double>(n) + 1.0);
    const auto period = static_cast<std::size_t>(fpb_clamped);
    const double log_period = std::log(static_cast<double>(period));

    const auto score = local_score(normalise_onsets(env), period);
    // One percent of the peak score; it decides below where the first beat may lie.
    const double score_thresh = 0.01 * *std::max_element(score.begin(), score.end());

    // Dynamic programme over predecessors between period/2 (rounded half to even) and 2*period back.
    const auto nearest = static_cast<std::size_t>(std::nearbyint(static_cast<double>(period) / 2.0));
    // The transition penalty depends on the distance only: tabulated once for 0 .. 2*period.
    std::vector<double> penalty(2 * period + 1);
    for (std::size_t dist = 0; dist < penalty.size(); ++dist) {
        // The cost is 0 at exactly one period and equal at half and double. Distance 0 gives
        // log(0), hence an infinite penalty, so a frame never becomes its own predecessor when
        // period 1 makes `nearest` 0.
        const double d = std::log(static_cast<double>(dist)) - log_period;
        penalty[dist] = tightness * d * d;
    }
    std::vector<double> cumscore(n, 0.0);
    std::vector<long long> backlink(n, -1);
    cumscore[0] = score[0];
    bool first_beat = true;
    for (std::size_t i = 1; i < n; ++i) {
        double best = -std::numeric_limits<double>::infinity();
        long long best_loc = -1;
        // Earlier frames have no predecessor far enough back, and the unsigned subtraction below
        // would wrap.
        if (i >= nearest) {
            const std::size_t far = i >= 2 * period ? i - 2 * period : 0;
            // Runs from the nearest candidate to the farthest: period 22 tries i - 11 down to i -
            // 44. The strict comparison keeps the nearer one on a tie.
            for (std::size_t loc = i - nearest + 1; loc-- > far;) {
                const double s = cumscore[loc] - penalty[i - loc];
                if (s > best) {
                    best = s;
                    best_loc = static_cast<long long>(loc);
                }
            }
        }
        cumscore[i] = best_loc >= 0 ? score[i] + best : score[i];
        // Quiet leading frames get no link, so a chain ends there instead of running on into the
        // silence. The first frame to reach the threshold switches this off for good.
        if (first_beat && score[i] < score_thresh) {
            backlink[i] = -1;
        } else {
            backlink[i] = best_loc;
            first_beat = false;
        }
    }

    // Last beat: the last local maximum of the cumulative score above half their median.
    std::vector<std::size_t> maxima;
    for (std::size_t i = 0; i < n; ++i) {
        const double left = i > 0 ? cumscore[i - 1] : cumscore[0];
        const double right = i + 1 < n ? cumscore[i + 1] : cumscore[n - 1];
        // A plateau counts once, at its first frame. Frame 0 is compared with itself and can never
        // qualify; the last frame can.
        if (cumscore[i] > left && cumscore[i] >= right) maxima.push_back(i);
    }
    if (maxima.empty()) return {};
    std::vector<double> vals;
    vals.reserve(maxima.size());
    for (auto i : maxima) vals.push_back(cumscore[i]);
    std::sort(vals.begin(), vals.end());
    const std::size_t m = vals.size();
    const double med = m % 2 ? vals[m / 2] : 0.5 * (vals[m / 2 - 1] + vals[m / 2]);
    long long tail = -1;
    for (auto i : maxima)
        if (cumscore[i] * 2.0 > med) tail = static_cast<long long>(i);
    if (tail < 0) return {};

    std::vector<std::size_t> beats;
    // Links point strictly backwards, so the walk ends at a -1; beats come out last to first.
    for (long long b = tail; b >= 0; b = backlink[static_cast<std::size_t>(b)])
        beats.push_back(static_cast<std::size_t>(b));
    std::reverse(beats.begin(), beats.end());

    // Trim weak beats at both ends: keep from the first to the last beat whose smoothed local
    // score (Hann of 5 beats) exceeds half the RMS of the smoothed scores.
    const std::size_t nb = beats.size();
    static constexpr double hann5[5] = {0.0, 0.5, 1.0, 0.5, 0.0};
    std::vector<double> smooth(nb, 0.0);
    for (std::size_t i = 0; i < nb; ++i) {
        double acc = 0.0;
        for (int j = -2; j <= 2; ++j) {
            const long long k = static_cast<long long>(i) + j;
            // Neighbours beyond either end count as zero. Beat scores 0, 4, 4 smooth to 2, 6, 6;
            // half their RMS is about 2.52, so trimming drops the first beat.
            if (k >= 0 && k < static_cast<long long>(nb))
                acc += score[beats[static_cast<std::size_t>(k)]] * hann5[j + 2];
        }
        smooth[i] = acc;
    }
    // Without trim the threshold stays 0, which still drops end beats whose smoothed score is not
    // positive.
    double threshold = 0.0;
    if (trim) {
        double ss = 0.0;
        for (double v : smooth) ss += v * v;
        threshold = 0.5 * std::sqrt(ss / static_cast<double>(nb));
    }
    std::size_t first = nb, last = 0;
    for (std::size_t i = 0; i < nb; ++i) {
        if (smooth[i] > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first == nb) return {};
    // Only the ends are cut; weak beats between the first and last strong ones stay.
    return std::vector<std::size_t>(beats.begin() + static_cast<long>(first),
                                    beats.begin() + static_cast<long>(last) + 1);
}

BeatTrack beat_track(const std::vector<double>& env, double sr, std::size_t hop, double start_bpm, double tightness,
                     bool trim) {
    assert(sr > 0.0 && hop >= 1 && tightness > 0.0);
    // An empty envelope also stops here, before any tempo is estimated.
    if (std::none_of(env.begin(), env.end(), [](double v) { return v != 0.0; })) return {};
    TempoPrior prior;
    prior.start_bpm = start_bpm;
    BeatTrack out;
    out.bpm = estimate_tempo(env, sr, hop, prior);
    // The negated comparison also catches NaN, keeping track_beats_at's precondition on bpm.
    if (!(out.bpm > 0.0) || !std::isfinite(out.bpm)) return {0.0, {}};
    out.beats = track_beats_at(env, out.bpm, sr, hop, tightness, trim);
    return out;
}

}  // namespace velmora::dsp
