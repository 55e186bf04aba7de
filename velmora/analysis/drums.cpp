/*
 * Measures how percussion behaves in four frequency bands of a mono track and reduces it to a
 * small record. After the guards, extract_drum_features builds one smoothed envelope per band and
 * credits the loudest sample peaks to bands. A weak tempo confidence ends the work there;
 * otherwise a beat grid is settled and two spectra are computed, a decimated percussive one for
 * the low bands and a full-rate one for the high bands. Low-band onsets must be found first,
 * because the kicks among them filter the high-band onsets and position the ducking windows.
 * Onsets travel between steps as seconds and are turned back into samples or frames by whichever
 * step reads them.
 */
#include "velmora/analysis/drums.hpp"

#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/beat.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/dsp/convolve.hpp"
#include "velmora/dsp/hpss.hpp"
#include "velmora/dsp/onset.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/sliding.hpp"
#include "velmora/dsp/sos.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>

namespace velmora::drums {

namespace {

// Marks a figure that was not measured, which keeps it distinct from a measured 0.0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes a copy so that the caller's order survives the sort. The input must not be empty, since n
// == 0 would index before the start; both callers test for that. An even count averages the middle
// pair: {-6, -2, 1, 3} gives -0.5.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Whole number nearest to x, ties to even; x is finite and non-negative here.
std::size_t round_even(double x) { return static_cast<std::size_t>(std::nearbyint(x)); }

// Negative and NaN products give 0, because the cast to an unsigned type is only reached for
// positive values. Callers that need at least one sample apply their own lower limit.
std::size_t floor_samples(double seconds, double sr) {
    const double v = std::floor(seconds * sr);
    return v > 0.0 ? static_cast<std::size_t>(v) : 0;
}

// Rows of a spectrum of n_fft points at sr whose frequency lies in lo..hi (inclusive).
std::pair<std::size_t, std::size_t> band_rows(std::size_t rows, std::size_t n_fft, double sr, double lo, double hi) {
    // Starting first at rows makes an empty match come back as {rows, rows}, which callers detect
    // with first >= end. For 256 points at 2756.25 Hz the bins lie about 10.77 Hz apart, so
    // 30..120 Hz matches bins 3 to 11 and returns {3, 12}.
    std::size_t first = rows, last = 0;
    for (std::size_t k = 0; k < rows; ++k) {
        const double f = static_cast<double>(k) * sr / static_cast<double>(n_fft);
        if (f >= lo && f <= hi) {
            first = std::min(first, k);
            last = k;
        }
    }
    return {first, first < rows ? last + 1 : first};
}

// The flux envelope of rows [first, end) of a magnitude spectrum in dB relative to its maximum,
// and its picked onset frames.
struct FluxOnsets {
    std::vector<double> env;
    // Indices as picked from env, without FLUX_FRAME_LAG; onset_time adds it when converting to
    // seconds.
    std::vector<std::size_t> frames;
};
FluxOnsets flux_onsets(const dsp::Spectrogram& mag, std::size_t first, std::size_t end, double sr, std::size_t hop) {
    const auto rows = dsp::amplitude_to_db_relative_to_max(mag, first, end);
    FluxOnsets out;
    out.env = dsp::onset_strength_spectrogram(rows, SUPERFLUX_MAX_SIZE);
    out.frames = dsp::onset_detect(out.env, sr, hop);
    return out;
}

// Shifts the picked frame by the lag before scaling to seconds. Frame 100 with a hop of 512 at
// 44100 Hz becomes 103 * 512 / 44100, about 1.196 s.
double onset_time(std::size_t frame, std::size_t hop, double sr) {
    return static_cast<double>(frame + FLUX_FRAME_LAG) * static_cast<double>(hop) / sr;
}

// Distance from t to the nearest of sorted-or-not times (infinity when there are none).
double nearest_distance(double t, const std::vector<double>& times) {
    double best = std::numeric_limits<double>::infinity();
    for (double u : times) best = std::min(best, std::fabs(t - u));
    return best;
}

// The once_flag is static, so the two lines reach stderr once per process, and concurrent first
// callers wait until they are written.
void announce_first_use() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto start = std::chrono::steady_clock::now();
        std::fprintf(stderr, "[drums] loading music-analysis kit\n");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "[drums] music-analysis kit loaded in %ss\n", numfmt::fixed(secs, 2).c_str());
        std::fflush(stderr);
    });
}

}  // namespace

const char* tier_text(Tier tier) noexcept {
    switch (tier) {
        case Tier::skipped:
            return "skipped";
        case Tier::unlabeled:
            return "unlabeled";
        case Tier::labeled:
            return "labeled";
    }
    // Reached only by a value outside the enumerators; it keeps the result a valid string.
    return "skipped";
}

// The indices match the order of BANDS, so loops can walk the table and the record together. HF
// and any index above it fall to the default branch, so there is no range error.
const BandFeatures& DrumFeatures::band(std::size_t i) const {
    switch (i) {
        case LF:
            return lf;
        case LM:
            return lm;
        case MID:
            return mid;
        default:
            return hf;
    }
}
BandFeatures& DrumFeatures::band(std::size_t i) {
    // Reuses the const overload to keep a single index mapping. Casting const away is valid
    // because this overload runs only on a non-const object.
    return const_cast<BandFeatures&>(static_cast<const DrumFeatures&>(*this).band(i));
}

Json to_json(const DrumFeatures& f) {
    Json j = Json::object();
    for (std::size_t b = 0; b < BANDS.size(); ++b) {
        // Pairs the table's key with the record's band by index, so reordering BANDS without
        // changing band() would file figures under the wrong key.
        const auto& band = f.band(b);
        Json o = Json::object();
        o["onset_density"] = band.onset_density;
        o["median_onset_db"] = band.median_onset_db;
        o["crest_db"] = band.crest_db;
        o["peak_ownership"] = band.peak_ownership;
        o["onset_centroid_hz"] = band.onset_centroid_hz;
        j[BANDS[b].key] = std::move(o);
    }
    j["duck_depth_db"] = f.duck_depth_db;
    j["sidechained"] = f.sidechained;
    j["tier"] = tier_text(f.tier);
    j["kick_present"] = f.kick_present;
    j["clap_present"] = f.clap_present;
    j["hat_present"] = f.hat_present;
    j["peaks_sampled"] = f.peaks_sampled;
    return j;
}

// Greedy one-to-one matching: a reference time can be claimed once, so duplicate detections lower
// the precision. With detections {1.00, 1.04}, reference {1.02} and tolerance 0.05, the first one
// takes the match, giving precision 0.5, recall 1.0 and F1 about 0.667.
OnsetScore score_onsets(const std::vector<double>& detected, const std::vector<double>& reference, double tolerance) {
    std::vector<bool> matched(reference.size(), false);
    std::size_t hits = 0;
    for (double d : detected) {
        for (std::size_t r = 0; r < reference.size(); ++r) {
            if (!matched[r] && std::fabs(d - reference[r]) <= tolerance) {
                matched[r] = true;
                ++hits;
                break;
            }
        }
    }
    OnsetScore s;
    // The lower limits on the divisors turn empty lists into scores of 0.0 instead of a division
    // by zero.
    s.precision = static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(1, detected.size()));
    s.recall = static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(1, reference.size()));
    s.f1 = 2.0 * s.precision * s.recall / std::max(1e-9, s.precision + s.recall);
    return s;
}

namespace detail {

// Gives 512 samples at 44100 Hz and 557 at 48000 Hz, so the frame spacing in seconds stays nearly
// the same across rates.
std::size_t full_hop(double sr) { return std::max<std::size_t>(1, round_even(HOP_SECONDS * sr)); }

std::size_t decimation_factor(double sr) {
    const double f = std::floor(sr / TARGET_DECIMATED_SR);
    return f >= 1.0 ? static_cast<std::size_t>(f) : 1;
}

// Rounded from the decimated rate rather than by dividing full_hop: 44100 Hz gives 32 samples, and
// 48000 Hz, with factor 17, gives 33.
std::size_t decimated_hop(double sr) {
    const double sr_d = sr / static_cast<double>(decimation_factor(sr));
    return std::max<std::size_t>(1, round_even(HOP_SECONDS * sr_d));
}

std::size_t smoothing_width(double sr) { return std::max<std::size_t>(3, floor_samples(ENV_SMOOTH_S, sr)); }

std::vector<float> band_envelope(const std::vector<float>& mono, double sr, double lo_hz, double hi_hz) {
    if (mono.empty()) return {};
    // Keeps the upper edge below half the sample rate, as a digital band-pass design requires. At
    // 22050 Hz the hats band ends at 10914.75 Hz instead of 16000.
    const double hi = std::min(hi_hz, 0.99 * sr / 2.0);
    // At low rates the whole band may lie above the limit: at 8000 Hz it is 3960 Hz, below the
    // 6000 Hz start of the hats. Returning zeros of the full length keeps sample indices valid for
    // the later steps.
    if (lo_hz >= hi) return std::vector<float>(mono.size(), 0.0f);
    auto y = dsp::sosfilt(dsp::butter_bandpass(4, lo_hz, hi, sr), mono);
    for (auto& v : y) v = std::fabs(v);
    return dsp::moving_average(y, smoothing_width(sr));
}

// Sums in double so that long envelopes do not lose precision. For {0, 0, 0, 1} the RMS is 0.5 and
// the peak 1, which gives about 6.02 dB.
double crest_db(const std::vector<float>& env) {
    if (env.empty()) return 0.0;
    double ss = 0.0, peak = -std::numeric_limits<double>::infinity();
    for (float v : env) {
        ss += static_cast<double>(v) * static_cast<double>(v);
        peak = std::max(peak, static_cast<double>(v));
    }
    const double rms = std::sqrt(ss / static_cast<double>(env.size()));
    // Avoids dividing by a vanishing RMS and taking the logarithm of zero; a silent band reports
    // 0.0.
    if (rms <= 1e-12 || peak <= 1e-12) return 0.0;
    return 20.0 * std::log10(peak / rms);
}

std::size_t peak_count_for(double duration_s) {
    const double raw = std::floor(static_cast<double>(PEAKS_PER_10S) * duration_s / 10.0);
    // The negated comparison also sends NaN to the minimum, before the cast could see it. A 30 s
    // track computes 60 and is raised to 100, a 180 s track gives 360, and from 1000 s on the
    // count stays at 2000.
    if (!(raw >= static_cast<double>(PEAKS_MIN))) return PEAKS_MIN;
    if (raw >= static_cast<double>(PEAKS_MAX)) return PEAKS_MAX;
    return static_cast<std::size_t>(raw);
}

// Picks peaks greedily from loudest to quietest, blocks the neighbourhood of each one taken, and
// credits it to the band with the largest envelope sum nearby. The envelopes must share the sample
// positions of mono.
Ownership peak_ownership(const std::vector<float>& mono, double sr, const Envelopes& envelopes) {
    Ownership out;
    const std::size_t n = mono.size();
    if (n == 0 || !(sr > 0.0)) return out;
    const std::size_t target = peak_count_for(static_cast<double>(n) / sr);
    // At 44100 Hz the guard is 441 samples and the half window 220. The minimum of one keeps guard
    // - 1 from wrapping and the window from being empty at very low rates.
    const std::size_t guard = std::max<std::size_t>(1, floor_samples(PEAK_GUARD_S, sr));
    const std::size_t half = std::max<std::size_t>(1, floor_samples(PEAK_WINDOW_S, sr));

    // Candidates by falling absolute value; equal values in sample order.
    const auto louder = [&](std::size_t a, std::size_t b) {
        // The index breaks ties, making the order total and the result repeatable. Samples must
        // not be NaN, which would break the ordering std::sort needs; extract_drum_features turns
        // such tracks away first.
        const float fa = std::fabs(mono[a]), fb = std::fabs(mono[b]);
        return fa != fb ? fa > fb : a < b;
    };
    // Runs the whole selection over the k loudest samples and returns the number of peaks taken
    // with the credits per band. It keeps no state between calls, so a second run with a larger k
    // starts afresh.
    const auto walk = [&](std::size_t k) {
        // The k loudest samples: everything above the k-th largest magnitude, then the
        // earliest samples equal to it.
        std::vector<std::size_t> idx;
        if (k < n) {
            std::vector<float> mags(n);
            for (std::size_t i = 0; i < n; ++i) mags[i] = std::fabs(mono[i]);
            // Partial selection finds the k-th largest magnitude without sorting the whole track.
            std::nth_element(mags.begin(), mags.begin() + static_cast<long>(k - 1), mags.end(), std::greater<float>());
            const float threshold = mags[k - 1];
            mags = {};
            idx.reserve(k);
            // At most k - 1 samples exceed the threshold, so this pass cannot overfill idx; the
            // next one tops it up to exactly k with equal samples.
            for (std::size_t i = 0; i < n; ++i)
                if (std::fabs(mono[i]) > threshold) idx.push_back(i);
            for (std::size_t i = 0; i < n && idx.size() < k; ++i)
                if (std::fabs(mono[i]) == threshold) idx.push_back(i);
        } else {
            idx.resize(n);
            std::iota(idx.begin(), idx.end(), 0);
        }
        std::sort(idx.begin(), idx.end(), louder);

        std::array<std::size_t, 4> credits{};
        std::size_t taken = 0;
        // blocked[i]: a peak was taken within [i - guard, i + guard - 1].
        std::vector<char> blocked(n, 0);
        for (std::size_t i : idx) {
            if (taken >= target) break;
            if (blocked[i]) continue;
            ++taken;
            // With a guard of 441, a peak at sample 10000 blocks 9560 to 10441. The range is one
            // sample longer after the peak than before it, and is cut at both ends of the track.
            const std::size_t blo = i >= guard - 1 ? i - (guard - 1) : 0;
            const std::size_t bhi = std::min(n, i + guard + 1);
            std::fill(blocked.begin() + static_cast<long>(blo), blocked.begin() + static_cast<long>(bhi), 1);
            const std::size_t lo = i >= half ? i - half : 0;
            const std::size_t hi = std::min(n, i + half);
            std::size_t best = 0;
            double best_sum = -std::numeric_limits<double>::infinity();
            for (std::size_t b = 0; b < envelopes.size(); ++b) {
                double sum = 0.0;
                // The second bound tolerates an envelope shorter than the signal by summing only
                // what exists.
                for (std::size_t j = lo; j < hi && j < envelopes[b].size(); ++j)
                    sum += static_cast<double>(envelopes[b][j]);
                // The strict comparison leaves a tie with the earlier band, so a window where all
                // envelopes are zero is credited to band 0.
                if (sum > best_sum) {
                    best_sum = sum;
                    best = b;
                }
            }
            ++credits[best];
        }
        return std::make_pair(taken, credits);
    };

    // Limits the sort to a candidate pool. As the target never exceeds 2000, 50 * target never
    // exceeds 100000, and the pool is the smaller of n and 100000.
    const std::size_t k = std::min(n, std::max<std::size_t>(50 * target, 100000));
    auto [taken, credits] = walk(k);
    // Loud samples cluster, so the pool may sit inside a few guarded regions and yield too few
    // peaks. Only then is the full track sorted; the earlier credits are replaced, not added to.
    if (taken < target && k < n) std::tie(taken, credits) = walk(n);
    if (taken == 0) return out;
    // Divides by the peaks actually taken, not the target, so the shares add up to 1 apart from
    // rounding.
    for (std::size_t b = 0; b < 4; ++b) out.shares[b] = static_cast<double>(credits[b]) / static_cast<double>(taken);
    out.peaks_sampled = static_cast<long long>(taken);
    return out;
}

// Decimating lets a short transform resolve low frequencies: 256 points at 2756.25 Hz space the
// bins about 10.8 Hz apart, against 21.5 Hz for 2048 points at 44100 Hz. The reduced rate and hop
// are returned with the spectrum because onset times must be computed from them, not from the
// original rate.
DecimatedSpectrum decimated_percussive_spectrum(const std::vector<float>& mono, double sr) {
    const std::size_t q = decimation_factor(sr);
    DecimatedSpectrum out;
    out.sr = sr / static_cast<double>(q);
    out.hop = decimated_hop(sr);
    std::vector<float> yd;
    if (q == 1) {
        yd = mono;
    } else {
        const auto d = dsp::decimate_fir(std::vector<double>(mono.begin(), mono.end()), q);
        yd.assign(d.begin(), d.end());
    }
    const auto mag = dsp::stft_magnitude(yd, DECIMATED_N_FFT, out.hop);
    // Only the percussive part is kept, so sustained bass notes weigh less in the low-band onset
    // search.
    out.magnitude = dsp::hpss(mag, 31, 2.0, HPSS_MARGIN_HARMONIC, HPSS_MARGIN_PERCUSSIVE).percussive;
    return out;
}

dsp::Spectrogram full_magnitude(const std::vector<float>& mono, double sr) {
    return dsp::stft_magnitude(mono, FULL_N_FFT, full_hop(sr));
}

TimedOnsets low_band_onsets(const DecimatedSpectrum& perc, double lo_hz, double hi_hz,
                            const std::vector<double>* beats) {
    TimedOnsets out;
    const auto [first, end] = band_rows(perc.magnitude.rows, DECIMATED_N_FFT, perc.sr, lo_hz, hi_hz);
    if (first >= end || perc.magnitude.frames == 0) return out;
    const auto flux = flux_onsets(perc.magnitude, first, end, perc.sr, perc.hop);
    // A null pointer and an empty grid both switch the beat filter off, so a track without known
    // beats keeps its onsets.
    const bool gate = beats != nullptr && !beats->empty();
    for (std::size_t f : flux.frames) {
        const double t = onset_time(f, perc.hop, perc.sr);
        // With a beat at 2.00 s, an onset at 2.04 s stays and one at 2.06 s is dropped.
        if (gate && !(nearest_distance(t, *beats) <= GRID_TOLERANCE_S)) continue;
        out.times.push_back(t);
        // Reads the strength at the same lagged frame that gives the time, held to the last frame
        // for onsets near the end. Both vectors are pushed together, so they stay equal in length,
        // which exclude_kick_bleed relies on when it indexes strengths.
        out.strengths.push_back(flux.env[std::min(f + FLUX_FRAME_LAG, flux.env.size() - 1)]);
    }
    return out;
}

std::vector<double> exclude_kick_bleed(const std::vector<double>& onsets, const TimedOnsets& kicks,
                                       bool kicks_have_strengths) {
    std::vector<double> gating;
    // Weak kicks are left out of the gate so that a doubtful low-band onset cannot erase a real
    // clap or hat. A kick at 1.000 s with strength 0.8 removes an onset at 1.020 s but not one at
    // 1.030 s; with strength 0.3 it removes neither.
    for (std::size_t i = 0; i < kicks.times.size(); ++i)
        if (!kicks_have_strengths || kicks.strengths[i] >= LF_EXCLUSION_MIN_STRENGTH) gating.push_back(kicks.times[i]);
    if (gating.empty()) return onsets;
    std::vector<double> kept;
    for (double t : onsets)
        if (nearest_distance(t, gating) > LF_EXCLUSION_S) kept.push_back(t);
    return kept;
}

// Unlike the low bands, these onsets are not held to the beat grid, so off-beat hats survive. The
// spectrum must come from full_magnitude at the same sr, because the bin and time conversions
// assume its size and hop.
std::vector<double> high_band_onsets(const dsp::Spectrogram& mag, double sr, double lo_hz, double hi_hz,
                                     const TimedOnsets& kicks, bool kicks_have_strengths) {
    const auto [first, end] = band_rows(mag.rows, FULL_N_FFT, sr, lo_hz, hi_hz);
    if (first >= end || mag.frames == 0) return {};
    const std::size_t hop = full_hop(sr);
    const auto flux = flux_onsets(mag, first, end, sr, hop);
    std::vector<double> times;
    for (std::size_t f : flux.frames) times.push_back(onset_time(f, hop, sr));
    return exclude_kick_bleed(times, kicks, kicks_have_strengths);
}

// Compares the mean envelope before and after each kick and takes the median, so a few odd kicks
// cannot set the result. Mean levels of 0.4 before and 0.2 after give about -6.02 dB; negative
// values mean ducking.
double duck_depth_db(const std::vector<double>& kick_times, const std::vector<float>& lm_env, double sr) {
    if (kick_times.empty()) return 0.0;
    const std::size_t n = lm_env.size();
    const std::size_t pre = floor_samples(DUCK_PRE_S, sr);
    const std::size_t post_start = floor_samples(DUCK_POST_START_S, sr);
    const std::size_t post_end = floor_samples(DUCK_POST_END_S, sr);
    const auto mean_over = [&](std::size_t lo, std::size_t hi) {
        double acc = 0.0;
        for (std::size_t j = lo; j < hi; ++j) acc += static_cast<double>(lm_env[j]);
        return acc / static_cast<double>(hi - lo);
    };
    std::vector<double> deltas;
    for (double t : kick_times) {
        if (!(t >= 0.0) || !std::isfinite(t * sr)) continue;  // a time outside the signal has no windows
        // The comparison is made in floating point before the cast, so a time far past the end
        // cannot overflow the index.
        const double fi = std::floor(t * sr);
        if (fi >= static_cast<double>(n)) continue;
        const auto i = static_cast<std::size_t>(fi);
        const std::size_t blo = i >= pre ? i - pre : 0;
        const std::size_t bhi = i;
        const std::size_t alo = std::min(n, i + post_start);
        const std::size_t ahi = std::min(n, i + post_end);
        // A kick at sample 0 has nothing before it, and one within the last 20 ms has nothing
        // after it. Skipping them also keeps mean_over from dividing by zero.
        if (bhi <= blo || ahi <= alo) continue;
        const double before = mean_over(blo, bhi);
        // A silent stretch before the kick offers no level to duck from and would make the ratio
        // explode.
        if (before <= 1e-9) continue;
        const double after = mean_over(alo, ahi);
        // The floor keeps the logarithm finite when the band falls to complete silence after the
        // kick.
        deltas.push_back(20.0 * std::log10(std::max(after, 1e-12) / before));
    }
    return deltas.empty() ? 0.0 : median_of(deltas);
}

// Adds up the band's bins over the onset frames first and takes one centroid of the sum, so louder
// onsets count for more than in an average of separate centroids. The frame lookup assumes a
// spectrum made with full_hop(sr).
double onset_centroid_hz(const dsp::Spectrogram& mag, double sr, double lo_hz, double hi_hz,
                         const std::vector<double>& onsets) {
    if (onsets.empty()) return kNaN;
    const auto [first, end] = band_rows(mag.rows, FULL_N_FFT, sr, lo_hz, hi_hz);
    if (first >= end) return kNaN;
    const std::size_t hop = full_hop(sr);
    std::vector<double> weights(end - first, 0.0);
    bool any = false;
    for (double t : onsets) {
        // Whole samples (toward zero), then whole frames.
        const double samples = std::trunc(t * sr);
        // The negated test also drops a NaN time before it is cast to a frame index.
        if (!(samples >= 0.0)) continue;
        const double frame = std::floor(samples / static_cast<double>(hop));
        if (frame >= static_cast<double>(mag.frames)) continue;
        const double* col = mag.frame(static_cast<std::size_t>(frame));
        for (std::size_t k = first; k < end; ++k) weights[k - first] += col[k];
        any = true;
    }
    if (!any) return kNaN;
    double total = 0.0, moment = 0.0;
    for (std::size_t k = first; k < end; ++k) {
        total += weights[k - first];
        // Bin k stands for k * sr / FULL_N_FFT. At 44100 Hz, weights of 1 on bin 10 and 3 on bin
        // 11 give 10.75 bins, about 231.5 Hz.
        moment += static_cast<double>(k) * sr / static_cast<double>(FULL_N_FFT) * weights[k - first];
    }
    if (total <= 1e-12) return kNaN;
    return moment / total;
}

BandFeatures band_features(const std::optional<std::vector<double>>& onsets, double ownership,
                           const std::vector<float>& env, const dsp::Spectrogram& mag, double sr, double duration_s,
                           double lo_hz, double hi_hz) {
    BandFeatures f;
    f.crest_db = crest_db(env);
    f.peak_ownership = ownership;
    // Returns before mag is read, which is why the unlabeled tier can pass an empty spectrum. An
    // empty list is a different case: its density is a measured 0.0, while level and centroid are
    // NaN.
    if (!onsets) {
        f.onset_density = f.median_onset_db = f.onset_centroid_hz = kNaN;
        return f;
    }
    f.onset_density = duration_s > 0.0 ? static_cast<double>(onsets->size()) / duration_s : 0.0;
    // The level of an onset is the highest envelope value in the 20 ms from its start, 882 samples
    // at 44100 Hz, since the envelope may still be rising at the onset time itself.
    const std::size_t span = std::max<std::size_t>(1, floor_samples(0.02, sr));
    std::vector<double> levels;
    for (double t : *onsets) {
        const double start = std::floor(t * sr);
        // An onset outside the envelope gives no level but has already been counted in the
        // density.
        if (!(start >= 0.0) || start >= static_cast<double>(env.size())) continue;
        const auto s = static_cast<std::size_t>(start);
        const std::size_t e = std::min(env.size(), s + span);
        levels.push_back(static_cast<double>(
            *std::max_element(env.begin() + static_cast<long>(s), env.begin() + static_cast<long>(e))));
    }
    // The floor of 1e-12 limits the level to -240 dB, so onsets in a silent envelope do not give
    // minus infinity.
    f.median_onset_db = levels.empty() ? kNaN : 20.0 * std::log10(std::max(median_of(levels), 1e-12));
    f.onset_centroid_hz = onset_centroid_hz(mag, sr, lo_hz, hi_hz, *onsets);
    return f;
}

}  // namespace detail

DrumFeatures extract_drum_features(const std::vector<float>& mono, double sr, const rhythm::RhythmFeatures& rhythm,
                                   const std::optional<std::vector<double>>& beats) {
    // An unusable rate leaves the duration at 0.0, so the minimum-length test below rejects it
    // without a branch of its own.
    const bool sr_ok = sr > 0.0 && std::isfinite(sr);
    const double duration = sr_ok ? static_cast<double>(mono.size()) / sr : 0.0;
    if (duration < MIN_DURATION_S) return ZERO_FEATURES;
    if (std::all_of(mono.begin(), mono.end(), [](float v) { return v == 0.0f; })) return ZERO_FEATURES;
    if (rhythm.onset_density < MIN_ONSET_DENSITY) return ZERO_FEATURES;
    // Non-finite samples would poison every figure; such a track is not measured.
    if (std::any_of(mono.begin(), mono.end(), [](float v) { return !std::isfinite(v); })) return ZERO_FEATURES;
    announce_first_use();
    // Decides the tier. Envelopes and peak ownership are computed either way, as they need no
    // beats.
    const bool labeled = rhythm.tempo_confidence >= LABELED_TEMPO_CONF;

    detail::Envelopes envs;
    for (std::size_t b = 0; b < BANDS.size(); ++b)
        envs[b] = detail::band_envelope(mono, sr, BANDS[b].lo_hz, BANDS[b].hi_hz);
    const auto own = detail::peak_ownership(mono, sr, envs);

    DrumFeatures out;
    out.peaks_sampled = own.peaks_sampled;
    // Leaves early to avoid beat tracking and both transforms. The presence flags, sidechained and
    // the duck depth keep their defaults here, so false means not assessed rather than absent.
    if (!labeled) {
        static const dsp::Spectrogram no_spectrum;
        for (std::size_t b = 0; b < BANDS.size(); ++b)
            out.band(b) = detail::band_features(std::nullopt, own.shares[b], envs[b], no_spectrum, sr, duration,
                                                BANDS[b].lo_hz, BANDS[b].hi_hz);
        out.tier = Tier::unlabeled;
        return out;
    }

    std::vector<double> grid;
    if (beats) {
        // A grid supplied by the caller is used as it is, even when empty; only nullopt triggers
        // tracking here.
        grid = *beats;
    } else {
        const std::size_t hop = detail::full_hop(sr);
        const auto env = dsp::onset_strength(mono, sr, hop);
        for (auto f : dsp::beat_track(env, sr, hop, rhythm::START_BPM).beats)
            grid.push_back(static_cast<double>(f) * static_cast<double>(hop) / sr);
    }

    const auto perc = detail::decimated_percussive_spectrum(mono, sr);
    const auto mag = detail::full_magnitude(mono, sr);

    // Must precede the two high-band calls and the ducking step, which all read these kicks.
    const auto lf = detail::low_band_onsets(perc, BANDS[LF].lo_hz, BANDS[LF].hi_hz, &grid);
    const auto lm = detail::low_band_onsets(perc, BANDS[LM].lo_hz, BANDS[LM].hi_hz, &grid);
    const auto mid = detail::high_band_onsets(mag, sr, BANDS[MID].lo_hz, BANDS[MID].hi_hz, lf, true);
    const auto hf = detail::high_band_onsets(mag, sr, BANDS[HF].lo_hz, BANDS[HF].hi_hz, lf, true);

    // Kick times index the low-mid envelope, which has one value per sample of mono, so the
    // original rate is used here and not the decimated one.
    out.duck_depth_db = detail::duck_depth_db(lf.times, envs[LM], sr);
    const std::array<const std::vector<double>*, 4> onsets{&lf.times, &lm.times, &mid, &hf};
    for (std::size_t b = 0; b < BANDS.size(); ++b)
        out.band(b) = detail::band_features(*onsets[b], own.shares[b], envs[b], mag, sr, duration, BANDS[b].lo_hz,
                                            BANDS[b].hi_hz);
    // With no usable kicks the depth is 0.0, which does not lie below the threshold, so the flag
    // stays false.
    out.sidechained = out.duck_depth_db < DUCK_THRESHOLD_DB;
    out.tier = Tier::labeled;
    // Presence counts the onsets left after filtering, whatever the track's length: three kicks
    // give false and four give true. Claps and hats are counted after the bleed exclusion.
    out.kick_present = lf.times.size() >= PRESENCE_MIN_ONSETS;
    out.clap_present = mid.size() >= PRESENCE_MIN_ONSETS;
    out.hat_present = hf.size() >= PRESENCE_MIN_ONSETS;
    return out;
}

// Mixes the channels down first, so the duration and length checks in the mono overload count
// frames, not interleaved samples.
DrumFeatures extract_drum_features(const FloatBuffer& audio, double sr, const rhythm::RhythmFeatures& rhythm,
                                   const std::optional<std::vector<double>>& beats) {
    return extract_drum_features(rhythm::to_mono(audio), sr, rhythm, beats);
}

}  // namespace velmora::drums
