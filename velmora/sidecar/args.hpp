#pragma once
// Argument checks that every handler shares, and the handlers' common types.

#include "velmora/errors.hpp"
#include "velmora/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::sidecar {

/// Progress callback: (stage, fraction 0..1 or none, detail or none). Runs on the main thread.
using ProgressFn =
    std::function<void(const std::string& stage, std::optional<double> percent, std::optional<std::string> detail)>;

/// The text under `key`; BAD_REQUEST "args.{key} must be a string" when absent or not text.
std::string require_str(const Json& args, const std::string& key);

/// `path` through require_str; FILE_NOT_FOUND "path does not exist: {path}" when nothing is
/// there (a folder counts as existing). The path is used as written.
std::filesystem::path resolve_input_path(const Json& args);

/// False for a missing key, null, false, 0, "", [] and {}; true otherwise.
bool truthy(const Json& value);
bool flag(const Json& args, const std::string& key);

/// True when `key` is absent or null (optional numeric and object arguments).
bool absent_or_null(const Json& args, const std::string& key);

/// A JSON number, with true/false counting as 1 and 0; none for any other type.
std::optional<double> as_number(const Json& value);

/// `bit_depth` converted to a whole number: numbers truncated toward zero, texts of digits
/// parsed. A value that cannot be converted throws ValueError (reaches the loop as INTERNAL).
long long to_bit_depth(const Json& value);

}  // namespace velmora::sidecar
