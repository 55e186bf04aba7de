#pragma once
// The engine's measuring commands: `analyze` (the analysis report of a track) and `measure`
// (the first pass of the streaming route over a whole file). Neither writes a file. Each
// writes one diagnostic line to standard error after success.

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"

namespace velmora::sidecar {

/// Arguments `path` (required), `mode` ("digital" when missing), `style` ("neutral" when
/// missing), `target_lufs` (number; null or missing: the analysis chooses). Returns the
/// analysis report. BAD_REQUEST for a wrong argument (before any reading); DecodeError's
/// code and message for unreadable audio; ANALYZE_FAILED "analyze_track raised: {text}" for
/// any other failure.
Json analyze(const Json& args, const ProgressFn& progress);

/// Argument `path`. Returns the streaming measurements of the whole file followed by
/// `duration_seconds`, `channels` and `processing_path` "streaming". DecodeError's code and
/// message for unreadable audio; MEASURE_FAILED "measure_streaming raised: {text}" otherwise.
Json measure(const Json& args, const ProgressFn& progress);

/// The "[sidecar] _analyze: ..." line for a report (without the line feed).
std::string analyze_diagnostic(const Json& report);
/// The "[sidecar] _measure: ..." line for a result (without the line feed).
std::string measure_diagnostic(const Json& result);

}  // namespace velmora::sidecar
