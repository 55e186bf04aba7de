#include "shell/page_policy.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace corvane_shell {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string sha256_source(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, length);
    std::string source = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return source;
}

}  // namespace

std::string inline_script_hashes(std::string_view html) {
    const std::string folded = lower(html);  // tags in any case; offsets stay the same
    std::string sources;
    for (std::size_t at = folded.find("<script"); at != std::string::npos; at = folded.find("<script", at + 1)) {
        const std::size_t tag_end = folded.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string_view tag = std::string_view(folded).substr(at, tag_end - at);
        const std::size_t close = folded.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string_view::npos && tag.find("\tsrc=") == std::string_view::npos &&
            tag.find("\nsrc=") == std::string_view::npos) {
            if (!sources.empty()) sources += ' ';
            sources += sha256_source(html.substr(tag_end + 1, close - tag_end - 1));
        }
        at = close;
    }
    return sources;
}

std::string content_security_policy(std::string_view mime, std::string_view body) {
    std::string scripts = "'self'";
    if (mime == "text/html") {
        const std::string hashes = inline_script_hashes(body);
        if (!hashes.empty()) scripts += " " + hashes;
    }
    return "default-src 'self'; script-src " + scripts +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' "
           "data: blob:"
           "; connect-src 'self'; frame-src " +
           std::string(kPlayerFrameOrigin) + "; object-src 'none'; base-uri 'self'; form-action 'none'";
}

bool is_player_frame_uri(std::string_view uri) {
    const std::string prefix = std::string(kPlayerFrameOrigin) + "/player/";
    return uri.starts_with(prefix) || uri == std::string_view(prefix).substr(0, prefix.size() - 1);
}

}  // namespace corvane_shell
