#pragma once
// The embedded page: a table of Brotli-compressed files keyed by URL path, and how the window's
// requests are answered from it.
//
// The table is generated at build time (embed_assets.cpp) and sorted by key, so lookup is a
// binary search by exact key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_shell {

struct AssetEntry {
    std::string_view key;       ///< URL path, starting with "/"
    const unsigned char* data;  ///< Brotli stream (RFC 7932)
    std::size_t stored_size;    ///< bytes of `data`
    std::size_t size;           ///< bytes of the file once decoded
};

/// A sorted, immutable table; `entries` lives for the whole program.
struct AssetTable {
    const AssetEntry* entries = nullptr;
    std::size_t count = 0;

    /// The entry with exactly this key, or nullptr.
    const AssetEntry* find(std::string_view key) const;
};

/// The decoded file, or nothing when the stream is damaged or its size disagrees with the table.
std::optional<std::vector<std::uint8_t>> decode_asset(const AssetEntry& entry);

/// Media type for a file name by its ending ("text/javascript" for scripts, so modules load).
std::string mime_type_for(std::string_view path);

/// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

/// The text with control characters (below 0x20 and 0x7f) written as \xNN, so a logged path
/// cannot forge or split log lines.
std::string escape_controls(std::string_view s);

struct ServedAsset {
    std::string key;                  ///< the table key that was served
    std::vector<std::uint8_t> bytes;  ///< decoded file
    std::string mime;
};

/// Answers a request path of the custom scheme: drops one trailing "/", percent-decodes, drops
/// the leading "/", and reads "" as "index.html"; then tries the path, the path + ".html" and the
/// path + "/index.html"; else writes "Asset `{}` not found; fallback to index.html" through `log`
/// and serves "/index.html". Nothing when even the entry page is missing or a stream is damaged.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       const std::function<void(const std::string&)>& log);

}  // namespace corvane_shell
