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
// Connections read side by side while a sign-in waits; beyond this the oldest goes.
constexpr std::size_t kMaxConnections = 16;
// How long, and how much, a client's further bytes are read after its answer before closing.
constexpr auto kDrainWait = std::chrono::milliseconds(500);
constexpr std::size_t kMaxDrain = 1024 * 1024;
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
    const auto until = Clock::now() + kDrainWait;
    char sink[kReadBuffer];
    for (std::size_t drained = 0; drained < kMaxDrain;) {
        if (wait_for(socket, G_IO_IN, until, stop) != Wait::ready) break;
        gssize n = g_socket_receive(socket, sink, sizeof sink, nullptr, nullptr);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

// One accepted connection. It is read without blocking, side by side with the others, so a
// connection that stays silent holds up nobody.
struct Connection {
    enum class Stage { reading, draining };
    Socket socket;
    Clock::time_point until;  ///< reading: the request line's deadline; draining: when to let go
    Stage stage = Stage::reading;
    std::string line;                    ///< the request line so far (reading)
    std::size_t drained = 0;             ///< bytes read and dropped after a refusal (draining)
    std::optional<std::string> failure;  ///< why no request line could be read ("read failed: ...")
};

// What a readable connection gave: nothing decided yet, or a whole request line / a failure.
enum class Read { more, done };

// Reads what has arrived (the socket does not block). The line ends at the first LF or at the
// end of the stream; a read error, a line beyond kMaxLine or one that is not UTF-8 (a NUL byte
// among them) is a failure.
Read read_some(Connection& c) {
    char buffer[kReadBuffer];
    GError* raw = nullptr;
    gssize n = g_socket_receive(c.socket.get(), buffer, sizeof buffer, nullptr, &raw);
    Error error(raw);
    if (n < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return Read::more;
    if (n < 0) {
        c.failure = "read failed: " + message_of(error);
        return Read::done;
    }
    std::string_view got(buffer, static_cast<std::size_t>(n));
    auto lf = got.find('\n');
    c.line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
    if (n > 0 && lf == std::string_view::npos) {
        if (c.line.size() <= kMaxLine) return Read::more;
        c.failure = "read failed: request line too long";
        return Read::done;
    }
    if (!g_utf8_validate(c.line.data(), static_cast<gssize>(c.line.size()), nullptr))
        c.failure = "read failed: stream did not contain valid UTF-8";
    return Read::done;
}

// Refuses a request that is not this sign-in's redirect: the short 400 page, then the
// connection is drained (without blocking) until its client closes or kDrainWait passes.
void refuse(Connection& c) {
    g_socket_send(c.socket.get(), kRefusedAnswer.data(), kRefusedAnswer.size(), nullptr, nullptr);
    g_socket_shutdown(c.socket.get(), FALSE, TRUE, nullptr);
    c.stage = Connection::Stage::draining;
    c.until = Clock::now() + kDrainWait;
}

// Reads and drops what a refused client still sends; true once it can be let go.
bool drain_some(Connection& c) {
    char sink[kReadBuffer];
    GError* raw = nullptr;
    gssize n = g_socket_receive(c.socket.get(), sink, sizeof sink, nullptr, &raw);
    Error error(raw);
    if (n < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return false;
    if (n <= 0) return true;
    c.drained += static_cast<std::size_t>(n);
    return c.drained >= kMaxDrain;
}

// Waits until the listener (when `listening`) or a connection is readable, the earliest deadline
// passes, or `stop` fires (then Wait::stopped). Sets `ready[i]` for connection i; true in
// `incoming` when the listener has a connection waiting.
Wait poll_all(GSocket* listener, bool listening, const std::vector<Connection>& connections, Clock::time_point deadline,
              const StopSignal& stop, std::vector<bool>& ready, bool& incoming) {
    Clock::time_point until = deadline;
    for (const auto& c : connections) until = std::min(until, c.until);
    std::vector<GPollFD> fds;
    constexpr auto kIn = static_cast<gushort>(G_IO_IN);
    fds.push_back({listening ? g_socket_get_fd(listener) : -1, kIn, 0});  // a negative fd is not watched
    for (const auto& c : connections) fds.push_back({g_socket_get_fd(c.socket.get()), kIn, 0});
    GPollFD cancel{};
    const bool cancellable = g_cancellable_make_pollfd(stop.cancellable(), &cancel);
    if (cancellable) fds.push_back(cancel);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int got = left > 0 ? g_poll(fds.data(), static_cast<guint>(fds.size()),
                                      static_cast<gint>(std::min<long long>(left, 60 * 1000)))
                             : 0;
    if (cancellable) g_cancellable_release_fd(stop.cancellable());
    if (g_cancellable_is_cancelled(stop.cancellable())) return Wait::stopped;
    incoming = got > 0 && fds[0].revents != 0;
    ready.assign(connections.size(), false);
    for (std::size_t i = 0; i < connections.size(); ++i) ready[i] = got > 0 && fds[i + 1].revents != 0;
    return Clock::now() >= deadline ? Wait::timed_out : Wait::ready;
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

    // With a state to check, every connection is read side by side and only this sign-in's
    // redirect ends the wait: anything else is refused (or dropped when it stays silent) and the
    // listener goes on. Without one, the first connection decides, as any unreadable request does.
    const bool checked = options.expected_state.has_value();
    const auto deadline = Clock::now() + options.wait;
    std::vector<Connection> connections;
    std::vector<bool> ready;
    for (;;) {
        // Without a state only one connection is served at a time: the first one decides.
        const bool listening = checked || connections.empty();
        bool incoming = false;
        if (Wait w = poll_all(listener.get(), listening, connections, deadline, stop, ready, incoming);
            w != Wait::ready)
            end_wait(w);
        const auto now = Clock::now();

        std::vector<Connection> kept;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            if (c.stage == Connection::Stage::draining) {
                if ((ready[i] && drain_some(c)) || now >= c.until) continue;  // let go
                kept.push_back(std::move(c));
                continue;
            }
            if (!ready[i] || read_some(c) == Read::more) {
                if (now < c.until) {
                    kept.push_back(std::move(c));
                    continue;
                }
                // Silent too long: no browser's redirect.
                if (checked) continue;
                throw CommandError("read failed: timed out");
            }
            if (c.failure && !checked) throw CommandError(*c.failure);
            CallbackQuery q = c.failure ? CallbackQuery{} : parse_callback_line(c.line);
            if (checked && q.state != options.expected_state) {
                refuse(c);
                kept.push_back(std::move(c));
                continue;
            }
            if (!q.code) throw CommandError("failed to parse authorization code from callback");
            g_socket_set_blocking(c.socket.get(), TRUE);
            write_all(c.socket.get(), kCallbackAnswer);
            finish_answer(c.socket.get(), stop);
            return *q.code;
        }
        connections = std::move(kept);

        while (incoming && (checked || connections.empty())) {
            GError* raw = nullptr;
            Socket connection(g_socket_accept(listener.get(), nullptr, &raw));
            Error error(raw);
            if (!connection && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) break;
            if (!connection) throw CommandError("accept failed: " + message_of(error));
            g_socket_set_blocking(connection.get(), FALSE);
            if (connections.size() == kMaxConnections) connections.erase(connections.begin());
            Connection c;
            c.socket = std::move(connection);
            c.until = Clock::now() + options.line_wait;
            connections.push_back(std::move(c));
        }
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
            // Stopped before this task could bind: it lets go of the port at once.
            if (options.expected_state && state.stopped_sign_in == options.expected_state) {
                stop->fire();
                return;
            }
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

void stop_oauth_server(SoundcloudAuthState& state, std::optional<std::string> sign_in) {
    std::lock_guard lock(state.callback_port_mutex);
    if (sign_in) state.stopped_sign_in = std::move(sign_in);
    if (state.callback_stop) state.callback_stop->fire();
    state.callback_stop.reset();
    state.callback_port.reset();
}

}  // namespace corvane_lib::soundcloud
