#pragma once
// The limiter's own detection machinery, shared by its whole-buffer passes, its peak-bound cache
// and its streaming form: the detectors, a worker's interpolation scratch, and the readings of
// runs of frames. Callers outside the limiter use true_peak_detection.hpp.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/processors/true_peak_detection.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::processors::detail {

// How peaks are found between the samples. The standard interpolator (20 x factor + 1 taps,
// the one the engine's true-peak measure uses) loses up to 0.7 dB of content near the Nyquist
// frequency and sees only the points of its grid, so on full-band material the peaks between
// them could read up to half a decibel over the ceiling on other true-peak meters. The
// full-buffer passes therefore interpolate with a longer filter whose pass band reaches 0.47
// of the rate, and take the top of a parabola through each local extreme and its two
// neighbours, capped at the largest overshoot a band-limited signal can have between two
// points of the grid (1 / cos(pi / (2 factor))). Both only read more than the standard
// interpolation at its own points, never less, so what the standard meter reads stays under
// the ceiling too.
//
// `context`: frames of real context on each side of a run, more than the detector's reach
// (plus the one neighbour the refinement reads), so a run interpolated on its own gets exactly
// the values of the whole signal. The standard interpolator reaches 10 frames, the accurate
// filters 32 and 6; the standard detector keeps its short context, since the bounds make
// many runs a block or two long and the context is interpolated with every run.
struct Detector {
    std::size_t factor = 4;
    const std::vector<double>* fir = nullptr;    // the long filter, refined; null: none
    const std::vector<double>* brief = nullptr;  // a short filter's own points; null: none
    double cap = 1.0;                            // refinement cap
    std::size_t context = 16;                    // frames
    double gate = 0.0;                           // fine readings only near standard ones above it
};

// The fine readings read at most 1.8 dB above the largest standard reading within 32 frames
// (clipped full-band noise, the worst case found; sines up to 0.495 of the rate read at most
// 0.16 dB above it). A frame whose standard readings within kGateReach frames stay more than
// kGateDb under the aim therefore reads under it finely too, and its fine reading cannot
// change a gain: the passes skip it. Loud material still reads finely almost everywhere.
inline constexpr double kGateDb = 3.0;
inline constexpr std::size_t kGateReach = 32;

// One worker's buffers for reading runs, kept from run to run.
struct Scratch {
    std::vector<double> column, up, fine, column_peaks, near, fwd, back;

    // `x` interpolated by `factor` into `y`, as dsp::upsample_poly does.
    void upsample(const std::vector<double>& x, std::size_t factor, std::vector<double>& y) {
        const dsp::PolyphaseResampler<double>& r = interpolator(x.size(), factor, nullptr);
        y.resize(r.output_length());
        r.compute(x.data(), 0, y.size(), y.data());
    }

    // The interpolator of `length` inputs by `factor` with `fir` (null: the standard filter).
    // They are kept by length and filter: a long run and its short tail alternate, each read
    // with up to three filters, and each is made once.
    const dsp::PolyphaseResampler<double>& interpolator(std::size_t length, std::size_t factor,
                                                        const std::vector<double>* fir) {
        for (auto& i : interpolators)
            if (i.resampler && i.length == length && i.factor == factor && i.fir == fir) return *i.resampler;
        Interpolator& slot = interpolators[next_slot];
        next_slot = (next_slot + 1) % interpolators.size();
        slot.resampler.emplace(length, factor, 1, fir);
        slot.length = length;
        slot.factor = factor;
        slot.fir = fir;
        return *slot.resampler;
    }

private:
    struct Interpolator {
        std::optional<dsp::PolyphaseResampler<double>> resampler;
        std::size_t length = 0, factor = 0;
        const std::vector<double>* fir = nullptr;
    };
    std::array<Interpolator, 6> interpolators;
    std::size_t next_slot = 0;
};

// Frames the accurate filter reads on each side of a point.
inline constexpr std::size_t kAccurateReach = 32;
inline constexpr std::size_t kStandardContext = 16;
inline constexpr std::size_t kAccurateContext = kFineContext;
// Longest run interpolated in one piece, frames.
inline constexpr std::size_t kStretch = 16384;

// What the accurate detector still reads differently from other meters on full-band
// material (content between 0.47 of the rate and the Nyquist frequency, which each meter's
// own filter treats in its own way): up to 0.05 dB. The passes aim this much under the
// ceiling so that those meters read the master at or below it.
inline constexpr double kDetectorMarginDb = 0.07;

// Frames the standard interpolator (20 x factor + 1 taps) reads on each side of a point.
inline constexpr std::size_t kStandardReach = 10;
// Frames the short filter (12 x factor + 1 taps) reads on each side of a point.
inline constexpr std::size_t kBriefReach = 6;
/// Frames of the signal a detected frame depends on, on each side: the farthest a filter reads
/// and the one neighbouring point the refinement reads.
inline constexpr std::size_t kDetectorReach = std::max({kStandardReach, kAccurateReach, kBriefReach}) + 1;
/// The same with the gate: a frame's fine readings are taken when a standard reading within
/// kGateReach frames is near the aim.
inline constexpr std::size_t kGatedReach = std::max(kDetectorReach, kGateReach + kStandardReach);

Detector standard_detector(std::size_t factor);
/// The accurate detector for `factor` (the standard one below 2); its filters are made once
/// per factor and kept for the engine's lifetime.
Detector accurate_detector(std::size_t factor);

// Window maxima W[k] = max E[k - L .. min(m - 1, k + L)] for k in [k0, k1), k0 >= L, into
// out[0 .. k1 - k0), with E[j] = max(peaks[j - 1], peaks[j]) (E[0] = peaks[0]). Block-wise
// running maxima from both ends (blocks as long as the window): a window meets at most two
// blocks, the end of one and the start of the next. Peaks are absolute values, never NaN nor
// negative, so a maximum is the same whatever the order it is taken in, and the zeros that
// stand in for frames past the end change none.
void window_maxima(const std::vector<double>& peaks, long L, long k0, long k1, std::vector<double>& out,
                   std::vector<double>& fwd, std::vector<double>& back);

/// Per frame k in [a, b), peaks[k - a] = the largest detected peak of frame k across the
/// channels (see oversampled_frame_peaks); `raw`, when given, the largest |interpolated
/// sample| of the frame without refinement. With a gate, the fine readings are taken only of
/// frames whose standard reading comes near it within the gate's reach, where they can
/// matter; elsewhere the standard reading stands. The rest is scratch.
/// `standard`, when given, takes the largest |point| of the standard interpolation over the run's
/// frames (the larger of it and what it held).
template <typename T>
void exact_peaks(const T* x, std::size_t frames, ChannelCount channels, const Detector& d, std::size_t a, std::size_t b,
                 Scratch& sc, double* peaks, double* raw, double* standard = nullptr);

/// exact_peaks of every run [first, second) of frames into peaks[first - base ...] (and raw
/// likewise when given). Runs are independent, so they are shared out over the worker pool;
/// the result does not depend on how.
/// `standard`, when given, takes the largest |point| of the standard interpolation over every run.
template <typename T>
void exact_peaks_of_runs(const T* x, std::size_t frames, ChannelCount channels, const Detector& d,
                         const std::vector<std::pair<std::size_t, std::size_t>>& runs, std::size_t base, double* peaks,
                         double* raw = nullptr, double* standard = nullptr);

}  // namespace velmora::processors::detail
