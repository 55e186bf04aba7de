#pragma once
// The render's own stages, adapters that let its passes run on the streaming pipeline: the
// gain automation at file positions, one gain, the master's limiter, a finite check with a
// meter, and the probe that reads the limited loudness at several gains at once.

#include "velmora/analysis/loudness.hpp"
#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/processors/stateful_limiter.hpp"
#include "velmora/streaming/automation.hpp"
#include "velmora/streaming/processors.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::rendering {

/// The master's limiter: it detects as the full-buffer route's last limiter does, so that the
/// written file reads at or under the ceiling on independent meters too. `ceiling` linear.
processors::StatefulTruePeakLimiter master_limiter(double ceiling, int rate);

/// The gain automation at absolute file positions (cuts and boosts of at most 2 dB).
class AutomationGain {
public:
    /// `automation` validated against the file `info` describes; none: no change.
    AutomationGain(std::optional<AutomationSpec> automation, const AudioInfo& info);
    /// Scales `block`, whose first frame is frame `cursor` of the file.
    void apply(AudioBuffer& block, std::int64_t cursor);

private:
    std::optional<AutomationSpec> automation_;
    double rate_, duration_;
    std::vector<double> positions_, db_;      ///< storage kept between blocks
    double last_db_ = 0.0, last_gain_ = 1.0;  ///< db_to_linear(0) is 1
};

/// The automation as a stage after the chain: each block at its file position, the cursor
/// moving on by the block's length (the chain keeps lengths, so this is the source's position).
class AutomationStage : public StreamingProcessor {
public:
    AutomationStage(AutomationGain& gain, std::int64_t cursor) : gain_(gain), cursor_(cursor) {}
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "Automation"; }

private:
    AutomationGain& gain_;
    std::int64_t cursor_;
};

/// The finite check and a meter as a stage: blocks pass unchanged. Throws
/// processors::FloatingPointError "streaming render produced non-finite samples".
class MeterStage : public StreamingProcessor {
public:
    explicit MeterStage(StreamingMeter& meter) : meter_(meter) {}
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "Meter"; }

private:
    StreamingMeter& meter_;
};

/// One gain (linear) as a stage.
class GainStage : public StreamingProcessor {
public:
    explicit GainStage(double gain) : gain_(gain) {}
    void process_inplace(AudioBuffer& block) override;
    const char* name() const noexcept override { return "Gain"; }

private:
    double gain_;
};

/// The master's lookahead limiter as a stage: it holds frames back and gives them up at its flush.
class LimiterStage : public StreamingProcessor {
public:
    LimiterStage(double ceiling, int rate) : limiter_(master_limiter(ceiling, rate)) {}
    AudioBuffer process(const AudioBuffer& block) override { return limiter_.process(block); }
    /// The block becomes what the limiter gives up now (possibly fewer frames); the two
    /// buffers trade storage, so nothing is allocated once both are large enough.
    void process_inplace(AudioBuffer& block) override;
    AudioBuffer flush() override { return limiter_.flush(); }
    const char* name() const noexcept override { return "Limiter"; }

private:
    processors::StatefulTruePeakLimiter limiter_;
    AudioBuffer out_;
};

/// The master's limiter at several input gains and a loudness meter after each, as one stage:
/// the limiter's detection scales with its input, so it runs once for every gain. Each gain's
/// output goes to its meter in short pieces: a whole block's copy for each of eight gains, and
/// the meters' scratch for it, would double the render's memory. Blocks pass unchanged.
class ProbeStage : public StreamingProcessor {
public:
    /// `keep` List keeps each gain's gating blocks (blocks()); the default keeps a histogram.
    ProbeStage(const std::vector<double>& gains_db, double ceiling, int rate, ChannelCount channels,
               loudness::BlockAccumulator::Keep keep = loudness::BlockAccumulator::Keep::Histogram);
    void process_inplace(AudioBuffer& block) override;
    AudioBuffer flush() override;
    const char* name() const noexcept override { return "Probe"; }

    /// The integrated loudness after each gain's limiter, LUFS, in the order of the gains.
    std::vector<double> lufs() const;
    /// Each gain's gating blocks, LUFS (kept with Keep::List only).
    std::vector<std::vector<double>> blocks() const;

private:
    // The meters give the same values whatever the pieces they are fed.
    static constexpr std::size_t kPieceFrames = 4096;

    processors::StatefulTruePeakLimiter limiter_;
    std::vector<double> scales_;
    std::vector<loudness::BlockAccumulator> meters_;
    processors::StatefulTruePeakLimiter::ScaledSink measure_ = [this](std::size_t k, const AudioBuffer& piece) {
        meters_[k].add(piece.data(), piece.frames());
    };
};

}  // namespace velmora::rendering
