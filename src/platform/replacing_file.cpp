/*
 * Replaces a file by filling a sibling in the same folder and renaming it over the destination, so
 * a reader finds the old content or the new. An object destroyed without a successful commit
 * removes its sibling. The sibling's name carries the writer's process id, which lets a later
 * create sweep away what a killed process left there, so building and parsing that name must stay
 * in step.
 */
#include "platform/replacing_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

namespace corvane_lib::platform {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kRandomLetters = 8;
constexpr std::string_view kPartTail = ".part";
constexpr std::string_view kMarker = "corvane-";  // before the writer's process id
// Age from which a sibling is stale whatever its process id says (the id may have been reused).
constexpr std::time_t kStaleAfterSeconds = 24 * 60 * 60;

std::string random_suffix() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string s;
    for (std::size_t i = 0; i < kRandomLetters; ++i) s.push_back(kLetters[device() % (sizeof kLetters - 1)]);
    return s;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// The writer's process id of a sibling's name (".{name}.corvane-{pid}-{8 letters}.part"), or
// none for any other name.
std::optional<pid_t> sibling_owner(std::string_view name) {
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(kPartTail)) return std::nullopt;
    name.remove_suffix(kPartTail.size());
    // For ".a.txt.corvane-4242-abcdefgh.part" the last dot leaves the tag "corvane-4242-abcdefgh".
    // A dot at 0 is the leading one, with no destination name before the tag.
    const auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
    std::string_view tag = name.substr(dot + 1);
    if (!tag.starts_with(kMarker)) return std::nullopt;
    tag.remove_prefix(kMarker.size());
    const auto dash = tag.find('-');
    // At most nine digits, so the number fits a 32-bit pid_t and stol cannot overflow.
    if (dash == std::string_view::npos || dash == 0 || dash > 9) return std::nullopt;
    const std::string_view pid = tag.substr(0, dash), letters = tag.substr(dash + 1);
    if (letters.size() != kRandomLetters) return std::nullopt;
    for (char c : pid)
        if (!is_digit(c)) return std::nullopt;
    for (char c : letters)
        if (!is_letter(c)) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

int ReplacingFile::sweep_stale(const std::string& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    // On success closedir closes the descriptor too, so dir gives it up only afterwards; if
    // fdopendir fails, dir still closes it.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir.get()), ::closedir);
    if (!listing) return 0;
    const int fd = dir.release();  // the listing owns it now
    const pid_t self = ::getpid();
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    while (const dirent* e = ::readdir(listing.get())) {
        const auto owner = sibling_owner(e->d_name);
        // A sibling with this process's id may belong to a replacement still under way.
        if (!owner || *owner == self) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Signal 0 only asks whether the process exists. EPERM means it does, so only ESRCH counts
        // as gone; id 0 would address the caller's own process group and is left to the age test.
        const bool gone = *owner > 0 && ::kill(*owner, 0) != 0 && errno == ESRCH;
        if (!gone && now - st.st_mtime <= kStaleAfterSeconds) continue;
        if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
    }
    return removed;
}

std::string ReplacingFile::sibling_name(const std::string& name, const std::string& suffix) {
    const std::string tail = "." + suffix + ".part";
    std::string kept = name;
    // With process id 4242 the tail is 27 bytes, so a long name is cut at 255 - 1 - 27 = 227.
    // kept[227] is the first byte dropped; the cut moves back while that byte continues a UTF-8
    // character.
    if (1 + kept.size() + tail.size() > kMaxNameBytes) {
        std::size_t cut = kMaxNameBytes - 1 - tail.size();
        while (cut > 0 && is_continuation(kept[cut])) --cut;  // never half a character
        kept.resize(cut);
    }
    return "." + kept + tail;
}

std::variant<ReplacingFile, int> ReplacingFile::create(const std::string& destination) {
    struct stat existing {};
    const bool exists = ::stat(destination.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return EISDIR;

    const auto slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (name.empty()) return EISDIR;
    // What a writer killed here before left behind goes before a new sibling is made.
    sweep_stale(folder);
    const std::string owner = std::string(kMarker) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string sibling = folder + sibling_name(name, owner + random_suffix());
        // O_EXCL refuses a name that is already there; only that clash is tried again, with new
        // letters.
        Fd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) {
            if (errno == EEXIST) continue;
            return errno;
        }
        // Set explicitly because the umask narrows the mode given to open; a new destination keeps
        // 0644 less the umask.
        if (exists) (void)::fchmod(fd.get(), existing.st_mode & 07777);
        return ReplacingFile(destination, std::move(sibling), std::move(fd));
    }
    return EEXIST;
}

ReplacingFile::~ReplacingFile() {
    if (!sibling_.empty()) ::unlink(sibling_.c_str());
}

std::optional<int> ReplacingFile::commit() {
    // Synced before the rename, or a crash could leave the destination naming content that never
    // reached the disk.
    if (::fsync(fd_.get()) != 0 || ::rename(sibling_.c_str(), destination_.c_str()) != 0) {
        int error = errno;
        return error;  // the destructor removes the sibling
    }
    sibling_.clear();
    // The rename itself reaches the disk with the folder's entry.
    const auto slash = destination_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination_.substr(0, slash);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is not reported, as the new file is already in place.
    if (dir) (void)::fsync(dir.get());
    return std::nullopt;
}

}  // namespace corvane_lib::platform
