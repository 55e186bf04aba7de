#include "platform/fd.hpp"

#include <unistd.h>

namespace corvane_lib::platform {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
    // close() is not retried: on Linux the descriptor is gone even when it reports EINTR.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace corvane_lib::platform
