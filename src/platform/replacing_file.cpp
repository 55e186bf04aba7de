#include "platform/replacing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace corvane_lib::platform {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

std::string random_suffix() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(kLetters[device() % (sizeof kLetters - 1)]);
    return s;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string ReplacingFile::sibling_name(const std::string& name, const std::string& suffix) {
    const std::string tail = "." + suffix + ".part";
    std::string kept = name;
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
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string sibling = folder + sibling_name(name, random_suffix());
        Fd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (exists) (void)::fchmod(fd.get(), existing.st_mode & 07777);
        return ReplacingFile(destination, std::move(sibling), std::move(fd));
    }
    return EEXIST;
}

ReplacingFile::~ReplacingFile() {
    if (!sibling_.empty()) ::unlink(sibling_.c_str());
}

std::optional<int> ReplacingFile::commit() {
    if (::fsync(fd_.get()) != 0 || ::rename(sibling_.c_str(), destination_.c_str()) != 0) {
        int error = errno;
        return error;  // the destructor removes the sibling
    }
    sibling_.clear();
    // The rename itself reaches the disk with the folder's entry.
    const auto slash = destination_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination_.substr(0, slash);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return std::nullopt;
}

}  // namespace corvane_lib::platform
