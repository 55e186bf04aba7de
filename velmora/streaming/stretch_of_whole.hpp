#pragma once
// Where a window of a long mix stands against the whole mix, for a preview that plays what the
// render of the whole makes of that stretch: the render pushes the whole mix to its target by
// one gain, so a quiet stretch stays quieter than the target and a loud one louder.

#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/streaming/automation.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace velmora {

/// A window of a file against the whole file, as the source stands with its automation.
struct StretchOfWhole {
    std::vector<double> block_lufs;  ///< the whole's gating blocks (400 ms every 100 ms), LUFS
    double window_lufs = 0.0;        ///< the window's integrated loudness, LUFS
    double crest_offset_db = 0.0;    ///< the whole's crest less the window's, dB
};

/// The window [start_frame, start_frame + frames) of `path` against the whole file that
/// `whole` measured (`measure`'s result for the file), both with `automation` applied:
/// - the loudness: `whole`'s series of gating blocks, each moved by the automation's gain at
///   its middle, and the window's integrated loudness gated from those inside it;
/// - the crest offset: the whole's crest (its sample peak over its RMS, the peak read from the
///   envelope and both moved by the automation) less the window's, read from the samples.
/// None when the series holds no reading inside the window (a window under 400 ms, or a whole
/// measured without its series). Throws ValueError "the measurements are not of this file"
/// when `whole` names another file, another rate or only part of it.
std::optional<StretchOfWhole> stretch_of_whole(const std::filesystem::path& path, const StreamingMeasurements& whole,
                                               const std::optional<AutomationSpec>& automation,
                                               std::int64_t start_frame, std::int64_t frames);

/// What a limiter takes from a gating block by the block's level before it (LUFS), learnt
/// from the window limited at several gains: the mean of what it took from the blocks within
/// 0.5 dB of a level, interpolated between levels, nothing below the quietest level learnt and
/// every further dB past the loudest.
class LimitingByLevel {
public:
    /// One block: `before` its loudness into the limiter, `after` out of it (LUFS).
    void add(double before, double after);
    /// What the limiter takes from a block of `before` LUFS, LU.
    double taken(double before) const;

private:
    static constexpr double kBinDb = 0.5;
    std::map<long, std::pair<double, int>> bins_;  ///< bin -> (sum taken, count)
    // (level, mean taken) by level, drawn from the bins when first asked after an add.
    mutable std::vector<std::pair<double, double>> curve_;
    mutable bool settled_ = true;
    void settle() const;
};

/// The integrated loudness (LUFS) of the whole file's render at `gain_db` before its limiter,
/// modelled from the whole's blocks: each made by the chain as the window was (moved by
/// `change`, the chain's change of the window's loudness, LU), then limited as `limiting`
/// learnt from the window.
double whole_render_loudness(const StretchOfWhole& stretch, double change, double gain_db,
                             const LimitingByLevel& limiting);

}  // namespace velmora
