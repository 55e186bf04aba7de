#include "velmora/sidecar/startup.hpp"

#include <cstdlib>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::sidecar {

namespace fs = std::filesystem;

fs::path system_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
    return fs::path("/tmp");
}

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
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);  // never follows links inside
        ++removed;
    }
    return removed;
}

void keep_freed_memory_for_reuse() noexcept {
    // Large blocks from the heap rather than their own mappings (which are unmapped on free),
    // and no trimming of the heap's top while a command runs.
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void release_free_memory() noexcept { ::malloc_trim(0); }

std::string engine_version() {
#ifdef VELMORA_VERSION
    return VELMORA_VERSION;
#else
    return "0.0.0";
#endif
}

}  // namespace velmora::sidecar
