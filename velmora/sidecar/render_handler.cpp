/*
 * Runs one streaming render from request to answer. The arguments are checked and the output
 * folder made first, then the source is checked, and only then are output names chosen and the
 * render started. While it runs, a note in the private render folder names the output folder, and
 * it is removed however the render ends. Older artifacts of the stem are pruned only in the
 * artifact folder and only after success.
 */
#include "velmora/sidecar/render_handler.hpp"

#include "velmora/analysis/loudness.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/staged_files.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/sidecar/args.hpp"
#include "velmora/sidecar/failures.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/mastering_handlers.hpp"
#include "velmora/sidecar/startup.hpp"
#include "velmora/streaming/render.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::sidecar {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> artifact_dir() {
    const char* dir = std::getenv("CORVANE_ARTIFACT_DIR");
    // Set but empty counts as unset, so the request's own folder is used.
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return fs::path(dir);
}

}  // namespace

Json render(const Json& args, const ProgressFn& progress) {
    const fs::path path = resolve_input_path(args);
    const auto report_it = args.find("report");
    // The order matters: the member is looked up only once the report is known to be an object
    // that contains it.
    if (report_it == args.end() || !report_it->is_object() || !report_it->contains("proposed") ||
        !(*report_it)["proposed"].is_object())
        throw HandlerError(ErrorCode::BadRequest, "args.report.proposed must be present");
    check_eq_bands((*report_it)["proposed"]);
    // A copy, because args is const and the normalize override below is written into the report
    // that the render receives.
    Json report = *report_it;

    // Required even when the artifact folder takes its place, so a request without it fails the
    // same way in both setups.
    fs::path output_dir = require_str(args, "output_dir");
    const auto artifacts = artifact_dir();
    if (artifacts) {
        fs::create_directories(*artifacts);  // not mapped: reaches the loop as INTERNAL
        output_dir = *artifacts;
    }
    try {
        fs::create_directories(output_dir);
    } catch (const std::exception& e) {
        throw HandlerError(ErrorCode::WriteFailed, std::string("could not create output_dir: ") + e.what());
    }

    std::optional<StreamingMeasurements> measurements;
    // Absent and null both leave this empty; a malformed object is refused here, before the source
    // is opened.
    if (!absent_or_null(args, "measurements")) measurements = read_measurements(args["measurements"]);
    const auto automation = read_automation(args);
    if (!absent_or_null(args, "normalize")) {
        if (!args["normalize"].is_boolean())
            throw HandlerError(ErrorCode::BadRequest, "args.normalize must be a boolean");
        report["proposed"]["normalize"] = args["normalize"];
    }
    const bool write_ab = flag(args, "write_ab");
    const long long bit_depth = checked_bit_depth(args, {16, 24, 32}, 24, "bit_depth must be 16, 24, or 32, got ");

    // The source is checked before anything is read or written: its header, a channel count
    // the meters take, at least one frame.
    const FailureCodes rendering{ErrorCode::MasterFailed, "render_streaming raised: "};
    mapped_failures(rendering, [&] {
        const AudioInfo info = read_audio_info(path);
        StreamingMeter::require_channels(static_cast<std::size_t>(info.channels));
        require_audio(path);
    });

    // The name without its last extension: "song.flac" gives "song". Both outputs and the pruning
    // below share it.
    const std::string stem = path.stem().string();
    const fs::path output_path = resolve_output_path(output_dir, stem, "mastered", false);
    std::optional<fs::path> ab_path;
    if (write_ab) ab_path = resolve_output_path(output_dir, stem, "ref_ab", false);

    StreamingRenderOptions options;
    options.ab_path = ab_path;
    options.bit_depth = bit_depth;
    options.on_progress = progress;
    options.original = measurements;
    options.automation = automation;
    // A kill leaves the render's working files in the output folder; the note lets the next
    // start of the engine find them.
    std::optional<fs::path> note;
    try {
        note = note_render_folder(fallback_render_dir(), output_dir);
    } catch (const std::exception&) {
        // No private folder for the note: the next render into this folder sweeps instead.
    }
    // Removes the note on return and on a throw from the render alike. It holds a reference, so it
    // has to be declared after the note, which then outlives it.
    struct Forget {
        std::optional<fs::path>& note;
        ~Forget() {
            if (note) staged::remove_quietly(*note);
        }
    } forget{note};
    const StreamingRenderResult result =
        mapped_failures(rendering, [&] { return render_streaming(path, report, output_path, options); });

    // Reached only when the render succeeded, so a failed one leaves the stem's older artifacts
    // alone. The files just written are listed in keep to spare them; a folder named by the
    // request is not pruned.
    if (artifacts) {
        std::vector<fs::path> keep{output_path};
        if (ab_path) keep.push_back(*ab_path);
        prune_old_artifacts(output_dir, stem, keep);
    }
    return streaming_result(result, path, write_ab ? 3 : 2, true);
}

}  // namespace velmora::sidecar
