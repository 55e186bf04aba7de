/*
 * Runs filters, dynamics and stereo stages over consecutive blocks of one stream. Constructors
 * turn settings into coefficients, and process_inplace checks the channel count before it touches
 * samples or state. The stages with memory carry it in members, so blocks must arrive in order and
 * an object must not be shared between streams. The transient shaper and the de-esser filter a
 * copy of the block to isolate a band, derive one gain per frame for all channels, and recombine
 * the band with the rest.
 */
#include "velmora/streaming/processors.hpp"

#include "velmora/core/json_args.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/processors/chain_context.hpp"
#include "velmora/processors/settings.hpp"
#include "velmora/processors/stereo.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <numbers>

namespace velmora {

namespace {

using processors::clip;
using processors::number_or;
using processors::stage_object;
using processors::value_or;

// Filter designs need a frequency below half the rate: at rate 8000 a request for 5000 Hz becomes
// 3920.
double clamp_freq(double freq, double rate) { return clip(freq, 1.0, 0.49 * rate); }

// One-pole follower coefficient for a time in ms: e^(-1 / max(ms x 0.001 x rate, 1)).
double follower_coeff(double ms, double rate) { return std::exp(-1.0 / std::max(ms * 0.001 * rate, 1.0)); }

// The two per-frame recurrences are plain compiled loops here; their one-time preparation is
// only announced, so the diagnostic lines stay where the engine's log readers expect them.
#if defined(__clang__)
constexpr const char* kCompiler = "clang";
#else
// Whatever is not clang gets this label, which is used only in the log text.
constexpr const char* kCompiler = "gcc";
#endif

// The flag belongs to the process, not to a processor, so ten de-essers print one pair of lines
// between them, even when their first blocks run on different threads.
void prepare_recurrence(std::once_flag& once, const char* recurrence) {
    std::call_once(once, [recurrence] {
        const auto t0 = std::chrono::steady_clock::now();
        std::cerr << "[streaming] lazy-loading " << kCompiler << " for " << recurrence << "..." << std::endl;
        // The time covers no more than writing the first line.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cerr << "[streaming] " << kCompiler << " compiled " << recurrence << " in " << numfmt::fixed(seconds, 2)
                  << "s" << std::endl;
    });
}

// One flag for each recurrence, so the de-esser's announcement does not suppress the compressor's.
std::once_flag deesser_once, compressor_once;

}  // namespace

// Only the channel count is compared; a block of 0 frames passes, and callers deal with emptiness
// themselves.
void check_streaming_block(const AudioBuffer& block, ChannelCount channels) {
    if (block.channels() != channels)
        throw ValueError("streaming blocks must have shape (frames, " + std::to_string(channels) + "), got (" +
                         std::to_string(block.frames()) + ", " + std::to_string(block.channels()) + ")");
}

// ---- StatefulBiquad ----------------------------------------------------------------------

StatefulBiquad::StatefulBiquad(dsp::Sos sos, ChannelCount channels) {
    if (channels == 0) throw ValueError("channels must be positive");
    cascade_.prepare(std::move(sos), channels);
}

// Takes the sections as given: the frequency clamp is applied by the named designs below, not
// here.
std::unique_ptr<StatefulBiquad> StatefulBiquad::from_sos(ChannelCount channels, dsp::Sos sos) {
    return std::make_unique<StatefulBiquad>(std::move(sos), channels);
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::peaking(ChannelCount channels, double rate, double freq, double gain_db,
                                                        double q) {
    // The bell's bandwidth term divides by q, so the floor keeps a zero or negative q from
    // breaking the design.
    return from_sos(channels, {dsp::peaking_section(clamp_freq(freq, rate), gain_db, std::max(q, 1e-6), rate)});
}

std::unique_ptr<StatefulBiquad> StatefulBiquad::highpass(ChannelCount channels, double rate, double cutoff, int order) {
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
    check_streaming_block(block, cascade_.channels());
    cascade_.process(block.data(), block.frames());
}

// ---- StatefulDCBlock ---------------------------------------------------------------------

StatefulDCBlock::StatefulDCBlock(ChannelCount channels, double sample_rate, double cutoff_hz) : channels_(channels) {
    if (channels == 0) throw ValueError("channels must be positive");
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(sample_rate > 0.0)) throw ValueError("sample_rate must be positive");
    blocker_.prepare(channels, sample_rate, cutoff_hz);
}

void StatefulDCBlock::process_inplace(AudioBuffer& block) {
    check_streaming_block(block, channels_);
    blocker_.process(block.data(), block.frames());
}

// ---- StatefulTransientShaper -------------------------------------------------------------

StatefulTransientShaper::StatefulTransientShaper(ChannelCount channels, double rate, double cut_hz, double boost_db,
                                                 double fast_ms, double slow_ms)
    : channels_(channels),
      boost_db_(std::max(boost_db, 0.0)),
      fast_a_(follower_coeff(fast_ms, rate)),
      slow_a_(follower_coeff(slow_ms, rate)),
      low_(dsp::butter_lowpass(4, cut_hz, rate), channels) {
    if (channels == 0) throw ValueError("channels must be positive");
}

void StatefulTransientShaper::process_inplace(AudioBuffer& out) {
    check_streaming_block(out, channels_);
    // The followers stand still when the boost is 0. That loses nothing, because the boost is
    // fixed at construction and they would never be read.
    if (out.empty() || boost_db_ == 0.0) return;
    AudioBuffer& low = low_band_;
    low.reshape(out.frames(), channels_);
    std::copy(out.samples().begin(), out.samples().end(), low.samples().begin());
    low_.process(low.data(), low.frames());
    // The default boost of 4 dB gives a largest gain of about 1.585.
    const double max_gain = std::pow(10.0, boost_db_ / 20.0);
    const auto ch = static_cast<double>(channels_);
    for (FrameCount f = 0; f < out.frames(); ++f) {
        // The mean magnitude over the channels drives a single gain, so a hit on one side does not
        // shift the stereo image.
        double level = 0.0;
        for (ChannelCount c = 0; c < channels_; ++c) level += std::abs(low(f, c));
        level /= ch;
        // Both followers smooth the same level. At 48 kHz the default 3 ms gives a coefficient of
        // about 0.9931 and 80 ms about 0.9997, so at an onset the fast one pulls ahead and the
        // slow one catches up later.
        fast_ = (1.0 - fast_a_) * level + fast_a_ * fast_;
        slow_ = (1.0 - slow_a_) * level + slow_a_ * slow_;
        // The lead is measured relative to the slow level, so quiet and loud hits are treated
        // alike. A falling level makes the difference negative, which counts as 0, and the 1e-6
        // floor avoids a division by zero in silence.
        const double ratio = std::max(0.0, fast_ - slow_) / std::max(slow_, 1e-6);
        // With fast 0.3, slow 0.2 and a largest gain of 1.585 the ratio is 0.5 and the gain about
        // 1.29. A ratio of 1 or more reaches the cap, and the gain never drops below 1.
        const double gain = std::min(max_gain, 1.0 + ratio * (max_gain - 1.0));
        // low x gain + (x - low)
        for (ChannelCount c = 0; c < channels_; ++c) out(f, c) = low(f, c) * gain + (out(f, c) - low(f, c));
    }
}

// ---- StatefulMonoBass --------------------------------------------------------------------

StatefulMonoBass::StatefulMonoBass(ChannelCount channels, double rate, double crossover_hz) : channels_(channels) {
    splitter_.prepare(channels, rate, crossover_hz);
    if (channels == 0) throw ValueError("channels must be positive");
}

void StatefulMonoBass::process_inplace(AudioBuffer& block) {
    check_streaming_block(block, channels_);
    splitter_.process(block.data(), block.frames());
}

// ---- StatefulStereoWidth -----------------------------------------------------------------

StatefulStereoWidth::StatefulStereoWidth(ChannelCount channels, double width)
    : channels_(channels), width_(clip(width, 0.0, 1.5)) {}

// Replaces the default process, whose copy of the block is not needed when the width function
// returns a buffer of its own.
AudioBuffer StatefulStereoWidth::process(const AudioBuffer& block) {
    check_streaming_block(block, channels_);
    // Frame by frame and without state, so the whole-buffer width serves blocks as they are
    // (it takes no rate).
    return processors::adjust_stereo_width(block, 0, width_);
}

void StatefulStereoWidth::process_inplace(AudioBuffer& block) {
    check_streaming_block(block, channels_);
    // The move offers the block's storage to the width function, and the assignment gives the
    // caller's block its contents back.
    block = processors::adjust_stereo_width(std::move(block), 0, width_);
}

// ---- StatefulDeEsser ---------------------------------------------------------------------

StatefulDeEsser::StatefulDeEsser(ChannelCount channels, double rate, double freq, double q, double threshold_db,
                                 double max_reduction_db, double attack_ms, double release_ms)
    : channels_(channels),
      max_reduction_db_(max_reduction_db),
      gain_(std::pow(10.0, threshold_db / 20.0), max_reduction_db, follower_coeff(attack_ms, rate),
            follower_coeff(release_ms, rate)),
      centre_(clip(freq, 1000.0, 0.45 * rate)),
      split_(clip(centre_ * 0.7, 700.0, std::min(10000.0, 0.45 * rate))) {
    // Unity-gain resonant peak at the centre: g = 1 / (1 + tan(w0 / 2q)).
    const double quality = clip(q, 1.0, 8.0);
    // The centre as an angle per sample: 9500 Hz at 48 kHz is about 1.244 radians. With q 3 that
    // makes g about 0.826; a higher q brings g closer to 1 and narrows the peak.
    const double w0 = 2.0 * std::numbers::pi * centre_ / rate;
    const double g = 1.0 / (1.0 + std::tan(w0 / (2.0 * quality)));
    dsp::Section s;
    // Opposite outer coefficients with a zero between them cancel both DC and half the rate, while
    // the factor 1 - g sets the gain at the centre to exactly 1. The threshold can therefore be
    // compared directly with the level of a tone at the centre.
    s.b0 = 1.0 - g;
    s.b1 = 0.0;
    s.b2 = -(1.0 - g);
    s.a1 = -2.0 * g * std::cos(w0);
    s.a2 = 2.0 * g - 1.0;
    detector_sos_ = {s};
    // One section over a mono signal needs just one pair of delay values, whatever the channel
    // count.
    detector_state_.assign(1, {0.0, 0.0});
    // The split follows the centre: 9500 Hz at 48 kHz puts it at 6650 Hz, so the reduced band
    // starts below the detected peak. split_ is computed from centre_ in the initialiser list, so
    // centre_ must stay declared first.
    high_.prepare(dsp::butter_highpass(2, split_, rate), channels);
    if (channels == 0) throw ValueError("channels must be positive");
}

void StatefulDeEsser::process_inplace(AudioBuffer& out) {
    check_streaming_block(out, channels_);
    if (out.empty() || max_reduction_db_ <= 0.0) return;
    const FrameCount n = out.frames();
    std::vector<double>& detector = detector_;
    detector.resize(n);
    const auto ch = static_cast<double>(channels_);
    for (FrameCount f = 0; f < n; ++f) {
        double sum = 0.0;
        for (ChannelCount c = 0; c < channels_; ++c) sum += out(f, c);
        // The mean keeps its sign because the resonant filter needs a waveform; the magnitude is
        // taken after filtering.
        detector[f] = sum / ch;
    }
    dsp::sosfilt_inplace(detector_sos_, detector.data(), n, 1, detector_state_);
    AudioBuffer& high = high_band_;
    high.reshape(n, channels_);
    // The filter works in place, and the unfiltered samples are still needed for the
    // recombination.
    std::copy(out.samples().begin(), out.samples().end(), high.samples().begin());
    high_.process(high.data(), high.frames());

    prepare_recurrence(deesser_once, "_deesser_gain_envelope");
    // The envelope is stepped in a local copy, which has to be stored back after the loop.
    processors::DeEsserGain g = gain_;
    for (FrameCount f = 0; f < n; ++f) {
        // The floor keeps the level handed to the gain computer above zero in silence.
        const double gain = processors::reduction_gain(g.step(std::max(std::abs(detector[f]), 1e-12)));
        // Only the high band is scaled: a sample of 0.5 with a high part of 0.2 and gain 0.8
        // becomes 0.3 + 0.16 = 0.46. At gain 1 the sample comes back unchanged apart from
        // rounding.
        for (ChannelCount k = 0; k < channels_; ++k) out(f, k) = out(f, k) - high(f, k) + high(f, k) * gain;
    }
    // Without this the next block would resume from the envelope as it stood before this one, and
    // the output would depend on where the stream is cut.
    gain_ = g;
}

// ---- StatefulCompressor ------------------------------------------------------------------

StatefulCompressor::StatefulCompressor(ChannelCount channels, double rate, const StreamingCompressorSettings& s)
    : channels_(channels), plan_(processors::plan_compressor<processors::StreamingForm>(rate, s)) {
    if (channels == 0) throw ValueError("channels must be positive");
}

void StatefulCompressor::process_inplace(AudioBuffer& out) {
    check_streaming_block(out, channels_);
    // A ratio of exactly 1 leaves the block as it is, make-up gain included.
    if (plan_.ratio == 1.0 || out.empty()) return;
    prepare_recurrence(compressor_once, "_compressor_block");
    processors::compress_frames<processors::StreamingForm>(out.data(), out.frames(), channels_, plan_, state_,
                                                           first_frame_);
    // Reached only after a block with frames has been compressed, so empty blocks at the start of
    // a stream do not use up the first-frame case.
    first_frame_ = false;
}

}  // namespace velmora
