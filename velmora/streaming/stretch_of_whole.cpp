/*
 * Compares a window with its whole file in loudness and crest, then estimates how loud the whole
 * would come out of a limiter observed only on the window. stretch_of_whole shifts the stored
 * block loudness by the automation and gates it again, and decodes just the window's samples.
 * LimitingByLevel gathers before and after pairs into half-dB bins and draws a curve from them at
 * the first lookup. whole_render_loudness sends each of the whole's blocks through that curve and
 * gates the result.
 */
#include "velmora/streaming/stretch_of_whole.hpp"

#include "velmora/analysis/loudness.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {

std::optional<StretchOfWhole> stretch_of_whole(const std::filesystem::path& path, const StreamingMeasurements& whole,
                                               const std::optional<AutomationSpec>& automation,
                                               std::int64_t start_frame, std::int64_t frames) {
    const AudioInfo info = read_audio_info(path);
    // The series and envelope times are used below as times from the file's start, so a record of
    // a part would be misplaced.
    if (whole.source_path != resolved_source_path(path) ||
        whole.sample_rate != std::optional<std::int64_t>(info.sample_rate) || whole.start_frame != 0 ||
        whole.total_frames != std::optional<std::int64_t>(info.frames))
        throw ValueError("the measurements are not of this file");
    const double rate = info.sample_rate;
    const double duration = static_cast<double>(info.frames) / rate;
    std::optional<AutomationSpec> gains;
    if (automation && !automation->points.empty())
        gains = normalize_automation(automation->points, duration, automation->ramp_seconds, automation->max_gain_db);
    const auto gain_db = [&](double seconds) {
        return gains ? gain_at_time(*gains, std::clamp(seconds, 0.0, duration), duration) : 0.0;
    };

    // Loudness: the series' readings (the 400 ms gating blocks, every 100 ms), each moved by the
    // gain at its block's middle.
    const double begin_s = static_cast<double>(start_frame) / rate;
    // `frames` must be a real count here: -1 is not resolved and would put the end before the
    // beginning.
    const double end_s = static_cast<double>(start_frame + frames) / rate;
    std::vector<double> all, inside;
    double power_sum = 0.0, moved_power_sum = 0.0;
    for (const auto& [end, lufs] : whole.short_term) {
        // `end` is the block's end time, so a block ending at 10.0 s takes the gain at 9.8 s.
        const double g = gain_db(end - loudness::BLOCK_SECONDS / 2.0);
        all.push_back(lufs + g);
        // Only blocks lying wholly in the window count: for 10 s to 12 s, those ending from 10.4 s
        // to 12.0 s. The 1e-9 absorbs rounding in the seconds.
        if (end - loudness::BLOCK_SECONDS >= begin_s - 1e-9 && end <= end_s + 1e-9) inside.push_back(lufs + g);
        if (std::isfinite(lufs)) {
            power_sum += std::pow(10.0, lufs / 10.0);
            moved_power_sum += std::pow(10.0, (lufs + g) / 10.0);
        }
    }
    const double window_lufs = loudness::gated_loudness(inside);
    // Leaving here, when either loudness has no finite value, spares decoding the window.
    if (!std::isfinite(loudness::gated_loudness(all)) || !std::isfinite(window_lufs)) return std::nullopt;

    // The whole's crest: its RMS moved as the automation moves its loudness, its peak the
    // loudest envelope bucket with the gain there.
    double whole_peak = 0.0;
    for (const auto& [at, lo, hi] : whole.envelope)
        whole_peak = std::max(whole_peak, std::max(std::abs(lo), std::abs(hi)) * db_to_linear(gain_db(at)));
    if (whole.envelope.empty()) whole_peak = whole.peak;
    // The sums are powers and RMS is an amplitude, hence the root: if every block moves by -2 dB,
    // the ratio is 0.631 and the RMS is scaled by 0.794.
    const double whole_rms = whole.rms * (power_sum > 0.0 ? std::sqrt(moved_power_sum / power_sum) : 1.0);

    // The window's crest, from its samples with the gain on each frame.
    double window_peak = 0.0, square_sum = 0.0;
    // `at` runs on across blocks as a file position, so the gain is looked up at the file's time.
    std::int64_t samples = 0, at = start_frame;
    auto blocks = iter_audio_blocks<float>(path, 65536, start_frame, frames);
    for (FloatBuffer block; blocks.next(block);) {
        const std::size_t channels = block.channels();
        for (std::size_t f = 0; f < block.frames(); ++f, ++at) {
            const double g = gains ? db_to_linear(gain_db(static_cast<double>(at) / rate)) : 1.0;
            for (std::size_t c = 0; c < channels; ++c) {
                const double x = block(f, c) * g;
                window_peak = std::max(window_peak, std::abs(x));
                square_sum += x * x;
            }
        }
        samples += static_cast<std::int64_t>(block.samples().size());
    }
    StretchOfWhole stretch;
    stretch.block_lufs = std::move(all);
    stretch.window_lufs = window_lufs;
    // The logarithms need positive values; otherwise the offset keeps its default of 0 dB.
    if (samples > 0 && square_sum > 0.0 && whole_rms > 0.0 && whole_peak > 0.0) {
        const double window_crest =
            linear_to_db(window_peak) - linear_to_db(std::sqrt(square_sum / static_cast<double>(samples)));
        // A whole with its peak at -1 dB and RMS at -15 dB has a crest of 14 dB; against a
        // window's crest of 10 dB the offset is 4 dB.
        stretch.crest_offset_db = (linear_to_db(whole_peak) - linear_to_db(whole_rms)) - window_crest;
    }
    return stretch;
}

void LimitingByLevel::add(double before, double after) {
    if (!std::isfinite(before) || !std::isfinite(after)) return;
    // A block at -14.2 LUFS gives -28.4, rounds to bin -28 and is filed under -14.0.
    auto& [sum, count] = bins_[std::lround(before / kBinDb)];
    // A block that came out louder counts as nothing taken, yet still weighs in the mean.
    sum += std::max(0.0, before - after);
    ++count;
    settled_ = false;
}

void LimitingByLevel::settle() const {
    if (settled_) return;
    curve_.clear();
    // The map iterates in bin order, which leaves the curve sorted as the search in taken()
    // requires.
    for (const auto& [bin, sum_count] : bins_)
        curve_.emplace_back(static_cast<double>(bin) * kBinDb, sum_count.first / sum_count.second);
    settled_ = true;
}

double LimitingByLevel::taken(double before) const {
    settle();
    const auto& c = curve_;
    // At or below the lowest level learnt, the lowest bin's mean is held; with nothing learnt the
    // answer is 0.
    if (c.empty() || before <= c.front().first) return c.empty() ? 0.0 : std::max(0.0, c.front().second);
    // Past the loudest level the output stops rising: if 3 LU were taken at -8, then 5 are taken
    // at -6, and both come out at -11.
    if (before >= c.back().first) return c.back().second + (before - c.back().first);
    // The early returns keep `before` strictly inside the curve, so a point exists on both sides.
    // Between (-12, 1) and (-10, 2), a block at -11.5 has t = 0.25 and loses 1.25.
    const auto above = std::lower_bound(c.begin(), c.end(), std::pair<double, double>{before, -INFINITY});
    const auto below = std::prev(above);
    const double t = (before - below->first) / (above->first - below->first);
    return below->second + t * (above->second - below->second);
}

double whole_render_loudness(const StretchOfWhole& stretch, double change, double gain_db,
                             const LimitingByLevel& limiting) {
    std::vector<double> limited;
    limited.reserve(stretch.block_lufs.size());
    for (double lufs : stretch.block_lufs) {
        // A block at -20 with a change of 3 and a gain of 6 enters at -11; if 1.5 is taken it
        // leaves at -12.5.
        const double before = lufs + change + gain_db;
        limited.push_back(std::isfinite(before) ? before - limiting.taken(before) : before);
    }
    return loudness::gated_loudness(limited);
}

}  // namespace velmora
