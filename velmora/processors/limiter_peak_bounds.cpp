/*
 * Defines the special members where State is complete, as unique_ptr's deleter requires, and
 * passes whole-buffer gains on to the bounds.
 */
#include "velmora/processors/limiter_peak_bounds.hpp"

#include <memory>

namespace velmora::processors {

LimiterPeakBounds::LimiterPeakBounds() : state_(std::make_unique<State>()) {}
LimiterPeakBounds::~LimiterPeakBounds() = default;
LimiterPeakBounds::LimiterPeakBounds(LimiterPeakBounds&&) noexcept = default;
LimiterPeakBounds& LimiterPeakBounds::operator=(LimiterPeakBounds&&) noexcept = default;

void LimiterPeakBounds::scaled(double gain) {
    // Gains multiply up until the next begin_pass applies them: 0.5 twice gives 0.25.
    if (state_->bounds) state_->bounds->scale(gain);
}

}  // namespace velmora::processors
