#pragma once
// A one-way "stop now" flag that a thread blocked on a socket wait can be woken by.
typedef struct _GCancellable GCancellable;

namespace corvane_lib::soundcloud {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    /// Raises the flag; later and earlier waiters both see it. Safe from any thread.
    void fire();
    /// The cancellable that socket waits take.
    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
};

}  // namespace corvane_lib::soundcloud
