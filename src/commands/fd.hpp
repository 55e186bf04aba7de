#pragma once
// An owned file descriptor, closed when it goes out of scope.
#include <unistd.h>

namespace corvane_lib::commands {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

} // namespace corvane_lib::commands
