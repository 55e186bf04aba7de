#pragma once
// The de-esser's gain computer, one for the whole-buffer and the streaming route: the target
// reduction is half the detector's overshoot above the threshold, at most the largest
// reduction, and the reduction follows it with attack/release ballistics. The routes step it
// at their own rates (the whole-buffer route once per block of detector peaks, the streaming
// route once per frame), so each brings the coefficients for its step.

#include <algorithm>
#include <cmath>

namespace velmora::processors {

class DeEsserGain {
public:
    /// `threshold` a linear amplitude (raised to at least 1e-12); `max_reduction_db` dB;
    /// `attack_coeff` and `release_coeff` the one-pole coefficients of one step, in [0, 1).
    /// The reduction starts at 0 dB.
    DeEsserGain(double threshold, double max_reduction_db, double attack_coeff, double release_coeff)
        : threshold_(std::max(threshold, 1e-12)),
          max_reduction_db_(max_reduction_db),
          attack_(attack_coeff),
          release_(release_coeff) {}

    /// The reduction, dB (0 or more), once it has followed the detector magnitude `level`
    /// (> 0) for one step.
    double step(double level) {
        const double over = std::max(0.0, 20.0 * std::log10(level / threshold_));
        const double target = std::min(max_reduction_db_, 0.5 * over);
        const double coeff = target > reduction_ ? attack_ : release_;
        reduction_ = coeff * reduction_ + (1.0 - coeff) * target;
        return reduction_;
    }

private:
    double threshold_, max_reduction_db_, attack_, release_;
    double reduction_ = 0.0;
};

/// The linear gain of a reduction of `db` dB.
inline double reduction_gain(double db) { return std::pow(10.0, -db / 20.0); }

}  // namespace velmora::processors
