#pragma once
// Opening a user's path for reading only when it is a regular file. Anything else (a FIFO, a
// device, a socket, a folder) is refused before a read can wait on it: a FIFO without a writer
// would hold the opening thread for ever.
#include "platform/fd.hpp"

#include <string>
#include <variant>

namespace corvane_lib::platform {

struct OpenRefusal {
    int error = 0;     ///< the system's error number; 0 when the file is not a regular one
    std::string text;  ///< "No such file or directory (os error 2)", "'{path}' is not a regular file"
};

/// The descriptor of `path` opened read-only (links followed), or why not. Never waits on the
/// file: the kind is checked before the open and again on the descriptor, which is opened
/// without blocking, so a path swapped in between is refused as well.
std::variant<Fd, OpenRefusal> open_regular_file(const std::string& path);

}  // namespace corvane_lib::platform
