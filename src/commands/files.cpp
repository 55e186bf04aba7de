#include "commands/files.hpp"

#include "logging/log.hpp"
#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"
#include "shell/command_error.hpp"
#include "shell/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>

namespace corvane_lib::commands {

using corvane_shell::CommandError;
namespace {

using platform::Fd;
using platform::kShortRead;
using platform::os_error_text;

constexpr std::string_view kNoticesName = "THIRD-PARTY-NOTICES.txt";
constexpr std::uint64_t kMaxSeek = 0x7FFFFFFFFFFFFFFFull;  // the platform's seek takes a signed 64-bit offset

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

struct Kept {
    std::string name;
    std::uint64_t size;
    std::int64_t mtime_ns;
};

}  // namespace

std::vector<std::uint8_t> read_bytes(const std::string& path, std::uint64_t offset, std::uint64_t len) {
    // Called on the main thread: a FIFO or a device must be refused, not waited on.
    auto opened = platform::open_regular_file(path);
    if (auto* no = std::get_if<platform::OpenRefusal>(&opened))
        throw CommandError("read_bytes: " + path + ": " + no->text);
    Fd fd = std::move(std::get<Fd>(opened));
    if (offset > kMaxSeek) throw CommandError("read_bytes seek: " + os_error_text(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw CommandError("read_bytes seek: " + os_error_text(errno));
    if (len == 0) return {};
    if (len > kReadBytesLimit)
        throw CommandError("read_bytes: len " + std::to_string(len) + " is above the limit of " +
                           std::to_string(kReadBytesLimit) + " bytes");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw CommandError("read_bytes read: " + os_error_text(errno));
    // A file that cannot hold the range fails before anything is allocated. Files that report no
    // size (procfs, sysfs) are read to their end instead.
    if (st.st_size > 0) {
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (offset > size || len > size - offset) throw CommandError("read_bytes read: " + std::string(kShortRead));
    }
    std::vector<std::uint8_t> buf;
    try {
        buf.resize(len);
    } catch (const std::bad_alloc&) {
        throw CommandError("read_bytes: cannot allocate " + std::to_string(len) + " bytes");
    }
    std::uint64_t done = 0;
    while (done < len) {
        ssize_t r = ::read(fd.get(), buf.data() + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw CommandError("read_bytes read: " + os_error_text(errno));
        }
        if (r == 0) throw CommandError("read_bytes read: " + std::string(kShortRead));
        done += static_cast<std::uint64_t>(r);
    }
    return buf;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void delete_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw CommandError("Failed to delete " + path + ": " + os_error_text(errno));
}

std::string temp_dir_text() { return platform::utf8_lossy(corvane_shell::PathService::temp_dir().string()); }

std::string read_notices(const std::filesystem::path* resource, const std::filesystem::path& build_fallback) {
    std::vector<std::filesystem::path> places;
    if (resource) {
        places.push_back(*resource / "resources" / kNoticesName);
        places.push_back(*resource / kNoticesName);
    }
    places.push_back(build_fallback / kNoticesName);
    for (const auto& p : places)
        if (auto text = read_utf8_file(p)) return *text;
    return "Third-party notices unavailable in this build.";
}

PruneResult prune_artifacts_in(const std::filesystem::path& artifact_dir, const std::vector<std::string>& keep_list,
                               std::uint64_t max_bytes) {
    PruneResult result;
    struct stat dir_st {};
    if (::stat(artifact_dir.c_str(), &dir_st) != 0) return result;
    const std::set<std::string> keep(keep_list.begin(), keep_list.end());

    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(artifact_dir.c_str()), ::closedir);
    if (!dir) throw CommandError(os_error_text(errno));
    std::vector<Kept> kept;
    std::uint64_t total = 0;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) throw CommandError(os_error_text(errno));
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::filesystem::path path = artifact_dir / name;
        struct stat st {};
        // Links are followed; folders, broken links and unreadable entries are left alone.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (keep.count(platform::utf8_lossy(path.string()))) {
            auto size = static_cast<std::uint64_t>(st.st_size);
            kept.push_back({std::string(name), size,
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
            total += size;
        } else if (::unlink(path.c_str()) != 0) {
            throw CommandError(os_error_text(errno));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.mtime_ns < b.mtime_ns; });
    for (const auto& k : kept) {
        if (total <= max_bytes) break;
        if (::unlink((artifact_dir / k.name).c_str()) != 0) throw CommandError(os_error_text(errno));
        ++result.deleted;
        result.freed_bytes += k.size;
        total -= k.size;
    }
    return result;
}

corvane_shell::Json pick_file(corvane_shell::App& app) {
    corvane_shell::Json options = {
        {"multiple", false},
        {"directory", false},
        {"filters", {{{"name", "Audio files"}, {"extensions", {"wav", "flac", "aif", "aiff", "mp3"}}}}},
    };
    auto answer = std::make_shared<std::promise<corvane_shell::Json>>();
    auto chosen = answer->get_future();
    // Dialogs belong to the main thread; this worker waits until the user closes it.
    app.run_on_main_thread([handle = app.handle(), options, answer] {
        auto* platform = handle->platform();
        if (!platform) {
            answer->set_value(nullptr);
            return;
        }
        platform->open_dialog(options, [answer](corvane_shell::Json v) { answer->set_value(std::move(v)); });
    });
    corvane_shell::Json path = chosen.get();
    if (!path.is_string()) return nullptr;
    const auto& text = path.get_ref<const std::string&>();
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        throw CommandError("path contains invalid UTF-8 characters");
    return path;
}

}  // namespace corvane_lib::commands
