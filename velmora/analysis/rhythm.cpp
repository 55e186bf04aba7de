/*
 * Measures tempo, onset spacing and beat strength from an onset envelope and returns them rounded,
 * with the beat times in seconds. The extract_ entry points all end in one internal routine, which
 * turns away unusable input first and then derives every number from the same pair of envelopes.
 * The mean envelope drives onset detection, beat tracking, the octave check and the confidence;
 * the median one is read only when that confidence is low. Onsets and beats stay frame indices,
 * usable as positions in the envelope, until they are converted to seconds. Only the envelope step
 * turns exceptions into an empty result.
 */
#include "velmora/analysis/rhythm.hpp"

#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/beat.hpp"
#include "velmora/dsp/frame_blocks.hpp"
#include "velmora/dsp/onset.hpp"
#include "velmora/dsp/tempogram.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace velmora::rhythm {

namespace {

// Bounds the lags accepted by lag_for and sets the column length of the tempogram, so an accepted
// lag is a valid column index. Keep one constant for both.
constexpr std::size_t kRowStrengthWin = dsp::kTempogramWinLength;
constexpr std::size_t kMonoBlockFrames = 1 << 18;  // frames per task on the worker pool

// Needs a non-empty v, since it divides by the size; the callers check their counts first.
double mean_of(const std::vector<double>& v) {
    double acc = 0.0;
    for (double x : v) acc += x;
    return acc / static_cast<double>(v.size());
}

// Population standard deviation over mean; callers guarantee a non-empty v.
double pstd(const std::vector<double>& v, double mean) {
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / static_cast<double>(v.size()));
}

// Takes v by value because sorting must not disturb the caller's envelope, which is still indexed
// by frame. An even count averages the middle pair, so {1, 2, 4, 9} gives 3. v must not be empty.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double seconds_of_frame(std::size_t frame, double sr) { return static_cast<double>(frame) * HOP / sr; }

// The envelope step: nullopt when it cannot be formed (the only guarded step). The median
// envelope, which only the pulse fallback reads, comes from the same spectrogram.
std::optional<dsp::OnsetEnvelopes> onset_envelope(const dsp::MonoSource& mono, double sr) {
    // Non-finite samples would turn every later number into garbage: no envelope.
    for (std::size_t i = 0; i < mono.size(); ++i)
        if (!std::isfinite(mono[i])) return std::nullopt;
    try {
        auto envs = dsp::onset_strength_mean_and_median(mono, sr, HOP);
        const auto& env = envs.mean;
        // A NaN here would break the ordering that max_element and the sort in median_of rely on.
        if (std::any_of(env.begin(), env.end(), [](double v) { return !std::isfinite(v); })) return std::nullopt;
        return envs;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lag in frames nearest to one beat at `tempo`, ties to even; nullopt when out of range.
std::optional<std::size_t> lag_for(double tempo, double sr) {
    // The negated comparison also rejects a NaN tempo.
    if (!(tempo > 0.0)) return std::nullopt;
    // At 44100 Hz, 120 BPM is 0.5 * 44100 / 512 = 43.07 frames, so lag 43.
    const double lag = std::nearbyint(60.0 / tempo * sr / static_cast<double>(HOP));
    // The range check has to precede the cast, as converting a NaN or an oversized double to an
    // integer is undefined.
    if (!(lag >= 1.0) || !(lag < static_cast<double>(kRowStrengthWin))) return std::nullopt;
    return static_cast<std::size_t>(lag);
}

// Row strengths of several candidate tempi from one pass over the tempogram.
std::vector<double> row_strengths(const std::vector<double>& env, const std::vector<double>& tempi, double sr) {
    std::vector<double> out(tempi.size(), 0.0);
    if (env.empty()) return out;
    // One slot per tempo keeps lags and out aligned; a tempo without a usable lag keeps its 0.0.
    std::vector<std::optional<std::size_t>> lags;
    bool any = false;
    for (double t : tempi) {
        lags.push_back(lag_for(t, sr));
        any = any || lags.back().has_value();
    }
    if (!any) return out;
    dsp::for_each_tempogram_column(env, kRowStrengthWin, [&](std::size_t, const double* col) {
        for (std::size_t i = 0; i < lags.size(); ++i)
            if (lags[i]) out[i] += col[*lags[i]];
    });
    for (auto& v : out) v /= static_cast<double>(env.size());
    return out;
}

// The mono signal is read in place (a stereo track is mixed down sample by sample as it is
// read), so a long track never holds a mixed-down copy.
RhythmWithBeats extract(const dsp::MonoSource& mono, double sr) {
    // A bad rate yields duration 0.0 and so leaves through the length check, which also keeps the
    // later division by duration well defined.
    const bool sr_ok = sr > 0.0 && std::isfinite(sr);
    const double duration = sr_ok ? static_cast<double>(mono.size()) / sr : 0.0;
    if (duration < MIN_DURATION_S) return {};
    bool silent = true;
    // Stops at the first non-zero sample. NaN differs from zero, so it counts as sound here and is
    // rejected by onset_envelope.
    for (std::size_t i = 0; i < mono.size() && silent; ++i) silent = mono[i] == 0.0f;
    if (silent) return {};

    const auto env_opt = onset_envelope(mono, sr);
    if (!env_opt || env_opt->mean.empty()) return {};
    const std::vector<double>& env = env_opt->mean;
    const double env_max = *std::max_element(env.begin(), env.end());
    if (!(env_max > 0.0)) return {};

    const auto onsets = dsp::onset_detect(env, sr, HOP);
    const auto track = dsp::beat_track(env, sr, HOP, START_BPM);

    // Only the reported tempo is corrected or replaced from here on; the beats remain those the
    // tracker placed.
    double tempo = detail::fix_octave_errors(track.bpm, env, sr);
    const double confidence = detail::beat_consistency_confidence(track.beats, env);
    bool varying = false;
    if (confidence < FALLBACK_CONFIDENCE) {
        const auto pulse = detail::plp_fallback_from_envelope(env_opt->median, sr);
        // Without a pulse tempo the octave-checked tracker tempo stands. The confidence keeps its
        // low value in either case.
        if (pulse.tempo > 0.0) {
            tempo = pulse.tempo;
            varying = pulse.varying;
        }
    }

    const double density = static_cast<double>(onsets.size()) / duration;

    double regularity = 0.0;
    // Two onsets would give a single interval, whose deviation is zero and would pass as perfect
    // regularity. Intervals of 0.4 and 0.6 s have mean 0.5 and deviation 0.1, giving 0.8.
    if (onsets.size() >= 3) {
        std::vector<double> intervals;
        for (std::size_t i = 1; i < onsets.size(); ++i)
            intervals.push_back(seconds_of_frame(onsets[i], sr) - seconds_of_frame(onsets[i - 1], sr));
        const double m = mean_of(intervals);
        const double cov = m > 0.0 ? pstd(intervals, m) / m : 1.0;
        regularity = std::clamp(1.0 - cov, 0.0, 1.0);
    }

    double strength = 0.0;
    if (!track.beats.empty()) {
        double acc = 0.0;
        for (auto b : track.beats) acc += env[b];
        strength = std::clamp(acc / static_cast<double>(track.beats.size()) / env_max, 0.0, 1.0);
    }

    RhythmWithBeats out;
    out.features.bpm = numfmt::round_to(tempo, 1);
    out.features.tempo_confidence = numfmt::round_to(confidence, 3);
    out.features.onset_density = numfmt::round_to(density, 3);
    out.features.rhythm_regularity = numfmt::round_to(regularity, 3);
    out.features.beat_strength = numfmt::round_to(strength, 3);
    out.features.tempo_varying = varying;
    for (auto b : track.beats) out.beat_times.push_back(seconds_of_frame(b, sr));
    // A record that rounds to zero everywhere carries no grid either.
    if (out.features == ZERO_FEATURES) out.beat_times.clear();
    return out;
}

}  // namespace

Json to_json(const RhythmFeatures& f) {
    Json j = Json::object();
    j["bpm"] = f.bpm;
    j["tempo_confidence"] = f.tempo_confidence;
    j["onset_density"] = f.onset_density;
    j["rhythm_regularity"] = f.rhythm_regularity;
    j["beat_strength"] = f.beat_strength;
    j["tempo_varying"] = f.tempo_varying;
    return j;
}

std::vector<float> to_mono(const FloatBuffer& audio) {
    const std::size_t frames = audio.frames(), channels = audio.channels();
    if (channels == 1) return audio.samples();
    std::vector<float> mono(frames, 0.0f);
    if (channels == 0) return mono;
    const dsp::MonoSource mix(audio.data(), frames, channels);
    // Each task writes only its own range of the presized vector, so the blocks need no locking.
    dsp::for_each_frame_block(frames, kMonoBlockFrames, [&](std::size_t first, std::size_t last) {
        for (std::size_t f = first; f < last; ++f) mono[f] = mix[f];
    });
    return mono;
}

RhythmFeatures extract_rhythm_features(const FloatBuffer& audio, double sr) {
    return extract(dsp::MonoSource(audio.data(), audio.frames(), audio.channels()), sr).features;
}
RhythmFeatures extract_rhythm_features(const std::vector<float>& mono, double sr) { return extract(mono, sr).features; }
RhythmWithBeats extract_rhythm_features_with_beats(const FloatBuffer& audio, double sr) {
    return extract(dsp::MonoSource(audio.data(), audio.frames(), audio.channels()), sr);
}
RhythmWithBeats extract_rhythm_features_with_beats(const std::vector<float>& mono, double sr) {
    return extract(mono, sr);
}

namespace detail {

double tempogram_row_strength(const std::vector<double>& env, double tempo, double sr) {
    return row_strengths(env, {tempo}, sr)[0];
}

double fix_octave_errors(double tempo, const std::vector<double>& env, double sr) {
    if (tempo >= OCTAVE_LOW_BPM && tempo <= OCTAVE_HIGH_BPM) return tempo;
    // 65 BPM competes with 130, and 200 with 100. A tempo of 0 scores 0.0 on both sides and comes
    // back unchanged.
    const double other = tempo < OCTAVE_LOW_BPM ? tempo * 2.0 : tempo / 2.0;
    const auto s = row_strengths(env, {tempo, other}, sr);
    return s[1] > s[0] ? other : tempo;
}

double beat_consistency_confidence(const std::vector<std::size_t>& beats, const std::vector<double>& env) {
    if (beats.size() < 3 || env.empty()) return 0.0;
    if (!(*std::max_element(env.begin(), env.end()) > 0.0)) return 0.0;
    double med = median_of(env);
    // The median is zero when at least half the frames show no onset; the tiny divisor then lets
    // any ordinary beat level saturate the peak ratio at 1.
    if (med <= 0.0) med = 1e-9;
    double at_beats = 0.0;
    for (auto b : beats) at_beats += env[b];
    at_beats /= static_cast<double>(beats.size());
    // Beats averaging 4 times the median give (4 - 1) / 6 = 0.5; 7 times or more gives 1.
    const double peak_ratio = std::clamp((at_beats / med - 1.0) / 6.0, 0.0, 1.0);

    std::vector<double> intervals;
    for (std::size_t i = 1; i < beats.size(); ++i)
        intervals.push_back(static_cast<double>(beats[i]) - static_cast<double>(beats[i - 1]));
    const double m = mean_of(intervals);
    if (!(m > 0.0)) return 0.0;
    const double cov = pstd(intervals, m) / m;
    const double regularity = std::clamp(1.0 - 2.0 * cov, 0.0, 1.0);
    // The product lets either weak factor pull the result down: a peak ratio of 0.5 with a
    // variation of 0.2 gives 0.5 * 0.6 = 0.3, low enough to start the pulse fallback.
    return peak_ratio * regularity;
}

PulseTempo summarize_local_tempi(const std::vector<double>& tempi) {
    if (tempi.empty()) return {};
    const double m = mean_of(tempi);
    // {100, 100, 130} has median 100 and deviation of about 14.1 around its mean of 110, so it is
    // varying; the median keeps the outlier out of the tempo.
    return {median_of(tempi), pstd(tempi, m) > TEMPO_SPREAD_BPM};
}

PulseTempo plp_fallback(const std::vector<float>& mono, double sr) {
    // Computes its own envelope from the samples, whereas extract hands over the median envelope
    // it already holds.
    return plp_fallback_from_envelope(dsp::onset_strength(mono, sr, HOP, dsp::Aggregate::median), sr);
}

PulseTempo plp_fallback_from_envelope(const std::vector<double>& median_env, double sr) {
    const auto pulse = dsp::plp_from_envelope(median_env, sr, HOP);
    // The zero tempo returned here is what tells extract to keep the tracker's value.
    if (pulse.empty() || !(*std::max_element(pulse.begin(), pulse.end()) > 0.0)) return {};
    return summarize_local_tempi(dsp::estimate_tempo_per_frame(pulse, sr, HOP));
}

}  // namespace detail

}  // namespace velmora::rhythm
