/*
 * Puts gain, limiting and metering behind one block interface, each stage working on the block in
 * place. The automation's cursor, the limiters and the meters carry state from block to block, so
 * blocks must arrive in file order. The limiter stage may return fewer frames than it was given,
 * while the probe only listens; both need their flush to account for the last frames. The
 * automation and meter stages hold references, so what they refer to must outlive them.
 */
#include "velmora/streaming/render_stages.hpp"

#include "velmora/dsp/levels.hpp"
#include "velmora/processors/finish.hpp"

#include <cmath>
#include <utility>

namespace velmora::rendering {

processors::StatefulTruePeakLimiter master_limiter(double ceiling, int rate) {
    // LimiterStage and ProbeStage both build their limiter here, so a gain is probed through the
    // same settings that the master is written with.
    return processors::StatefulTruePeakLimiter(ceiling, rate, 50.0, 4, true);
}

AutomationGain::AutomationGain(std::optional<AutomationSpec> automation, const AudioInfo& info)
    : automation_(std::move(automation)),
      rate_(info.sample_rate),
      duration_(static_cast<double>(info.frames) / static_cast<double>(info.sample_rate)) {}

void AutomationGain::apply(AudioBuffer& block, std::int64_t cursor) {
    if (!automation_ || block.empty()) return;
    // Positions are absolute: with the cursor at 48000, the block's third frame is 48002.
    positions_.resize(block.frames());
    for (FrameCount k = 0; k < positions_.size(); ++k)
        positions_[k] = static_cast<double>(cursor + static_cast<std::int64_t>(k));
    std::vector<double>& db = db_;
    gain_at_frames(*automation_, positions_, rate_, duration_, db);
    for (FrameCount k = 0; k < block.frames(); ++k) {
        // Between ramps the level holds: its conversion is reused, the same value.
        if (db[k] != last_db_) {
            last_db_ = db[k];
            last_gain_ = db_to_linear(last_db_);
        }
        for (ChannelCount c = 0; c < block.channels(); ++c) block(k, c) *= last_gain_;
    }
}

void AutomationStage::process_inplace(AudioBuffer& block) {
    gain_.apply(block, cursor_);
    cursor_ += static_cast<std::int64_t>(block.frames());
}

void MeterStage::process_inplace(AudioBuffer& block) {
    // The entire block is checked before the meter sees it, so a bad sample never enters the
    // running measurements.
    for (double v : block.samples())
        if (!std::isfinite(v)) throw processors::FloatingPointError("streaming render produced non-finite samples");
    if (!block.empty()) meter_.update(block);
}

void GainStage::process_inplace(AudioBuffer& block) {
    if (gain_ != 1.0)
        for (double& s : block.samples()) s *= gain_;
}

void LimiterStage::process_inplace(AudioBuffer& block) {
    limiter_.process(block, out_);
    std::swap(block, out_);
}

ProbeStage::ProbeStage(const std::vector<double>& gains_db, double ceiling, int rate, ChannelCount channels,
                       loudness::BlockAccumulator::Keep keep)
    : limiter_(master_limiter(ceiling, rate)),
      meters_(gains_db.size(), loudness::BlockAccumulator(static_cast<double>(rate), channels, false, keep)) {
    // Scales and meters share the order of the gains: index k in the sink picks both. The sink
    // captures `this`, so the stage must stay where it was built.
    for (double g : gains_db) scales_.push_back(db_to_linear(g));
}

void ProbeStage::process_inplace(AudioBuffer& block) {
    limiter_.process_scaled(block, scales_, kPieceFrames, measure_);
}

AudioBuffer ProbeStage::flush() {
    // The frames held back reach the meters only here, so read lufs() and blocks() after the
    // flush. The returned buffer is empty because process_inplace already let every frame through.
    limiter_.flush_scaled(scales_, kPieceFrames, measure_);
    return AudioBuffer();
}

std::vector<double> ProbeStage::lufs() const {
    std::vector<double> out;
    for (const auto& m : meters_) out.push_back(m.integrated_lufs());
    return out;
}

std::vector<std::vector<double>> ProbeStage::blocks() const {
    std::vector<std::vector<double>> out;
    for (const auto& m : meters_) out.push_back(m.block_loudness());
    return out;
}

}  // namespace velmora::rendering
