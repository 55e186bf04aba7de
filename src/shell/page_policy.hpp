#pragma once
// What the page may load and what it may navigate to.
//
// Every response of the app's scheme carries a Content-Security-Policy: scripts only from the
// app's own origin (plus the page's own inline boot scripts, by hash), styles from the app's
// origin and the page's own inline styles, no plugins, no base or form targets, and frames only
// for the SoundCloud player of the share view. The window's navigation rule admits that same
// player into a frame and nothing outside the app into the top frame.
#include <string>
#include <string_view>

namespace corvane_shell {

/// The origin of the SoundCloud player that the share view embeds in a frame.
inline constexpr std::string_view kPlayerFrameOrigin = "https://w.soundcloud.com";

/// The policy for one response: `body` is the served file and `mime` its type; an HTML page's
/// inline scripts are allowed by their SHA-256 hashes.
std::string content_security_policy(std::string_view mime, std::string_view body);

/// The "'sha256-…'" sources of the inline scripts (those without a src attribute) of `html`.
std::string inline_script_hashes(std::string_view html);

/// True for the player's address: "https://w.soundcloud.com/player/" and anything below it.
bool is_player_frame_uri(std::string_view uri);

}  // namespace corvane_shell
