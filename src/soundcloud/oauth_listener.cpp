#include "soundcloud/oauth_listener.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace corvane_lib::soundcloud {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBindAddress = "127.0.0.1:14541";
constexpr std::size_t kReadBuffer = 8192;
// A request line longer than this is no browser redirect; stop reading instead of growing.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html><body><h1>Authorization failed</h1><p>This "
    "request does not belong to the sign-in in progress.</p></body></html>";

std::string os_error_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// The Unicode White_Space code points.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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

// Waits until `fd` has `events`, the deadline passes or `stop` fires.
Wait wait_for(int fd, short events, Clock::time_point deadline, const StopSignal& stop) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::timed_out;
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::ready; // the next call on fd reports the error
    if (fds[1].revents) return Wait::stopped;
    if (fds[0].revents) return Wait::ready;
  }
}

[[noreturn]] void end_wait(Wait w) {
  throw SoundcloudError(w == Wait::stopped ? "OAuth server stopped" : "OAuth callback timed out");
}

// A connection that sent no whole request line in time.
struct SilentConnection {};

// Bytes up to and including the first LF, or up to the end of the stream. Throws
// SilentConnection when `line_deadline` passes before the listener's own `deadline`.
std::string read_request_line(int fd, Clock::time_point line_deadline, Clock::time_point deadline,
                              const StopSignal& stop) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    if (Wait w = wait_for(fd, POLLIN, std::min(line_deadline, deadline), stop); w != Wait::ready) {
      if (w == Wait::timed_out && line_deadline < deadline) throw SilentConnection{};
      end_wait(w);
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) throw SoundcloudError("read failed: " + os_error_text(errno));
    if (n == 0) break;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    auto lf = got.find('\n');
    line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
    if (lf != std::string_view::npos) break;
    if (line.size() > kMaxLine) throw SoundcloudError("read failed: request line too long");
  }
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
    throw SoundcloudError("read failed: stream did not contain valid UTF-8");
  return line;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SoundcloudError("write response failed: " + os_error_text(errno));
    if (n == 0) throw SoundcloudError("write response failed: failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the answer, then reads what the browser still sends until it closes its side (briefly):
// closing with unread bytes would reset the connection and could drop the answer.
void finish_answer(int fd) {
  shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[kReadBuffer];
  std::size_t drained = 0;
  while (drained < 1024 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// A loopback listener on `port`, or SoundcloudError with the bind failure text.
int bind_listener(std::uint16_t port) {
  auto failed = [&](int error) {
    throw SoundcloudError("failed to bind OAuth server on " + std::string(kBindAddress) + ": " + os_error_text(error));
  };
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failed(errno);
  Fd guard(fd);
  // Lets a new sign-in bind while the last one's connection lingers; never two listeners.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failed(errno);
  if (listen(fd, 8) != 0) failed(errno);
  return guard.release();
}

} // namespace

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
    if (name == "code") q.code = std::string(piece.substr(eq + 1));
    else if (name == "state") q.state = std::string(piece.substr(eq + 1));
  }
  return q;
}

std::string run_oauth_listener(const ListenerOptions& options, const StopSignal& stop,
                               const std::function<void(std::uint16_t)>& on_bound) {
  Fd listener(bind_listener(options.port));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  if (on_bound) on_bound(ntohs(bound.sin_port));

  const auto deadline = Clock::now() + options.wait;
  for (;;) {
    if (Wait w = wait_for(listener.get(), POLLIN, deadline, stop); w != Wait::ready) end_wait(w);
    int accepted = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
    if (accepted < 0) throw SoundcloudError("accept failed: " + os_error_text(errno));
    Fd connection(accepted);
    std::string line;
    try {
      line = read_request_line(connection.get(), Clock::now() + options.line_wait, deadline, stop);
    } catch (const SilentConnection&) {
      // With a state to check this cannot be the browser's redirect; without one it ends the
      // listener like any other unreadable request.
      if (options.expected_state) continue;
      throw SoundcloudError("read failed: timed out");
    }
    CallbackQuery q = parse_callback_line(line);
    if (options.expected_state && q.state != options.expected_state) {
      // Not this sign-in's redirect: refuse it and keep waiting for the real one.
      try {
        write_all(connection.get(), kRefusedAnswer);
        finish_answer(connection.get());
      } catch (const SoundcloudError&) {
      }
      continue;
    }
    if (!q.code) throw SoundcloudError("failed to parse authorization code from callback");
    write_all(connection.get(), kCallbackAnswer);
    finish_answer(connection.get());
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

} // namespace corvane_lib::soundcloud
