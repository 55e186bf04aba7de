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

/// `bit_depth` converted to a whole number: numbers truncated toward zero (saturated at the
/// whole-number range), texts of digits parsed; none for a value that is not a number
/// (other texts, arrays, objects, null).
std::optional<long long> to_bit_depth(const Json& value);

/// `bit_depth` of `args` through to_bit_depth; absent or null gives `fallback`. A value
/// outside `allowed`, or one that is not a number at all, is BAD_REQUEST "{message}{value}":
/// the number as converted, or the value as sent when it is no number or lies beyond the
/// whole-number range.
long long checked_bit_depth(const Json& args, std::initializer_list<long long> allowed, long long fallback,
                            const std::string& message);

}  // namespace velmora::sidecar
