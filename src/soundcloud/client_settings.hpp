#pragma once
// The OAuth client credentials and the service endpoints of this build.
#include <string>
#include <string_view>

namespace corvane_lib::soundcloud {

/// $SOUNDCLOUD_CLIENT_ID when set and valid UTF-8 (an empty value counts as set), else the
/// build's `default_client_id`. Read afresh on every call.
std::string resolve_client_id();
/// $SOUNDCLOUD_CLIENT_SECRET on the same rule, else the build's `default_client_secret`. Used
/// only inside token requests; never logged, never handed to the page.
std::string resolve_client_secret();

/// The token endpoint (path "/oauth/token") and the upload endpoint (path "/tracks").
std::string_view token_endpoint();
std::string_view tracks_endpoint();

/// The loopback redirect that the page, the listener and the exchange share.
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:14541/callback";

}  // namespace corvane_lib::soundcloud
