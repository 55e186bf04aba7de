#pragma once
// The bounded-memory route for long files. Pass one measures a window of the source with the
// streaming meter (beside pass two, on its own thread); pass two reads it block by block
// through the causal chains, a final DC block and the optional gain automation into a hidden
// float file beside the destination, measuring what the chain made; the loudness is then set
// on that, with one gain before the lookahead true-peak limiter chosen by the push rule that
// the full-buffer route keeps (a few gains tried at once where the limiter shapes the
// loudness); pass three writes the gained, limited master into a staged sibling of the
// destination, metering what it writes; an optional last pass writes a level-matched A/B copy
// of the source window. The staged files are published by renames only when everything
// succeeded; the float file is deleted in every case.
//
// Memory stays bounded whatever the duration: one block per stage and thread, the limiter's
// lookahead, the filter states and the meters' fixed loudness histograms (only the source's
// measurements keep their per-100 ms loudness series, which is part of the result). Disk: the float
// file holds the window at 4 bytes per sample while the render runs.

#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/core/memory_policy.hpp"
#include "velmora/streaming/automation.hpp"
#include "velmora/streaming/stretch_of_whole.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

/// Frames in the window [start_frame, start_frame + frames) of a file of `file_frames`
/// frames; frames -1 means the rest of the file.
std::int64_t window_length(std::int64_t file_frames, std::int64_t start_frame, std::int64_t frames);

/// Measures the window of `path` block by block (progress "measuring"). The identity fields
/// name the source's resolved absolute path, the window's start and length and the file's
/// rate. Throws DecodeError for unreadable sources and ValueError "start_frame must be
/// non-negative and frames must be -1 or greater". With StreamingMeter::Series::Drop the
/// per-100 ms series and the suggestions drawn from it are left out (see StreamingMeter).
StreamingMeasurements measure_streaming(const std::filesystem::path& path, const ProgressFn& on_progress = {},
                                        std::int64_t start_frame = 0, std::int64_t frames = -1,
                                        StreamingMeter::Series series = StreamingMeter::Series::Keep);

struct StreamingRenderOptions {
    std::optional<std::filesystem::path> ab_path;  ///< A/B reference destination; none: no third pass
    long long bit_depth = 24;                      ///< 16 (TPDF dither), 24 or 32 integer PCM
    ProgressFn on_progress;                        ///< stages with details only, never a percent
    std::int64_t start_frame = 0;
    std::int64_t frames = -1;                       ///< -1: to the end of the file
    std::optional<StreamingMeasurements> original;  ///< premeasured pass one for this very window
    std::optional<AutomationSpec> automation;
    /// The window rendered as a stretch of the whole file (stretch_of_whole): at the gain the
    /// whole's render would take, not pushed to the target on its own.
    std::optional<StretchOfWhole> stretch;
    /// Frames per read. The output does not depend on it; only tests change it.
    std::int64_t block_frames = STREAMING_BLOCK_FRAMES;
};

struct StreamingRenderResult {
    /// the source window: premeasured, or measured by pass one without the per-100 ms series
    /// and its suggestions (the render reports neither; leaving them out keeps its memory flat)
    StreamingMeasurements original;
    StreamingMeasurements mastered;  ///< the written output; no envelope, identity fields unset
    Json processing_log;             ///< list of {step, applied[, reason]}
    int sample_rate = 0;
    int channels = 0;
    std::filesystem::path output_path;
    std::optional<std::filesystem::path> ab_path;
    /// null when the master reached its target (or was not pushed); else the field of
    /// `target_not_reached_field`
    Json target_not_reached;
};

/// Where the render's passes sit in its percent, by their share of the time a render of the
/// proposed chain takes: the chain's pass runs from 0 to RENDER_CHAIN_PERCENT, setting the
/// loudness (reads of the chain's output) up to RENDER_WRITE_PERCENT, and writing the master
/// from there to 100.
inline constexpr int RENDER_CHAIN_PERCENT = 45;
inline constexpr int RENDER_WRITE_PERCENT = 80;

/// Masters the window of `path` into `output_path` (WAV). `report` is an analysis report
/// holding `proposed` (and `mode`), or a bare `proposed` object. Progress: "measuring" (when
/// not premeasured), "rendering" ("Rendering full mix", then "Rendering full mix · N%" once
/// per whole percent reached, N from 0 to 100 over every pass of the render and 100 only
/// once the master is written; none for an empty window), "ab_reference", "complete".
///
/// Failures: DecodeError from reading the source; ValueError "start_frame must be
/// non-negative and frames must be -1 or greater", "output_path and ab_path must differ",
/// "premeasured original does not match source or render window", "automation
/// must ramp over 8.0 s and move the level by at most 2.0 dB", "output path is the source
/// file: {path}" (either destination is the source itself); StreamingUnsupportedError
/// for whole-file stages (after pass one, before any output exists); the automation's and
/// the limiter's refusals; processors::FloatingPointError when the rendered samples are not
/// all finite; file-system and writer failures. On any failure the staged files are deleted
/// and the destinations are as they were.
StreamingRenderResult render_streaming(const std::filesystem::path& path, const Json& report,
                                       const std::filesystem::path& output_path,
                                       const StreamingRenderOptions& options = {});

namespace detail {
/// A fresh, unique name ".{stem}.streaming-{random}{ext}" beside `destination`, reserved by
/// creating it exclusively and deleting it again at once, so the name is free when handed back.
std::filesystem::path reserve_sibling(const std::filesystem::path& destination);
/// Moves the staged master (and A/B file, when both are given) onto their destinations. What
/// was there is kept under reserved backup names until every move succeeded and deleted after;
/// a failed move removes what already arrived, puts the previous files back and rethrows.
void publish(const std::filesystem::path& staged_master, const std::filesystem::path& output_path,
             const std::optional<std::filesystem::path>& staged_ab,
             const std::optional<std::filesystem::path>& ab_path);
}  // namespace detail

/// The streaming result that callers return: file, output_path, [streaming_render true],
/// original_lufs, original_peak, mastered_lufs, mastered_peak, processing_log, sample_rate,
/// channels, processing_path, streaming_passes, streaming_mode, streaming_capability_limited,
/// skipped_stages, envelope[, target_not_reached]. `streaming_render` only with
/// `with_render_flag`; `target_not_reached` only when the master fell short of its target.
Json streaming_result(const StreamingRenderResult& result, const std::filesystem::path& source, int passes,
                      bool with_render_flag);

}  // namespace velmora
