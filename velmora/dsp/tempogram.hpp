#pragma once
// Tempograms, tempo estimation and the predominant local pulse of an onset envelope.
//
// Autocorrelation tempogram: for every frame, the envelope around it (win_length frames,
// centred, the envelope's ends ramped linearly to zero outside it) times a periodic Hann
// window, autocorrelated over lags 0..win_length-1, each column scaled to a maximum of 1
// (an all-zero column stays zero). Lag l frames is a tempo of 60*sr/(hop*l) BPM.

#include "velmora/dsp/stft.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace velmora::dsp {

inline constexpr std::size_t kTempogramWinLength = 384;

/// Calls visit(frame, column) for every frame of the autocorrelation tempogram of env, in
/// order; column holds win_length values (lag 0 first) and is valid during the call only.
/// win_length >= 1. An empty env visits nothing.
void for_each_tempogram_column(const std::vector<double>& env, std::size_t win_length,
                               const std::function<void(std::size_t, const double*)>& visit);

/// The same columns handed out as the worker pool computes them: visit runs on several threads
/// at once, in no set order, once per frame, and must write only what belongs to its frame.
void for_each_tempogram_column_concurrently(const std::vector<double>& env, std::size_t win_length,
                                            const std::function<void(std::size_t, const double*)>& visit);

/// The whole autocorrelation tempogram: rows are lags 0..win_length-1, one column per frame.
Spectrogram autocorrelation_tempogram(const std::vector<double>& env, std::size_t win_length = kTempogramWinLength);

/// Tempo estimation settings: a log-normal prior around start_bpm with std_bpm octaves, an
/// autocorrelation window of ac_size seconds, and nothing at or above max_tempo.
struct TempoPrior {
    double start_bpm = 120.0;
    double std_bpm = 1.0;
    double ac_size_s = 8.0;
    double max_tempo = 320.0;
};

/// Global tempo of an onset envelope at frame rate sr/hop, in BPM: the lag that maximises
/// log(1 + 1e6 * mean tempogram) + log prior, moved to a higher neighbouring lag when it sits on
/// the shoulder of a tempogram peak, and refined to a fraction of a frame by a parabola through
/// the peak and its neighbours.
/// 0.0 when env is empty or no lag is admissible. sr > 0, hop >= 1.
double estimate_tempo(const std::vector<double>& env, double sr, std::size_t hop, const TempoPrior& prior = {});

/// The same estimate for every frame of the tempogram (no averaging over frames): one tempo
/// per envelope frame.
std::vector<double> estimate_tempo_per_frame(const std::vector<double>& env, double sr, std::size_t hop,
                                             const TempoPrior& prior = {});

/// Predominant local pulse of an onset envelope: a Fourier tempogram (Hann STFT of the envelope,
/// win_length frames, hop 1, centred) limited to tempo_min..tempo_max BPM, keeping in each frame
/// only its strongest tempo with unit magnitude, resynthesised by overlap-add, negative half
/// cut and scaled to a maximum of 1. Same length as env; all zero when env has no pulse.
std::vector<double> plp_from_envelope(const std::vector<double>& env, double sr, std::size_t hop,
                                      std::size_t win_length = kTempogramWinLength, double tempo_min = 30.0,
                                      double tempo_max = 300.0);

/// Predominant local pulse of a mono signal: plp_from_envelope of its median-aggregated onset
/// strength at hop 512 (one value per hop frame).
std::vector<double> plp(const std::vector<float>& y, double sr, std::size_t hop = 512);

}  // namespace velmora::dsp
