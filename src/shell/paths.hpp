#pragma once
// The path service: the per-user folders named by the application identifier.
//
// On Linux both the "roaming" and the "local" application-data folders are $XDG_DATA_HOME
// (default ~/.local/share); the cache folder is $XDG_CACHE_HOME (default ~/.cache). Every call
// reads the environment anew, so nothing is cached. A relative XDG value is ignored, as the
// XDG base-directory rules say.
#include <filesystem>
#include <string>
#include <variant>

namespace corvane_shell {

/// A folder, or the resolver's error text.
using PathResult = std::variant<std::filesystem::path, std::string>;

class PathService {
public:
    explicit PathService(std::string identifier) : identifier_(std::move(identifier)) {}

    /// Roaming application data, then the identifier (holds `artifacts`).
    PathResult app_data_dir() const;
    /// Local application data, then the identifier.
    PathResult app_local_data_dir() const;
    /// The local folder, then `logs`.
    PathResult app_log_dir() const;
    /// The cache folder, then the identifier (the web view's caches).
    PathResult app_cache_dir() const;
    /// The installed application's resource folder: the folder of the running executable.
    PathResult resource_dir() const;
    /// $TMPDIR or /tmp.
    static std::filesystem::path temp_dir();

    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

/// The folder in a PathResult, or nullptr when it holds an error.
inline const std::filesystem::path* folder(const PathResult& r) { return std::get_if<std::filesystem::path>(&r); }

}  // namespace corvane_shell
