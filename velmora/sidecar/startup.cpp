#include "velmora/sidecar/startup.hpp"

#include "velmora/io/staged_files.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::sidecar {

namespace fs = std::filesystem;

fs::path system_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
    return fs::path("/tmp");
}

std::string engine_folder_prefix(const std::string& prefix) { return prefix + std::to_string(::getpid()) + "_"; }

namespace {

// The engine id in a preview folder's name, none when the name carries none.
std::optional<pid_t> preview_owner(const std::string& name) {
    for (const char* prefix : {"velmora_preview_render_", "velmora_preview_"}) {
        const std::string p = prefix;
        if (name.rfind(p, 0) != 0) continue;
        const std::size_t end = name.find('_', p.size());
        if (end == std::string::npos || end == p.size() || end - p.size() > 9) return std::nullopt;
        const std::string digits = name.substr(p.size(), end - p.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::stol(digits));
    }
    return std::nullopt;
}

}  // namespace

int cleanup_stale_previews(const fs::path& temp_dir) {
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.rfind("velmora_preview_", 0) != 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A running engine's folder stays; its id is in the name.
        if (const auto owner = preview_owner(name); owner && *owner != ::getpid() && !staged::process_gone(*owner))
            continue;
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);  // never follows links inside
        ++removed;
    }
    return removed;
}

bool private_dir(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace {

constexpr const char* kNotePrefix = "render-";
constexpr const char* kNoteSuffix = ".folder";
constexpr std::size_t kNoteMaxBytes = 4096;  ///< longer than any path the system takes

// The engine id of a render note's name ("render-{pid}.folder"), none for any other name.
std::optional<pid_t> note_owner(const std::string& name) {
    const std::string prefix = kNotePrefix, suffix = kNoteSuffix;
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 || !name.ends_with(suffix))
        return std::nullopt;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(digits));
}

// The folder a note names, none when the note cannot be read (opened without following links).
std::optional<fs::path> read_note(const fs::path& note) {
    const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text(kNoteMaxBytes, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return fs::path(text);
}

// Sweeps the output folders of renders whose engine is gone, as their notes in `folder` name
// them, and removes those notes. Notes of running engines stay.
int sweep_noted_render_folders(const fs::path& folder) {
    if (!private_dir(folder)) return 0;
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto owner = note_owner(it->path().filename().string());
        if (!owner || (*owner != ::getpid() && !staged::process_gone(*owner))) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (const auto output = read_note(it->path())) removed += staged::sweep_stale_staged(*output);
        staged::remove_quietly(it->path());
    }
    return removed;
}

}  // namespace

int cleanup_stale_staged_files() {
    int removed = 0;
    if (const char* dir = std::getenv("CORVANE_ARTIFACT_DIR"); dir != nullptr && *dir != '\0')
        removed += staged::sweep_stale_staged(fs::path(dir));
    const fs::path fallback = system_temp_dir() / "corvane-render";
    removed += sweep_noted_render_folders(fallback);
    removed += staged::sweep_stale_staged(fallback);
    return removed;
}

std::optional<fs::path> note_render_folder(const fs::path& private_folder, const fs::path& output_folder) {
    if (!private_dir(private_folder)) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = fs::absolute(output_folder, ec);
    if (ec) return std::nullopt;
    const std::string text = absolute.string();
    if (text.empty() || text.size() >= kNoteMaxBytes) return std::nullopt;
    const fs::path note = private_folder / (kNotePrefix + std::to_string(::getpid()) + kNoteSuffix);
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!whole) {
        staged::remove_quietly(note);
        return std::nullopt;
    }
    return note;
}

void restart_with_huge_page_heap(int argc, char** argv) noexcept {
    constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
    // Set across the restart only: what GLIBC_TUNABLES held before it ("=" and the value), or
    // empty when it was unset.
    constexpr const char* kBefore = "VELMORA_TUNABLES_BEFORE_RESTART";
    if (const char* before = std::getenv(kBefore)) {
        // Restarted: the allocator has read its setting at start. What this process starts gets
        // the environment this program was given, with no tuning of ours in it.
        if (before[0] == '=')
            ::setenv("GLIBC_TUNABLES", before + 1, 1);
        else
            ::unsetenv("GLIBC_TUNABLES");
        ::unsetenv(kBefore);
        return;
    }
    const char* current = std::getenv("GLIBC_TUNABLES");
    std::string tunables = current ? current : "";
    // Present already: the user's own choice, kept as it is.
    if (tunables.find("glibc.malloc.hugetlb=") != std::string::npos) return;
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    // The program's own path rather than /proc/self/exe, so that the process table shows the
    // program's name (the last part of the path run) and not "exe".
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    const std::string before = current ? std::string("=") + current : std::string();
    tunables = tunables.empty() ? kTunable : tunables + ":" + kTunable;
    if (::setenv(kBefore, before.c_str(), 1) != 0 || ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) {
        ::unsetenv(kBefore);
        return;
    }
    ::execv(self, argv);
    // Still here: carry on with the ordinary heap.
    ::unsetenv(kBefore);
    if (current)
        ::setenv("GLIBC_TUNABLES", before.c_str() + 1, 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

std::string engine_version() {
#ifdef VELMORA_VERSION
    return VELMORA_VERSION;
#else
    return "0.0.0";
#endif
}

}  // namespace velmora::sidecar
