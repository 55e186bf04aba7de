#pragma once
// A one-way "stop now" flag that a thread blocked in poll() can wait on.
namespace corvane_lib::soundcloud {

class StopSignal {
public:
  /// Throws SoundcloudError when the system gives no event descriptor.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Raises the flag; later and earlier waiters both see it. Safe from any thread.
  void fire();
  /// A descriptor that becomes readable once the flag is raised.
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

} // namespace corvane_lib::soundcloud
