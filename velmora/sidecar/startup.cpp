#include "velmora/sidecar/startup.hpp"

#include "velmora/io/staged_files.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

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

int cleanup_stale_staged_files() {
    int removed = 0;
    if (const char* dir = std::getenv("CORVANE_ARTIFACT_DIR"); dir != nullptr && *dir != '\0')
        removed += staged::sweep_stale_staged(fs::path(dir));
    removed += staged::sweep_stale_staged(system_temp_dir() / "corvane-render");
    return removed;
}

void restart_with_huge_page_heap(int argc, char** argv) noexcept {
    constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
    const char* current = std::getenv("GLIBC_TUNABLES");
    std::string tunables = current ? current : "";
    // Present already (our own restart, or the user's choice): never restart twice.
    if (tunables.find("glibc.malloc.hugetlb=") != std::string::npos) return;
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    tunables = tunables.empty() ? kTunable : tunables + ":" + kTunable;
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Still here: carry on with the ordinary heap.
    if (current)
        ::setenv("GLIBC_TUNABLES", current, 1);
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
