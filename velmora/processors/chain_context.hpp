#pragma once
// What both chains (the full-buffer one and the streaming one) share: how the `proposed`
// chain's keys are read, the processing log, progress reports and the diagnostic lines.

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"

#include <optional>
#include <string>

namespace velmora::processors {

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
    ChainContext(const Json& chain, bool vinyl_mode, int sample_rate, const ProgressFn& progress)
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
    const ProgressFn& progress_;
    Json log_ = Json::array();
};

}  // namespace velmora::processors
