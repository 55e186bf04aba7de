/*
 * Gives a file a hidden temporary name beside its destination and later moves it into place.
 * create_sibling sweeps the folder, then creates the file; the caller fills and closes it and
 * passes it to publish, or to remove_quietly to give it up. The process id inside the name is the
 * link between the two halves: sibling_name writes it, and staged_owner reads it back so that the
 * sweep can tell whose file it is.
 */
#include "velmora/io/staged_files.hpp"

#include "velmora/core/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace velmora::staged {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".velmora-";
constexpr std::size_t kRandomDigits = 16;

std::string random_part() {
    std::random_device rd;
    char buf[kRandomDigits + 1];
    // Two 32-bit values at 8 digits apiece give the 16 lower-case hex digits that staged_owner
    // checks for.
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return buf;
}

// `text` cut to at most `bytes` bytes without splitting a UTF-8 character.
std::string cut_utf8(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut
    // would fall inside a character, so it moves back: "aé" is 3 bytes, and a limit of 2 gives
    // "a".
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// fsync of a file or folder; the error number, 0 on success.
int sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fsync(fd) != 0) err = errno;
    ::close(fd);
    return err;
}

}  // namespace

fs::path sibling_name(const fs::path& destination, pid_t pid, std::string_view random) {
    const std::string tag = std::string(kMarker) + std::to_string(pid) + "-" + std::string(random);
    std::string extension = destination.extension().string();
    // "." + stem + tag + extension within the limit; an absurd extension gives way first.
    if (1 + tag.size() + extension.size() >= MAX_NAME_BYTES) extension.clear();
    // At least 1 here, since the test above clears an extension that would leave nothing. For pid
    // 1234 and ".wav" the tag takes 9 + 4 + 1 + 16 = 30 bytes, so the stem may have 255 - 1 - 30 -
    // 4 = 220.
    const std::size_t room = MAX_NAME_BYTES - 1 - tag.size() - extension.size();
    const std::string stem = cut_utf8(destination.stem().string(), room);
    return destination.parent_path() / ("." + stem + tag + extension);
}

std::optional<pid_t> staged_owner(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    // Searched from the end, because the stem comes from the destination and may contain the
    // marker itself.
    const std::size_t at = name.rfind(kMarker);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view rest = name.substr(at + kMarker.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
    // Nine digits at most keep the number below 2^31, so neither stol nor the cast to pid_t can
    // overflow.
    if (pid_text.size() > 9 || !all_of(pid_text, is_digit)) return std::nullopt;
    if (rest.size() < kRandomDigits || !all_of(rest.substr(0, kRandomDigits), is_hex)) return std::nullopt;
    const std::string_view extension = rest.substr(kRandomDigits);
    if (!extension.empty() && (extension.front() != '.' || extension.find('/') != std::string_view::npos))
        return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

fs::path create_sibling(const fs::path& destination) {
    // What an engine killed while writing here left behind goes before a new file is staged.
    sweep_stale_staged(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
    const pid_t pid = ::getpid();
    // O_EXCL makes a taken name fail with EEXIST, which is worth another random part; other errors
    // would repeat, so they throw at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = sibling_name(destination, pid, random_part());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) throw_errno("cannot create temporary file", candidate, errno);
    }
    throw_errno("cannot create temporary file", destination, EEXIST);
}

fs::path reserve_sibling(const fs::path& destination) {
    const fs::path path = create_sibling(destination);
    ::unlink(path.c_str());
    return path;
}

void publish(const fs::path& staged, const fs::path& destination) {
    // The data must be on disk before the rename; otherwise a power cut could leave the final name
    // on a file whose contents were not yet written.
    if (const int err = sync_path(staged, O_RDONLY); err != 0)
        throw WriteError(std::string(std::strerror(err)) + ": '" + staged.string() + "'");
    fs::rename(staged, destination);
    // The rename itself reaches the disk with the folder; a failure here loses nothing.
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    sync_path(folder, O_RDONLY | O_DIRECTORY);
}

void remove_quietly(const fs::path& path) noexcept {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

// kill can also fail with EPERM, which means the process exists under another user, so ESRCH alone
// counts as gone. Zero and negative values address process groups and are refused.
bool process_gone(pid_t pid) noexcept { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

int sweep_stale_staged(const fs::path& folder, std::chrono::seconds max_age) {
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const pid_t self = ::getpid();
    const std::time_t now = std::time(nullptr);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto owner = staged_owner(it->path().filename().string());
        // This process may still be writing its own staged files, so they stay whatever their age.
        if (!owner || *owner == self) continue;
        // lstat looks at a link itself, so a link with a matching name fails the S_ISREG test and
        // stays.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Age also catches files whose process id has since been reused by a living process. By
        // default a file must be more than 86,400 seconds old.
        const bool old = now - st.st_mtime > static_cast<std::time_t>(max_age.count());
        if (!old && !process_gone(*owner)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace velmora::staged
