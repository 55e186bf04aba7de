#include "platform/regular_file.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace corvane_lib::platform {
namespace {

OpenRefusal not_regular(const std::string& path) { return {0, "'" + path + "' is not a regular file"}; }
OpenRefusal failed(int error) { return {error, os_error_text(error)}; }

}  // namespace

std::variant<Fd, OpenRefusal> open_regular_file(const std::string& path) {
    // The kind first, so that no device or FIFO is even opened in the usual case.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return failed(errno);
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path);
    // Reads of a regular file never wait anyway; the flag goes so the descriptor is ordinary.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace corvane_lib::platform
