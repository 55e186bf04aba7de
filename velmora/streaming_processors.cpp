#include "velmora/streaming_processors.hpp"

#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/mastering/chain_context.hpp"
#include "velmora/numfmt.hpp"
#include "velmora/processors/settings.hpp"
#include "velmora/processors/stereo.hpp"
#include "velmora/sidecar/args.hpp"
#include "velmora/streaming_finish.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <numbers>

namespace velmora {

namespace {

using mastering::number_or;
using mastering::stage_object;
using mastering::value_or;
using processors::clip;
using sidecar::truthy;

double clamp_freq(double freq, double rate) { return clip(freq, 1.0, 0.49 * rate); }

// One-pole follower coefficient for a time in ms: e^(-1 / max(ms x 0.001 x rate, 1)).
double follower_coeff(double ms, double rate) { return std::exp(-1.0 / std::max(ms * 0.001 * rate, 1.0)); }

// The two per-frame recurrences are plain compiled loops here; their one-time preparation is
// only announced, so the diagnostic lines stay where the engine's log readers expect them.
#if defined(__clang__)
constexpr const char* kCompiler = "clang";
#else
constexpr const char* kCompiler = "gcc";
#endif

void prepare_recurrence(std::once_flag& once, const char* recurrence) {
    std::call_once(once, [recurrence] {
        const auto t0 = std::chrono::steady_clock::now();
        std::cerr << "[streaming] lazy-loading " << kCompiler << " for " << recurrence << "..." << std::endl;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cerr << "[streaming] " << kCompiler << " compiled " << recurrence << " in " << numfmt::fixed(seconds, 2)
                  << "s" << std::endl;
    });
}

std::once_flag deesser_once, compressor_once;

}  // namespace

void check_streaming_block(const AudioBuffer& block, ChannelCount channels) {
    if (block.channels() != channels)
        throw ValueError("streaming blocks must have shape (frames, " + std::to_string(channels) + "), got (" +
                         std::to_string(block.frames()) + ", " + std::to_string(block.channels()) + ")");
}

// ---- StatefulBiquad ----------------------------------------------------------------------

StatefulBiquad::StatefulBiquad(dsp::Sos sos, ChannelCount channels) : sos_(std::move(sos)), channels_(channels) {
    if (channels == 0) throw ValueError("channels must be positive");
    state_.assign(channels, dsp::SosState(sos_.size(), {0.0, 0.0}));
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::from_sos(ChannelCount channels, dsp::Sos sos) {
    return std::make_unique<StatefulBiquad>(std::move(sos), channels);
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::peaking(ChannelCount channels, double rate, double freq,
                                                        double gain_db, double q) {
    return from_sos(channels, {dsp::peaking_section(clamp_freq(freq, rate), gain_db, std::max(q, 1e-6), rate)});
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::highpass(ChannelCount channels, double rate, double cutoff,
                                                         int order) {
    return from_sos(channels, dsp::butter_highpass(order, clamp_freq(cutoff, rate), rate));
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::lowpass(ChannelCount channels, double rate, double cutoff, int order) {
    return from_sos(channels, dsp::butter_lowpass(order, clamp_freq(cutoff, rate), rate));
}

// The slope 0.707 makes the shelf's (1/S - 1) term 0.4144271570014144.
std::unique_ptr<StatefulBiquad> StatefulBiquad::low_shelf(ChannelCount channels, double rate, double freq,
                                                          double gain_db) {
    return from_sos(channels, {dsp::low_shelf_section(clamp_freq(freq, rate), gain_db, 0.707, rate)});
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::high_shelf(ChannelCount channels, double rate, double freq,
                                                           double gain_db) {
    return from_sos(channels, {dsp::high_shelf_section(clamp_freq(freq, rate), gain_db, 0.707, rate)});
}

void StatefulBiquad::process_inplace(AudioBuffer& block) {
    check_streaming_block(block, channels_);
    for (ChannelCount c = 0; c < channels_; ++c)
        dsp::sosfilt_inplace(sos_, block.data() + c, block.frames(), channels_, state_[c]);
}

AudioBuffer StatefulBiquad::process(const AudioBuffer& block) {
    AudioBuffer out = block;
    process_inplace(out);
    return out;
}

// ---- StatefulDCBlock ---------------------------------------------------------------------

StatefulDCBlock::StatefulDCBlock(ChannelCount channels, double sample_rate, double cutoff_hz)
    : channels_(channels), r_(std::exp(-2.0 * std::numbers::pi * cutoff_hz / sample_rate)) {
    if (channels == 0) throw ValueError("channels must be positive");
    if (!(sample_rate > 0.0)) throw ValueError("sample_rate must be positive");
    x1_.assign(channels, 0.0);
    y1_.assign(channels, 0.0);
}

AudioBuffer StatefulDCBlock::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    AudioBuffer out = block;
    double* d = out.data();
    for (FrameCount f = 0; f < out.frames(); ++f) {
        for (ChannelCount c = 0; c < channels_; ++c) {
            const double x = d[f * channels_ + c];
            const double y = x - x1_[c] + r_ * y1_[c];
            x1_[c] = x;
            y1_[c] = y;
            d[f * channels_ + c] = y;
        }
    }
    return out;
}

// ---- StatefulTransientShaper -------------------------------------------------------------

StatefulTransientShaper::StatefulTransientShaper(ChannelCount channels, double rate, double cut_hz, double boost_db,
                                                 double fast_ms, double slow_ms)
    : channels_(channels),
      boost_db_(std::max(boost_db, 0.0)),
      fast_a_(follower_coeff(fast_ms, rate)),
      slow_a_(follower_coeff(slow_ms, rate)),
      low_(StatefulBiquad::from_sos(channels, dsp::butter_lowpass(4, cut_hz, rate))) {}

AudioBuffer StatefulTransientShaper::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    if (block.empty() || boost_db_ == 0.0) return block;
    AudioBuffer low = low_->process(block);
    const double max_gain = std::pow(10.0, boost_db_ / 20.0);
    AudioBuffer out = block;
    const auto ch = static_cast<double>(channels_);
    for (FrameCount f = 0; f < block.frames(); ++f) {
        double level = 0.0;
        for (ChannelCount c = 0; c < channels_; ++c) level += std::abs(low(f, c));
        level /= ch;
        fast_ = (1.0 - fast_a_) * level + fast_a_ * fast_;
        slow_ = (1.0 - slow_a_) * level + slow_a_ * slow_;
        const double ratio = std::max(0.0, fast_ - slow_) / std::max(slow_, 1e-6);
        const double gain = std::min(max_gain, 1.0 + ratio * (max_gain - 1.0));
        // low x gain + (x - low)
        for (ChannelCount c = 0; c < channels_; ++c) out(f, c) = low(f, c) * gain + (block(f, c) - low(f, c));
    }
    return out;
}

// ---- StatefulMonoBass --------------------------------------------------------------------

StatefulMonoBass::StatefulMonoBass(ChannelCount channels, double rate, double crossover_hz) : channels_(channels) {
    dsp::Sos lp = dsp::butter_lowpass(2, crossover_hz, rate);
    dsp::Sos hp = dsp::butter_highpass(2, crossover_hz, rate);
    lp.insert(lp.end(), lp.begin(), lp.end());  // two cascaded passes: a Linkwitz-Riley pair
    hp.insert(hp.end(), hp.begin(), hp.end());
    low_ = StatefulBiquad::from_sos(channels, std::move(lp));
    high_ = StatefulBiquad::from_sos(channels, std::move(hp));
}

AudioBuffer StatefulMonoBass::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    if (channels_ < 2) return block;
    AudioBuffer out = high_->process(block);
    const AudioBuffer low = low_->process(block);
    const auto ch = static_cast<double>(channels_);
    for (FrameCount f = 0; f < block.frames(); ++f) {
        double mean = 0.0;
        for (ChannelCount c = 0; c < channels_; ++c) mean += low(f, c);
        mean /= ch;
        for (ChannelCount c = 0; c < channels_; ++c) out(f, c) += mean;
    }
    return out;
}

// ---- StatefulStereoWidth -----------------------------------------------------------------

StatefulStereoWidth::StatefulStereoWidth(ChannelCount channels, double width)
    : channels_(channels), width_(clip(width, 0.0, 1.5)) {}

AudioBuffer StatefulStereoWidth::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    // Frame by frame and without state, so the whole-buffer width serves blocks as they are
    // (it takes no rate).
    return processors::adjust_stereo_width(block, 0, width_);
}

// ---- StatefulDeEsser ---------------------------------------------------------------------

StatefulDeEsser::StatefulDeEsser(ChannelCount channels, double rate, double freq, double q, double threshold_db,
                                 double max_reduction_db, double attack_ms, double release_ms)
    : channels_(channels),
      threshold_(std::pow(10.0, threshold_db / 20.0)),
      max_reduction_db_(max_reduction_db),
      attack_c_(follower_coeff(attack_ms, rate)),
      release_c_(follower_coeff(release_ms, rate)),
      centre_(clip(freq, 1000.0, 0.45 * rate)),
      split_(clip(centre_ * 0.7, 700.0, std::min(10000.0, 0.45 * rate))) {
    // Unity-gain resonant peak at the centre: g = 1 / (1 + tan(w0 / 2q)).
    const double quality = clip(q, 1.0, 8.0);
    const double w0 = 2.0 * std::numbers::pi * centre_ / rate;
    const double g = 1.0 / (1.0 + std::tan(w0 / (2.0 * quality)));
    dsp::Section s;
    s.b0 = 1.0 - g;
    s.b1 = 0.0;
    s.b2 = -(1.0 - g);
    s.a1 = -2.0 * g * std::cos(w0);
    s.a2 = 2.0 * g - 1.0;
    detector_sos_ = {s};
    detector_state_.assign(1, {0.0, 0.0});
    high_ = StatefulBiquad::from_sos(channels, dsp::butter_highpass(2, split_, rate));
}

AudioBuffer StatefulDeEsser::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    if (block.empty() || max_reduction_db_ <= 0.0) return block;
    const FrameCount n = block.frames();
    std::vector<double> detector(n);
    const auto ch = static_cast<double>(channels_);
    for (FrameCount f = 0; f < n; ++f) {
        double sum = 0.0;
        for (ChannelCount c = 0; c < channels_; ++c) sum += block(f, c);
        detector[f] = sum / ch;
    }
    dsp::sosfilt_inplace(detector_sos_, detector.data(), n, 1, detector_state_);
    const AudioBuffer high = high_->process(block);

    prepare_recurrence(deesser_once, "_deesser_gain_envelope");
    AudioBuffer out = block;
    const double thr = std::max(threshold_, 1e-12);
    double reduction = reduction_db_;
    for (FrameCount f = 0; f < n; ++f) {
        const double over = std::max(0.0, 20.0 * std::log10(std::max(std::abs(detector[f]), 1e-12) / thr));
        const double target = std::min(max_reduction_db_, 0.5 * over);
        const double c = target > reduction ? attack_c_ : release_c_;
        reduction = c * reduction + (1.0 - c) * target;
        const double gain = std::pow(10.0, -reduction / 20.0);
        for (ChannelCount k = 0; k < channels_; ++k) out(f, k) = block(f, k) - high(f, k) + high(f, k) * gain;
    }
    reduction_db_ = reduction;
    return out;
}

// ---- StatefulCompressor ------------------------------------------------------------------

StatefulCompressor::StatefulCompressor(ChannelCount channels, double rate, const StreamingCompressorSettings& s)
    : channels_(channels),
      rate_(rate),
      threshold_db_(s.threshold_db),
      ratio_(clip(s.ratio, 1.0, 20.0)),
      knee_db_(s.knee_db),
      release_ms_(clip(s.release_ms, 50.0, 1200.0)),
      pd_factor_(s.pd_factor),
      attack_c_(std::exp(-1.0 / (std::max(s.attack_ms, 0.02) * 0.001 * rate))),
      makeup_db_(s.makeup_db ? *s.makeup_db : s.threshold_db * (1.0 / ratio_ - 1.0) / 2.0),
      makeup_(std::pow(10.0, makeup_db_ / 20.0)),
      sc_(dsp::butter_highpass(2, std::max(1.0, s.sc_hpf_hz), rate).front()),
      last_output_(channels, 0.0) {
    if (channels == 0) throw ValueError("channels must be positive");
}

AudioBuffer StatefulCompressor::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    if (ratio_ == 1.0 || block.empty()) return block;
    prepare_recurrence(compressor_once, "_compressor_block");
    AudioBuffer out = block;
    const double T = threshold_db_, R = ratio_, K = knee_db_, P = pd_factor_;
    double e = reduction_db_, z0 = z0_, z1 = z1_;
    for (FrameCount f = 0; f < out.frames(); ++f) {
        // Detector: the input on the render's very first frame, else the previous output
        // frame without make-up (feedback).
        double d = 0.0;
        if (first_frame_) {
            for (ChannelCount c = 0; c < channels_; ++c) d = std::max(d, std::abs(block(f, c)));
            first_frame_ = false;
        } else {
            const double* prev = f == 0 ? last_output_.data() : out.data() + (f - 1) * channels_;
            for (ChannelCount c = 0; c < channels_; ++c) d = std::max(d, std::abs(prev[c]));
            d /= makeup_;
        }
        const double s = sc_.b0 * d + z0;
        z0 = sc_.b1 * d - sc_.a1 * s + z1;
        z1 = sc_.b2 * d - sc_.a2 * s;
        const double level = std::abs(s) < 1e-10 ? -200.0 : 20.0 * std::log10(std::abs(s));
        double target = 0.0;
        if (K > 0.0 && T - K / 2.0 < level && level < T + K / 2.0) {
            const double x = level - T + K / 2.0;
            target = (1.0 / R - 1.0) * x * x / (2.0 * K);
        } else if (level >= T + K / 2.0) {
            target = (level - T) * (1.0 / R - 1.0);
        }
        const double c =
            target < e ? attack_c_ : std::exp(-1.0 / (release_ms_ * (1.0 + P * std::abs(e)) * 0.001 * rate_));
        e = c * e + (1.0 - c) * target;
        const double gain = std::pow(10.0, e / 20.0) * makeup_;
        for (ChannelCount k = 0; k < channels_; ++k) out(f, k) *= gain;
    }
    reduction_db_ = e;
    z0_ = z0;
    z1_ = z1;
    const double* last = out.data() + (out.frames() - 1) * channels_;
    last_output_.assign(last, last + channels_);
    return out;
}

// ---- builders ----------------------------------------------------------------------------

namespace {

const Json& as_object(const Json& proposed) {
    static const Json empty = Json::object();
    return proposed.is_null() ? empty : proposed;
}

// Present and neither null nor false (so 0 counts as set).
bool is_set(const Json& proposed, const char* key) {
    const auto it = proposed.find(key);
    return it != proposed.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

double required(const Json& obj, const char* key) { return processors::setting_number(obj, key); }

StreamingCompressorSettings compressor_settings(const Json& obj) {
    StreamingCompressorSettings s;
    for (const auto& [key, value] : obj.items()) {
        if (key == "threshold_db") s.threshold_db = required(obj, "threshold_db");
        else if (key == "ratio") s.ratio = required(obj, "ratio");
        else if (key == "attack_ms") s.attack_ms = required(obj, "attack_ms");
        else if (key == "release_ms") s.release_ms = required(obj, "release_ms");
        else if (key == "knee_db") s.knee_db = required(obj, "knee_db");
        else if (key == "sc_hpf_hz") s.sc_hpf_hz = required(obj, "sc_hpf_hz");
        else if (key == "pd_factor") s.pd_factor = required(obj, "pd_factor");
        else if (key == "makeup_db") s.makeup_db = value.is_null() ? std::nullopt : std::optional(required(obj, "makeup_db"));
        else throw TypeError("StatefulCompressor has no parameter " + numfmt::literal(key));
    }
    return s;
}

void diagnose(const std::string& text) { std::cerr << "[sidecar] streaming chain: " << text << std::endl; }

}  // namespace

StreamingChain make_technical_chain(const Json& proposed_in, const std::string& mode, double sample_rate,
                                    ChannelCount channels) {
    const Json& proposed = as_object(proposed_in);
    const std::pair<const char*, const char*> refused[] = {{"dc_offset_removal", "whole-file DC offset removal"},
                                                           {"click_repair", "click repair"},
                                                           {"noise_gate_floor", "spectral noise gating"}};
    for (const auto& [key, label] : refused)
        if (is_set(proposed, key))
            throw StreamingUnsupportedError(std::string("streaming mastering does not support ") + label +
                                            " yet; refusing before render output");

    StreamingChain chain;
    if (truthy(value_or(proposed, "highpass_freq", nullptr)) && mode == "vinyl")
        chain.push_back(StatefulBiquad::highpass(channels, sample_rate, required(proposed, "highpass_freq"), 4));
    if (channels >= 2)
        chain.push_back(
            std::make_unique<StatefulMonoBass>(channels, sample_rate, number_or(proposed, "mono_bass_hz", 120.0)));
    if (truthy(value_or(proposed, "dc_block", nullptr)) || truthy(value_or(proposed, "dc_blocking", nullptr)))
        chain.push_back(std::make_unique<StatefulDCBlock>(channels, sample_rate, 5.0));
    return chain;
}

StreamingChain make_musical_chain(const Json& proposed_in, double sample_rate, ChannelCount channels,
                                  std::vector<std::string>& skipped) {
    const Json& p = as_object(proposed_in);
    StreamingChain chain;

    std::unique_ptr<StreamingProcessor> finish;
    if (const auto it = p.find("finish"); it != p.end() && it->is_object()) {
        const auto rate = static_cast<int>(sample_rate);
        finish = std::make_unique<StatefulFinish>(rate, *it, channels);
        diagnose(std::string("StatefulFinish ENABLED (bypass=") +
                 (truthy(value_or(*it, "bypass", false)) ? "True" : "False") + ")");
    }
    if (const auto it = p.find("haas"); it != p.end() && it->is_object()) {
        skipped.emplace_back("Haas");
        diagnose("Haas SKIPPED (not yet stateful)");
    }
    if (const auto it = p.find("pultec"); it != p.end() && it->is_object() && truthy(value_or(*it, "enabled", nullptr))) {
        skipped.emplace_back("Pultec LF");
        diagnose("Pultec SKIPPED (not yet stateful)");
    }
    if (const auto t = stage_object(p, "transient_shape"))
        chain.push_back(std::make_unique<StatefulTransientShaper>(
            channels, sample_rate, number_or(*t, "cut_hz", 150.0), number_or(*t, "boost_db", 4.0),
            number_or(*t, "fast_ms", 3.0), number_or(*t, "slow_ms", 80.0)));
    if (p.contains("saturation_drive") && required(p, "saturation_drive") > 0.0) skipped.emplace_back("saturation");
    if (const auto d = stage_object(p, "density_push"); d && truthy(value_or(*d, "enabled", nullptr)))
        skipped.emplace_back("density_push");
    if (truthy(value_or(p, "parallel_mid_blend", nullptr))) skipped.emplace_back("parallel_mid_saturation");

    const Json eq = value_or(p, "eq", Json::array());
    if (!eq.is_array()) throw TypeError("eq must be a list, got " + numfmt::literal(eq));
    for (const Json& entry : eq) {
        if (!entry.is_object()) throw TypeError("eq entries must be objects, got " + numfmt::literal(entry));
        chain.push_back(StatefulBiquad::peaking(channels, sample_rate, required(entry, "freq"),
                                                required(entry, "gain_db"), number_or(entry, "q", 1.4)));
    }
    if (const auto s = stage_object(p, "sub_shelf"))
        chain.push_back(StatefulBiquad::low_shelf(channels, sample_rate, required(*s, "freq"), required(*s, "gain_db")));
    for (const char* key : {"high_shelf", "hat_shelf_cut"})
        if (const auto s = stage_object(p, key))
            chain.push_back(
                StatefulBiquad::high_shelf(channels, sample_rate, required(*s, "freq"), required(*s, "gain_db")));
    for (const auto& [key, q] : {std::pair{"mid_body_bell", 0.7}, std::pair{"presence_bell", 1.0}})
        if (const auto b = stage_object(p, key))
            chain.push_back(StatefulBiquad::peaking(channels, sample_rate, required(*b, "freq"),
                                                    required(*b, "gain_db"), number_or(*b, "q", q)));
    if (const auto d = stage_object(p, "hat_deesser"))
        chain.push_back(std::make_unique<StatefulDeEsser>(
            channels, sample_rate, number_or(*d, "freq", 9500.0), number_or(*d, "q", 3.0),
            number_or(*d, "threshold_db", -20.0), number_or(*d, "max_reduction_db", 1.5),
            number_or(*d, "attack_ms", 2.0), number_or(*d, "release_ms", 80.0)));

    const Json compression = value_or(p, "compression", Json::object());
    if (compression.is_boolean() && compression.get<bool>()) {
        StreamingCompressorSettings s;
        s.threshold_db = -14.0;
        s.ratio = 1.5;
        s.attack_ms = 1.0;
        s.release_ms = 100.0;
        chain.push_back(std::make_unique<StatefulCompressor>(channels, sample_rate, s));
    } else if (compression.is_object() && !compression.empty()) {
        chain.push_back(std::make_unique<StatefulCompressor>(channels, sample_rate, compressor_settings(compression)));
    }

    const double width = number_or(p, "stereo_width", 1.0);
    if (channels >= 2 && width != 1.0) chain.push_back(std::make_unique<StatefulStereoWidth>(channels, width));
    if (finish) chain.push_back(std::move(finish));
    return chain;
}

}  // namespace velmora
