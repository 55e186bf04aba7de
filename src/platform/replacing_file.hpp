#pragma once
// A file that replaces its destination only once it is whole.
//
// The bytes go to a hidden sibling in the destination's folder
// (".{name}.corvane-{pid}-{random}.part", the name shortened so the whole stays within 255
// bytes); `commit` flushes it to the disk and renames it over the destination in one step. A
// failure, a full disk or a kill before that leaves the destination as it was; a sibling left
// by a kill stays hidden until the next file created in that folder removes it (its process is
// gone, or it is a day old).
#include "platform/fd.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane_lib::platform {

class ReplacingFile {
public:
    /// Creates the sibling for `destination` (mode 0644 before the umask; an existing
    /// destination's permission bits are kept), after removing the stale siblings of that
    /// folder (see sweep_stale). The errno of the failure when it cannot: a destination that is
    /// a folder is EISDIR, a missing folder ENOENT.
    static std::variant<ReplacingFile, int> create(const std::string& destination);

    ReplacingFile(ReplacingFile&& o) noexcept
        : destination_(std::move(o.destination_)), sibling_(std::exchange(o.sibling_, {})), fd_(std::move(o.fd_)) {}
    ReplacingFile& operator=(ReplacingFile&&) = delete;
    /// Removes the sibling unless it was committed.
    ~ReplacingFile();

    int fd() const { return fd_.get(); }
    /// Flushes the sibling to the disk and renames it over the destination; the errno of the
    /// failure (the sibling is then removed and the destination left as it was).
    std::optional<int> commit();

    /// The hidden sibling's name for a destination named `name` with `suffix` ("corvane-{pid}-{random}").
    static std::string sibling_name(const std::string& name, const std::string& suffix);

    /// Removes from `folder` the siblings that a killed writer left: regular files of this user
    /// (links are not followed) named as sibling_name names them, whose process is gone or that
    /// were last written more than a day ago, never this process's own. Failures are ignored.
    /// How many were removed.
    static int sweep_stale(const std::string& folder);

private:
    ReplacingFile(std::string destination, std::string sibling, Fd fd)
        : destination_(std::move(destination)), sibling_(std::move(sibling)), fd_(std::move(fd)) {}
    std::string destination_;
    std::string sibling_;  ///< empty once committed or moved from
    Fd fd_;
};

}  // namespace corvane_lib::platform
