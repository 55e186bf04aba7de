/*
 * Turns JSON arguments into a track analysis or a streaming measurement and hands the result back
 * as JSON. Both entry points resolve the path first, run the audio work inside mapped_failures so
 * that errors leave with a command-specific code and prefix, then write one size summary to
 * standard error. That summary is built from the finished result, so a call that throws earlier
 * writes none.
 */
#include "velmora/sidecar/analysis_handlers.hpp"

#include "velmora/analysis/track_analysis.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/sidecar/args.hpp"
#include "velmora/sidecar/failures.hpp"
#include "velmora/streaming/render.hpp"

#include <iostream>

namespace velmora::sidecar {

namespace fs = std::filesystem;

namespace {

// A missing key and null take the default, as for every optional argument.
std::string choice(const Json& args, const char* key, const char* fallback, std::initializer_list<const char*> allowed,
                   const std::string& message) {
    if (absent_or_null(args, key)) return fallback;
    const auto it = args.find(key);
    // A value of another type skips the loop and reaches the same throw as an unknown word.
    // Matching is exact, so "Digital" is refused where "digital" is allowed.
    if (it->is_string())
        for (const char* a : allowed)
            if (it->get_ref<const std::string&>() == a) return a;
    throw HandlerError(ErrorCode::BadRequest, message + numfmt::literal(*it));
}

// Length of the value as JSON text with blanks after commas and colons, in whole KiB.
std::size_t size_kb(const Json& value) { return spaced_json_text(value).size() / 1024; }

std::size_t envelope_points(const Json& measurements) {
    // A missing or non-array envelope counts as 0 points, so the diagnostic can still be built.
    auto it = measurements.find("envelope");
    return it != measurements.end() && it->is_array() ? it->size() : 0;
}

void write_diagnostic(const std::string& line) { std::cerr << line << '\n' << std::flush; }

}  // namespace

std::string analyze_diagnostic(const Json& report) {
    // The division in size_kb drops the remainder: 2047 bytes of text show as 1KB, and anything
    // under 1024 as 0KB.
    const std::string total = std::to_string(size_kb(report));
    auto sm = report.find("streaming_measurements");
    // The route is inferred from the report itself: only a non-empty streaming_measurements object
    // counts as streaming.
    if (sm == report.end() || !sm->is_object() || sm->empty())
        return "[sidecar] _analyze: full-buffer route, total=" + total + "KB";
    auto d = report.find("duration_seconds");
    const double duration = d != report.end() && d->is_number() ? d->get<double>() : 0.0;
    return "[sidecar] _analyze: streaming route, duration=" + numfmt::fixed(duration, 1) +
           "s, envelope_points=" + std::to_string(envelope_points(*sm)) +
           ", streaming_meas=" + std::to_string(size_kb(*sm)) + "KB, total=" + total + "KB";
}

std::string measure_diagnostic(const Json& result) {
    return "[sidecar] _measure: duration=" + numfmt::fixed(result.value("duration_seconds", 0.0), 1) +
           "s, envelope_points=" + std::to_string(envelope_points(result)) +
           ", result_size=" + std::to_string(size_kb(result)) + "KB";
}

Json analyze(const Json& args, const ProgressFn& progress) {
    const fs::path path = resolve_input_path(args);
    analyzer::TrackAnalysisOptions options;
    options.mode = choice(args, "mode", "digital", {"digital", "vinyl"}, "mode must be 'digital' or 'vinyl', got ");
    options.style = choice(args, "style", "neutral", {"neutral", "gentle", "aggressive"},
                           "style must be 'neutral', 'gentle', or 'aggressive', got ");
    // When the key is absent or null, options.target_lufs is left untouched, so the analysis can
    // choose.
    if (!absent_or_null(args, "target_lufs")) {
        const auto target = as_number(args["target_lufs"]);
        if (!target) throw HandlerError(ErrorCode::BadRequest, "args.target_lufs must be a number");
        options.target_lufs = *target;
    }
    // The lambda holds progress by reference, which works because options is local and does not
    // outlive this call. Only the stage name is passed on; the other two values stay empty.
    if (progress)
        options.on_progress = [&progress](const std::string& stage) { progress(stage, std::nullopt, std::nullopt); };

    const Json report = mapped_failures({ErrorCode::AnalyzeFailed, "analyze_track raised: ", false},
                                        [&] { return analyzer::analyze_track(path, options); });
    write_diagnostic(analyze_diagnostic(report));
    return report;
}

Json measure(const Json& args, const ProgressFn& progress) {
    const fs::path path = resolve_input_path(args);
    const Json result = mapped_failures({ErrorCode::MeasureFailed, "measure_streaming raised: ", false}, [&] {
        // Reading the file information inside the lambda puts its failures under the same mapping
        // as the measurement.
        const AudioInfo info = read_audio_info(path);
        // Refused before a sample is read: what the meter cannot take, a source without audio.
        StreamingMeter::require_channels(static_cast<std::size_t>(info.channels));
        require_audio(path);
        Json r = measure_streaming(path, progress).to_dict();
        // Added before the lambda returns because measure_diagnostic reads duration_seconds from
        // the result, and would print 0.0 without it.
        r["duration_seconds"] = info.duration_seconds;
        r["channels"] = info.channels;
        r["processing_path"] = "streaming";
        return r;
    });
    write_diagnostic(measure_diagnostic(result));
    return result;
}

}  // namespace velmora::sidecar
