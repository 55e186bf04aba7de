#include "soundcloud/stop_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "soundcloud/tokens.hpp"

namespace corvane_lib::soundcloud {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw SoundcloudError(std::string("eventfd failed: ") + std::strerror(errno));
}

StopSignal::~StopSignal() { close(fd_); }

void StopSignal::fire() {
  // The counter is never read back, so it stays readable for every later poll.
  std::uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n; // a full counter is already "fired"
}

} // namespace corvane_lib::soundcloud
