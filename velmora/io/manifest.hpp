#pragma once
// Manifest files: JSON with two-blank indentation, ASCII only, and the bare tokens NaN,
// Infinity and -Infinity for non-finite numbers, so that a manifest round-trips every double.

#include "velmora/core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora {

/// The text `save_manifest` writes: two-blank indentation, ": " after keys, every non-ASCII
/// character as \u escapes, keys in the object's order, NaN/Infinity/-Infinity bare, no final
/// line feed.
std::string manifest_text(const Json& value);
/// The same value on one line with ", " after items and ": " after keys (the length the
/// engine's size diagnostics report).
std::string spaced_json_text(const Json& value);
/// Creates the parent folders and writes manifest_text(value) to `path`, replacing a file.
void save_manifest(const Json& value, const std::filesystem::path& path);
/// Largest manifest read, bytes: one report per track of a folder takes kilobytes, a long
/// mix's streaming measurements a few megabytes.
inline constexpr std::uintmax_t MAX_MANIFEST_BYTES = 256ULL << 20;

/// Reads a manifest back (NaN, Infinity and -Infinity included). OSError when the file cannot
/// be read or is not a regular file (a FIFO would wait for a writer forever, a device never
/// end), ValueError when it is larger than MAX_MANIFEST_BYTES or not such JSON.
Json load_manifest(const std::filesystem::path& path);
/// Parses manifest text (standard JSON plus the three bare tokens). ValueError when malformed.
Json parse_manifest_text(const std::string& text);

}  // namespace velmora
