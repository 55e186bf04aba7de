#pragma once
// The loopback listener that receives the browser's redirect after the user agrees, answers
// it with a short page and yields the authorization code.
#include "soundcloud/state.hpp"
#include "soundcloud/stop_signal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib::soundcloud {

inline constexpr std::uint16_t kCallbackPort = 14541;
/// How long a listener waits for the browser: as long as the page waits for it.
inline constexpr std::chrono::milliseconds kCallbackWait = std::chrono::seconds(120);
/// The success page, written whole; closing the connection ends it.
inline constexpr std::string_view kCallbackAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><h1>Authorization successful!</h1><p>You can close "
    "this window and return to Corvane.</p><script>window.close()</script></body></html>";

/// The query pieces of one request line that the listener looks at.
struct CallbackQuery {
    bool has_query = false;            ///< the line has a target holding a "?"
    std::optional<std::string> code;   ///< last `code` piece, as sent (no decoding)
    std::optional<std::string> state;  ///< last `state` piece, as sent
};
/// Splits a request line (valid UTF-8) at Unicode white space; the second piece is the target;
/// its query is the text between the first "?" and the next "?" or the end; pieces without
/// "=" are dropped and the last of a repeated name wins.
CallbackQuery parse_callback_line(std::string_view line);

struct ListenerOptions {
    std::uint16_t port = kCallbackPort;  ///< 0 lets the system choose (tests)
    std::chrono::milliseconds wait = kCallbackWait;
    /// How long one connection may take to send its request line before it is dropped.
    std::chrono::milliseconds line_wait = std::chrono::seconds(10);
    /// When set, a request whose `state` differs, or whose line cannot be read (not UTF-8, too
    /// long), is answered 400 and the listener goes on waiting; up to 16 connections are then
    /// read side by side, so one that stays silent holds up none of the others.
    std::optional<std::string> expected_state;
};

/// Binds 127.0.0.1:`port`, calls `on_bound` with the bound port, then serves the first
/// callback (without an expected state: the first connection) and returns its code. Throws
/// CommandError with the listener's failure texts, or "OAuth callback timed out" / "OAuth
/// server stopped". The sockets are closed on every exit.
std::string run_oauth_listener(const ListenerOptions& options, const StopSignal& stop,
                               const std::function<void(std::uint16_t)>& on_bound = {});

/// The command body: a listener on the fixed port whose handle `state` holds while it waits,
/// so that stop_oauth_server can end it.
std::string start_oauth_server(SoundcloudAuthState& state, std::optional<std::string> expected_state,
                               std::chrono::milliseconds wait = kCallbackWait);
/// Ends the listener that waits, if any, and forgets its port. With `sign_in` (the state a
/// start was given), a listener of that sign-in that has not bound yet ends as soon as it does.
void stop_oauth_server(SoundcloudAuthState& state, std::optional<std::string> sign_in = std::nullopt);

}  // namespace corvane_lib::soundcloud
