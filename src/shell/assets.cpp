#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace corvane_shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
    const AssetEntry* end = entries + count;
    const AssetEntry* it =
        std::lower_bound(entries, end, key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return (it != end && it->key == key) ? it : nullptr;
}

std::optional<std::vector<std::uint8_t>> decode_asset(const AssetEntry& entry) {
    std::vector<std::uint8_t> out(entry.size);
    std::size_t decoded = entry.size;
    // An empty file is still a valid one-byte stream; the decoder wants a non-null buffer.
    std::uint8_t dummy = 0;
    auto result = BrotliDecoderDecompress(entry.stored_size, entry.data, &decoded, out.empty() ? &dummy : out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
    return out;
}

std::string mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
        {"webmanifest", "application/manifest+json"},
    };
    for (const auto& [e, t] : kTypes)
        if (ext == e) return t;
    return "application/octet-stream";
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string escape_controls(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       const std::function<void(const std::string&)>& log) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const std::string key = "/" + path;
    const AssetEntry* entry = table.find(key);
    if (!entry) entry = table.find(key + ".html");
    if (!entry) entry = table.find(key + "/index.html");
    if (!entry) {
        if (log) log("Asset `" + escape_controls(path) + "` not found; fallback to index.html");
        entry = table.find("/index.html");
    }
    if (!entry) return std::nullopt;
    auto bytes = decode_asset(*entry);
    if (!bytes) return std::nullopt;
    return ServedAsset{std::string(entry->key), std::move(*bytes), mime_type_for(entry->key)};
}

}  // namespace corvane_shell
