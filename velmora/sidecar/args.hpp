#pragma once
// Argument checks that every handler shares.

#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace velmora::sidecar {

/// The text under `key`; BAD_REQUEST "args.{key} must be a string" when absent or not text.
std::string require_str(const Json& args, const std::string& key);

/// `path` through require_str; FILE_NOT_FOUND "path does not exist: {path}" when nothing is
/// there (a folder counts as existing). The path is used as written.
std::filesystem::path resolve_input_path(const Json& args);

/// `bit_depth` converted to a whole number: numbers truncated toward zero, texts of digits
/// parsed. A value that cannot be converted throws ValueError (reaches the loop as INTERNAL).
long long to_bit_depth(const Json& value);

/// `bit_depth` of `args` through to_bit_depth; absent or null gives `fallback`. A number
/// outside `allowed` is BAD_REQUEST "{message}{number}", the number as converted, or as sent
/// when it lies beyond the whole-number range.
long long checked_bit_depth(const Json& args, std::initializer_list<long long> allowed, long long fallback,
                            const std::string& message);

}  // namespace velmora::sidecar
