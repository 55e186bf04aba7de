#pragma once
// How request arguments and chain settings read as numbers and flags, and the progress
// callback type that long work reports through. Shared by every layer that reads a request's
// JSON, so the rules are the same everywhere.

#include "velmora/core/json.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velmora {

/// Progress callback: (stage, fraction 0..1 or none, detail or none). Runs on the thread
/// that does the work (the engine's main thread).
using ProgressFn =
    std::function<void(const std::string& stage, std::optional<double> percent, std::optional<std::string> detail)>;

/// False for a missing key, null, false, 0, "", [] and {}; true otherwise.
bool truthy(const Json& value);
/// truthy() of the value under `key`; false when the key is absent.
bool flag(const Json& args, const std::string& key);

/// True when `key` is absent or null (optional numeric and object arguments).
bool absent_or_null(const Json& args, const std::string& key);

/// A JSON number, with true/false counting as 1 and 0; none for any other type.
std::optional<double> as_number(const Json& value);

}  // namespace velmora
