#include "soundcloud/oauth_listener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace corvane_lib::soundcloud {

using corvane_shell::CommandError;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBindAddress = "127.0.0.1:14541";
constexpr std::size_t kReadBuffer = 8192;
// A request line longer than this is no browser redirect; stop reading instead of growing.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html><body><h1>Authorization failed</h1><p>This "
    "request does not belong to the sign-in in progress.</p></body></html>";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Socket = std::unique_ptr<GSocket, Unref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

std::string message_of(const Error& e) { return e && e->message ? e->message : "unknown error"; }

// The Unicode White_Space code points.
bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The second white-space separated piece of a valid UTF-8 line.
std::optional<std::string_view> second_piece(std::string_view line) {
    int piece = 0;
    std::size_t start = 0;
    bool inside = false;
    const char* p = line.data();
    const char* end = line.data() + line.size();
    while (p < end) {
        gunichar c = g_utf8_get_char(p);
        const char* next = g_utf8_next_char(p);
        auto at = static_cast<std::size_t>(p - line.data());
        if (is_white_space(c)) {
            if (inside && ++piece == 2) return line.substr(start, at - start);
            inside = false;
        } else if (!inside) {
            inside = true;
            start = at;
        }
        p = next;
    }
    if (inside && ++piece == 2) return line.substr(start);
    return std::nullopt;
}

enum class Wait { ready, timed_out, stopped };

// Waits until `socket` has `condition`, the deadline passes or `stop` fires.
Wait wait_for(GSocket* socket, GIOCondition condition, Clock::time_point deadline, const StopSignal& stop) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::timed_out;
    GError* raw = nullptr;
    if (g_socket_condition_timed_wait(socket, condition, left, stop.cancellable(), &raw)) return Wait::ready;
    Error error(raw);
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return Wait::stopped;
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Wait::timed_out;
    return Wait::ready;  // the next call on the socket reports the error
}

[[noreturn]] void end_wait(Wait w) {
    throw CommandError(w == Wait::stopped ? "OAuth server stopped" : "OAuth callback timed out");
}

// A connection that sent no whole request line in time.
struct SilentConnection {};

// Bytes up to and including the first LF, or up to the end of the stream. Throws
// SilentConnection when `line_deadline` passes before the listener's own `deadline`.
std::string read_request_line(GSocket* socket, Clock::time_point line_deadline, Clock::time_point deadline,
                              const StopSignal& stop) {
    std::string line;
    char buffer[kReadBuffer];
    for (;;) {
        if (Wait w = wait_for(socket, G_IO_IN, std::min(line_deadline, deadline), stop); w != Wait::ready) {
            if (w == Wait::timed_out && line_deadline < deadline) throw SilentConnection{};
            end_wait(w);
        }
        GError* raw = nullptr;
        gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &raw);
        Error error(raw);
        if (n < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) continue;
        if (n < 0) throw CommandError("read failed: " + message_of(error));
        if (n == 0) break;
        std::string_view got(buffer, static_cast<std::size_t>(n));
        auto lf = got.find('\n');
        line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
        if (lf != std::string_view::npos) break;
        if (line.size() > kMaxLine) throw CommandError("read failed: request line too long");
    }
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
        throw CommandError("read failed: stream did not contain valid UTF-8");
    return line;
}

void write_all(GSocket* socket, std::string_view bytes) {
    while (!bytes.empty()) {
        GError* raw = nullptr;
        gssize n = g_socket_send(socket, bytes.data(), bytes.size(), nullptr, &raw);
        Error error(raw);
        if (n < 0) throw CommandError("write response failed: " + message_of(error));
        if (n == 0) throw CommandError("write response failed: failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends the answer, then reads what the browser still sends until it closes its side (briefly):
// closing with unread bytes would reset the connection and could drop the answer.
void finish_answer(GSocket* socket, const StopSignal& stop) {
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    char sink[kReadBuffer];
    for (std::size_t drained = 0; drained < 1024 * 1024;) {
        if (wait_for(socket, G_IO_IN, until, stop) != Wait::ready) break;
        gssize n = g_socket_receive(socket, sink, sizeof sink, nullptr, nullptr);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

// A loopback listener on `port`, or CommandError with the bind failure text.
Socket bind_listener(std::uint16_t port) {
    auto failed = [](const std::string& text) -> Socket {
        throw CommandError("failed to bind OAuth server on " + std::string(kBindAddress) + ": " + text);
    };
    GError* raw = nullptr;
    Socket socket(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &raw));
    if (!socket) return failed(message_of(Error(raw)));
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    // Reuse lets a new sign-in bind while the last one's connection lingers; it never lets two
    // listeners share the port.
    gboolean bound = g_socket_bind(socket.get(), address, TRUE, &raw);
    g_object_unref(address);
    if (!bound) {
        // The library names the address again ("Error binding to address A: text"); keep the text.
        std::string text = message_of(Error(raw));
        if (auto colon = text.find(": "); text.starts_with("Error binding to address ") && colon != std::string::npos)
            text.erase(0, colon + 2);
        return failed(text);
    }
    g_socket_set_listen_backlog(socket.get(), 8);
    if (!g_socket_listen(socket.get(), &raw)) return failed(message_of(Error(raw)));
    return socket;
}

}  // namespace

CallbackQuery parse_callback_line(std::string_view line) {
    CallbackQuery q;
    auto target = second_piece(line);
    if (!target) return q;
    auto mark = target->find('?');
    if (mark == std::string_view::npos) return q;
    q.has_query = true;
    std::string_view query = target->substr(mark + 1);
    query = query.substr(0, query.find('?'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = piece.substr(0, eq);
        if (name == "code")
            q.code = std::string(piece.substr(eq + 1));
        else if (name == "state")
            q.state = std::string(piece.substr(eq + 1));
    }
    return q;
}

std::string run_oauth_listener(const ListenerOptions& options, const StopSignal& stop,
                               const std::function<void(std::uint16_t)>& on_bound) {
    Socket listener = bind_listener(options.port);
    g_socket_set_blocking(listener.get(), FALSE);
    if (on_bound) {
        std::uint16_t port = options.port;
        if (GSocketAddress* local = g_socket_get_local_address(listener.get(), nullptr)) {
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
            g_object_unref(local);
        }
        on_bound(port);
    }

    const auto deadline = Clock::now() + options.wait;
    for (;;) {
        if (Wait w = wait_for(listener.get(), G_IO_IN, deadline, stop); w != Wait::ready) end_wait(w);
        GError* raw = nullptr;
        Socket connection(g_socket_accept(listener.get(), nullptr, &raw));
        Error error(raw);
        if (!connection && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) continue;
        if (!connection) throw CommandError("accept failed: " + message_of(error));
        std::string line;
        try {
            line = read_request_line(connection.get(), Clock::now() + options.line_wait, deadline, stop);
        } catch (const SilentConnection&) {
            // With a state to check this cannot be the browser's redirect; without one it ends the
            // listener like any other unreadable request.
            if (options.expected_state) continue;
            throw CommandError("read failed: timed out");
        }
        CallbackQuery q = parse_callback_line(line);
        if (options.expected_state && q.state != options.expected_state) {
            // Not this sign-in's redirect: refuse it and keep waiting for the real one.
            try {
                write_all(connection.get(), kRefusedAnswer);
                finish_answer(connection.get(), stop);
            } catch (const CommandError&) {}
            continue;
        }
        if (!q.code) throw CommandError("failed to parse authorization code from callback");
        write_all(connection.get(), kCallbackAnswer);
        finish_answer(connection.get(), stop);
        return *q.code;
    }
}

std::string start_oauth_server(SoundcloudAuthState& state, std::optional<std::string> expected_state,
                               std::chrono::milliseconds wait) {
    auto stop = std::make_shared<StopSignal>();
    ListenerOptions options;
    options.wait = wait;
    options.expected_state = std::move(expected_state);
    auto forget = [&] {
        std::lock_guard lock(state.callback_port_mutex);
        if (state.callback_stop == stop) {
            state.callback_stop.reset();
            state.callback_port.reset();
        }
    };
    try {
        std::string code = run_oauth_listener(options, *stop, [&](std::uint16_t port) {
            std::lock_guard lock(state.callback_port_mutex);
            state.callback_port = port;
            state.callback_stop = stop;
        });
        forget();
        return code;
    } catch (...) {
        forget();
        throw;
    }
}

void stop_oauth_server(SoundcloudAuthState& state) {
    std::lock_guard lock(state.callback_port_mutex);
    if (state.callback_stop) state.callback_stop->fire();
    state.callback_stop.reset();
    state.callback_port.reset();
}

}  // namespace corvane_lib::soundcloud
