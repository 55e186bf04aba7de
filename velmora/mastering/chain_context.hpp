#pragma once
// Engine-internal pieces of the full-buffer chain shared by its source files: how the
// `proposed` chain's keys are read, the processing log, progress reports and the
// diagnostic lines.

#include "velmora/audio_buffer.hpp"
#include "velmora/json.hpp"
#include "velmora/sidecar/args.hpp"

#include <optional>
#include <string>

namespace velmora::mastering {

/// The member `key` of `obj`, or `fallback` when it is absent (null is kept: it is a value).
Json value_or(const Json& obj, const char* key, Json fallback);

/// The number under `key`, `fallback` when absent. Null or a non-number fails with
/// ValueError "{key} must be a number, got {literal}"; true and false count as 1 and 0.
double number_or(const Json& obj, const char* key, double fallback);

/// The settings object under `key` when its value is truthy, none when falsy (absent, null,
/// false, {} ...). A truthy value that is not an object fails with TypeError.
std::optional<Json> stage_object(const Json& proposed, const char* key);

/// One run's processing log, progress callback and source rate.
class ChainContext {
public:
    ChainContext(const Json& chain, bool vinyl_mode, int sample_rate, const sidecar::ProgressFn& progress)
        : proposed(chain), vinyl(vinyl_mode), rate(sample_rate), progress_(progress) {}

    const Json& proposed;  ///< read, never changed
    const bool vinyl;      ///< the report's mode is "vinyl"
    const int rate;        ///< Hz

    /// One progress report; dropped when there is no callback.
    void report(const std::string& stage, std::optional<double> fraction = std::nullopt,
                std::optional<std::string> detail = std::nullopt) const;

    /// Appends {step, applied}; a reason adds `reason` (which may be null).
    Json& log(const std::string& step, bool applied);
    Json& log(const std::string& step, bool applied, const Json& reason);

    /// Writes "[sidecar] single-track: {text}" to standard error.
    static void diagnose(const std::string& text);

    Json& entries() { return log_; }

private:
    const sidecar::ProgressFn& progress_;
    Json log_ = Json::array();
};

/// Stages from the corrections to the Finish, in the chain's order; returns the audio after
/// them. Throws the stages' failures and the kind failures of the keys they read.
AudioBuffer run_tone_stages(AudioBuffer audio, ChainContext& ctx);

}  // namespace velmora::mastering
