#pragma once
// The full-buffer mastering chain: one source file, or a window of it, held in memory and
// run through a fixed order of stages driven by the analysis's `proposed` chain, pushed
// towards its loudness target through the true-peak limiter, optionally written with a
// level-matched A/B reference.
//
// Stages, in order (each returns new samples): DC offset removal, high-pass (vinyl mode),
// mono bass, Haas, Pultec or sub shelf, kick transients, parametric cuts, mid body bell,
// high shelf, presence bell, hat de-esser, hat shelf cut, saturation, parallel mid-range
// blend, compressor, density push, stereo width, Finish, loudness target (post-chain crest
// back-off), DC block, true-peak limiter, loudness push, DC block and limiter once more,
// writing, A/B reference.
//
// Processing-log entry: {step, applied[, reason][, max_reduction_db]}; the step texts are
// matched by the user interface, so their wording and number styles are fixed.

#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/processors/loudness_push.hpp"
#include "velmora/streaming/automation.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

struct MasterOptions {
    std::optional<std::filesystem::path> output_dir;  ///< folder for written files; required with write_file
    bool overwrite = false;                           ///< "{stem}.wav" replaced, else a fresh versioned name
    bool write_ab = true;                             ///< also write the A/B reference (with write_file only)
    ProgressFn on_progress;                           ///< empty: reports are dropped
    bool return_audio = false;                        ///< keep the final samples in the result
    bool write_file = true;                           ///< write the master
    long long bit_depth = 16;                         ///< of written files (write_audio's table)
    std::int64_t start_frame = 0;                     ///< first frame of the window
    std::int64_t frames = -1;                         ///< window length; -1: to the end of the file
    std::optional<AutomationSpec> automation;         ///< used by the streaming route only
    /// Full-buffer route only: keep the final samples rounded to 32-bit floats (nearest, as a
    /// static_cast does) in the result's float_audio, made while the last measures are taken.
    bool return_float_audio = false;
    /// With return_float_audio: called once with those samples and their rate, on a worker
    /// while the last measures are still being taken; what it throws fails the master.
    std::function<void(const FloatBuffer&, int)> on_float_audio;
};

struct MasterResult {
    /// file, output_path (text or null), original_lufs (null when not finite), original_peak
    /// (linear true peak), mastered_lufs, mastered_peak, processing_log, sample_rate, channels.
    Json record;
    /// The final frames x channels samples when return_audio was asked for.
    std::optional<AudioBuffer> audio;
    /// The same rounded to 32-bit floats when return_float_audio was asked for.
    std::optional<FloatBuffer> float_audio;
};

/// Masters `path` (or the window of it) with `report`'s `proposed` chain; `report`'s `mode`
/// ("vinyl" enables the high-pass) is read too. Progress stages: "reading", "corrections",
/// "eq", "saturation", "compression", "density_push", "stereo", "limiting", "normalizing",
/// "writing", "ab_reference".
///
/// Failures: DecodeError for an unreadable or unsupported source (before any processing);
/// ValueError/TypeError for values of the wrong kind and values a stage refuses; the file
/// system's and the writer's failures. Also refused: a source with no audio in the window, an
/// output path that is the source file itself, and final samples that are not all finite.
/// A file the memory policy sends to the streaming route is rendered by render_streaming
/// (the window only, automation applied) and answers the streaming result without
/// `streaming_render`; refused there: with return_audio "return_audio=True is unavailable
/// for streaming renders", without write_file "streaming renders require write_file=True".
MasterResult master_track(const std::filesystem::path& path, const Json& report, const MasterOptions& options = {});

/// The path of a written file, testing existence now and reserving nothing: with `overwrite`
/// "{dir}/{stem}{suffix}.wav"; else "{stem}__{suffix}.wav" when free, else the first free of
/// "{stem}__{suffix}_v2.wav" ... "_v99.wav". RuntimeError "Too many versions for
/// {stem}__{suffix} in {dir}" when all 99 names exist.
std::filesystem::path resolve_output_path(const std::filesystem::path& output_dir, const std::string& stem,
                                          const std::string& suffix, bool overwrite);

/// Crest of the whole buffer in dB: 20 log10(peak / rms) over every sample of every channel,
/// 0.0 when the rms is 1e-10 or less.
double post_chain_crest_db(const AudioBuffer& audio);

}  // namespace velmora
