#pragma once
// Dynamic-programming beat tracker on an onset envelope.
//
// The envelope (scaled by its standard deviation) is smoothed with a Gaussian of one beat
// period; each frame's cumulative score is its local score plus the best predecessor between
// half and two periods back, penalised by tightness * log(interval / period)^2. The last beat
// is the last strong local maximum of the cumulative score; beats follow the back-links; weak
// beats at either end are trimmed.

#include "velmora/dsp/tempogram.hpp"

#include <cstddef>
#include <vector>

namespace velmora::dsp {

struct BeatTrack {
    double bpm = 0.0;                // global tempo the tracker followed (0 when none)
    std::vector<std::size_t> beats;  // ascending envelope frame indices
};

/// Tempo by estimate_tempo (prior around start_bpm), then beats at that tempo.
/// An envelope without any non-zero value gives {0, {}}. sr > 0, hop >= 1, tightness > 0.
BeatTrack beat_track(const std::vector<double>& env, double sr, std::size_t hop, double start_bpm = 120.0,
                     double tightness = 100.0, bool trim = true);

/// Beats of env at a given tempo (bpm > 0, finite), as beat_track does after its estimate.
std::vector<std::size_t> track_beats_at(const std::vector<double>& env, double bpm, double sr, std::size_t hop,
                                        double tightness = 100.0, bool trim = true);

}  // namespace velmora::dsp
