/*
 * Fixes one render's source facts, window length, chain object, mode and ceiling in a single
 * record, throwing at the first argument that does not fit. check_request fills the record step by
 * step, because the premeasured comparison at its end needs the rate and length set earlier.
 * prepare_automation stands apart and takes the file's info, so that points are judged against the
 * whole file's duration and not the window's.
 */
#include "velmora/streaming/render_request.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/processors/chain_context.hpp"
#include "velmora/processors/stateful_limiter.hpp"

namespace velmora::rendering {

namespace fs = std::filesystem;

using processors::number_or;
using processors::value_or;

namespace {

// The premeasured record, when it describes this very window.
void check_premeasured(const fs::path& path, const RenderRequest& request, const StreamingRenderOptions& options) {
    // The caller tests that `original` is set before calling, so the dereference needs no check
    // here.
    const StreamingMeasurements& m = *options.original;
    // Paths are compared in resolved form, so a relative and an absolute spelling of one file
    // match. A rate or length left unset in the record never equals the wrapped value and is
    // refused.
    if (m.source_path != resolved_source_path(path) || m.sample_rate != std::optional<std::int64_t>(request.rate) ||
        m.start_frame != options.start_frame || m.total_frames != std::optional<std::int64_t>(request.length))
        throw ValueError("premeasured original does not match source or render window");
}

}  // namespace

RenderRequest check_request(const fs::path& path, const Json& report, const fs::path& output_path,
                            const StreamingRenderOptions& options) {
    RenderRequest r;
    r.info = read_audio_info(path);
    if (options.start_frame < 0 || options.frames < -1)
        throw ValueError("start_frame must be non-negative and frames must be -1 or greater");
    if (options.block_frames <= 0) throw ValueError("block_frames must be positive");
    r.length = window_length(r.info.frames, options.start_frame, options.frames);
    const bool has_proposed = report.is_object() && report.contains("proposed");
    // An object without "proposed" is itself taken as the chain. A null chain becomes an empty
    // object, so later lookups find their defaults, such as the ceiling of -0.5.
    r.proposed = has_proposed ? report["proposed"] : report;
    if (r.proposed.is_null()) r.proposed = Json::object();
    const Json mode_value = report.is_object() ? value_or(report, "mode", "digital") : Json("digital");
    // A mode that is present but not a string becomes empty instead of throwing.
    r.mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
    if (options.ab_path && resolved_source_path(*options.ab_path) == resolved_source_path(output_path))
        throw ValueError("output_path and ab_path must differ");
    // Publishing over the source would replace the only copy of the user's audio.
    for (const auto& destination : {std::optional<fs::path>(output_path), options.ab_path}) {
        std::error_code ec;
        // equivalent compares file identity, not spelling, so a link to the source is caught too;
        // a destination that does not exist yet cannot be the source.
        if (destination && fs::exists(*destination, ec) && fs::equivalent(path, *destination, ec))
            throw ValueError("output path is the source file: " + destination->string());
    }
    r.rate = r.info.sample_rate;
    r.channels = static_cast<ChannelCount>(r.info.channels);
    r.ceiling_db = number_or(r.proposed, "ceiling", -0.5);
    // The limiter refuses a ceiling above full scale here, before any pass.
    [[maybe_unused]] const processors::StatefulTruePeakLimiter refuses(db_to_linear(r.ceiling_db), r.rate);
    if (options.original) check_premeasured(path, r, options);
    return r;
}

// The automation validated against the whole file; none without one.
std::optional<AutomationSpec> prepare_automation(const StreamingRenderOptions& options, const AudioInfo& info) {
    if (!options.automation) return std::nullopt;
    const AutomationSpec& spec = *options.automation;
    // The comparison is exact: a spec has to carry these constants themselves, not values near
    // them.
    if (spec.ramp_seconds != AUTOMATION_RAMP_SECONDS || spec.max_gain_db != AUTOMATION_MAX_GAIN_DB)
        throw ValueError("automation must ramp over " + numfmt::float_repr(AUTOMATION_RAMP_SECONDS) +
                         " s and move the level by at most " + numfmt::float_repr(AUTOMATION_MAX_GAIN_DB) + " dB");
    const double duration = static_cast<double>(info.frames) / static_cast<double>(info.sample_rate);
    AutomationSpec automation =
        normalize_automation(spec.points, duration, AUTOMATION_RAMP_SECONDS, AUTOMATION_MAX_GAIN_DB);
    schedule_gain(automation, duration, info.sample_rate, info.frames);  // validates the duration and frame count
    // Normalizing can leave no points; handing back none then lets later stages skip the gain
    // altogether.
    if (automation.points.empty()) return std::nullopt;
    return automation;
}

}  // namespace velmora::rendering
