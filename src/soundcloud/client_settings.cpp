/*
 * Reads the client credentials from the environment on each call, with compiled-in values as
 * fallback; the endpoints come from the build alone.
 */
#include "soundcloud/client_settings.hpp"

#include <glib.h>

#include <cstdlib>

namespace corvane_lib::soundcloud {
namespace {

std::string from_environment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // Length -1 checks up to the terminating zero, so an empty value passes; only a null pointer
    // means unset.
    if (v && g_utf8_validate(v, -1, nullptr)) return v;
    return fallback;
}

}  // namespace

std::string resolve_client_id() { return from_environment("SOUNDCLOUD_CLIENT_ID", CORVANE_SOUNDCLOUD_CLIENT_ID); }

std::string resolve_client_secret() {
    return from_environment("SOUNDCLOUD_CLIENT_SECRET", CORVANE_SOUNDCLOUD_CLIENT_SECRET);
}

std::string_view token_endpoint() { return CORVANE_SOUNDCLOUD_TOKEN_ENDPOINT; }
std::string_view tracks_endpoint() { return CORVANE_SOUNDCLOUD_TRACKS_ENDPOINT; }

}  // namespace corvane_lib::soundcloud
