#include "shell/paths.hpp"

#include <cstdlib>

namespace corvane_shell {
namespace {

// $name when it is an absolute path, else $HOME joined with `fallback`.
PathResult xdg_dir(const char* name, const char* fallback) {
    if (const char* v = std::getenv(name); v && *v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::string("could not resolve the home folder: HOME is not set");
    return std::filesystem::path(home) / fallback;
}

PathResult joined(PathResult base, const std::string& leaf) {
    if (auto* p = folder(base)) return *p / leaf;
    return base;
}

}  // namespace

PathResult PathService::app_data_dir() const { return joined(xdg_dir("XDG_DATA_HOME", ".local/share"), identifier_); }

PathResult PathService::app_local_data_dir() const { return app_data_dir(); }

PathResult PathService::app_log_dir() const { return joined(app_local_data_dir(), "logs"); }

PathResult PathService::app_cache_dir() const { return joined(xdg_dir("XDG_CACHE_HOME", ".cache"), identifier_); }

PathResult PathService::resource_dir() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "could not resolve the resource folder: " + ec.message();
    return exe.parent_path();
}

std::filesystem::path PathService::temp_dir() {
    if (const char* v = std::getenv("TMPDIR"); v && *v) return v;
    return "/tmp";
}

}  // namespace corvane_shell
