#include "logging/log.hpp"

#include "platform/fd.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace corvane_lib::logging {
namespace {

constexpr const char* kFileName = "corvane.log";
constexpr const char* kPreviousName = "corvane.log.1";

// One rotation at a time: two writers that both found the file full must not set aside the
// fresh file the other just started.
std::mutex rotation;

// Opens the log for appending; sets the full file aside first.
platform::Fd open_for_append(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / kFileName;
    platform::Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fd;
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);  // a log from before it was private
    if (static_cast<std::uint64_t>(st.st_size) < kRotateBytes) return fd;
    std::lock_guard lock(rotation);
    struct stat now {};
    // Still the same, still full file under the name: no other writer rotated meanwhile.
    if (::stat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
        ::rename(file.c_str(), (dir / kPreviousName).c_str()) == 0)
        fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd;
}

// Reads or writes all of `n` bytes, retrying on interruption and short transfers.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::string format_log_time(const std::timespec& when) {
    std::tm tm{};
    if (!localtime_r(&when.tv_sec, &tm)) gmtime_r(&when.tv_sec, &tm);
    char buf[64];
    long ms = when.tv_nsec / 1000000;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void append_line(const std::filesystem::path* log_dir, std::string_view message) {
    if (!log_dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*log_dir, ec);  // a failure shows up as a failed open
    std::timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string line = format_log_time(now);
    line += ' ';
    line += message;
    line += '\n';
    platform::Fd fd = open_for_append(*log_dir);
    if (!fd) return;
    write_all(fd.get(), line.data(), line.size());  // a failed write loses the line, nothing more
}

std::string read_tail(const std::filesystem::path* log_dir, std::uint64_t max_bytes) {
    if (!log_dir) return std::string(kLogUnavailable);
    max_bytes = std::min(max_bytes, kMaxTailBytes);
    platform::Fd fd(::open((*log_dir / kFileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::string(kLogUnavailable);

    std::uint64_t start = 0;
    std::uint64_t length = UINT64_MAX;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
        length = static_cast<std::uint64_t>(st.st_size);
        start = length >= max_bytes ? length - max_bytes : 0;
    }
    // One byte before the window tells whether its first line is whole.
    std::uint64_t from = start > 0 ? start - 1 : 0;
    if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::string(kLogUnavailable);
    // Up to the length seen above: lines appended meanwhile (the engine supervisor writes from
    // other threads) must not widen the window.
    std::string bytes;
    char buf[16384];
    for (std::uint64_t left = length - from; left > 0;) {
        ssize_t r = ::read(fd.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::string(kLogUnavailable);
        }
        if (r == 0) break;
        bytes.append(buf, static_cast<std::size_t>(r));
        left -= static_cast<std::uint64_t>(r);
        // Without the file's length the reading starts at 0: keep only the window's worth.
        if (bytes.size() > 2 * (max_bytes + 1)) bytes.erase(0, bytes.size() - (max_bytes + 1));
    }
    if (length == UINT64_MAX && bytes.size() > max_bytes + 1) {
        bytes.erase(0, bytes.size() - (max_bytes + 1));
        start = 1;  // the window does not start the file
    }

    std::string text = platform::utf8_lossy(bytes);
    if (start > 0) {
        auto nl = text.find('\n');
        if (nl != std::string::npos) return text.substr(nl + 1);
    }
    return text;
}

void append_log_line(const corvane_shell::App& app, std::string_view message) {
    auto dir = app.path().app_log_dir();
    append_line(corvane_shell::folder(dir), message);
}

std::string read_log_tail(const corvane_shell::App& app, std::uint64_t max_bytes) {
    auto dir = app.path().app_log_dir();
    return read_tail(corvane_shell::folder(dir), max_bytes);
}

}  // namespace corvane_lib::logging
