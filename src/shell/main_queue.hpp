#pragma once
// Runs closures on the main thread, in the order they were posted, from any thread.
//
// Built on the default GLib main context: the window's GTK loop and the headless harness's plain
// loop both iterate it. One idle source drains the whole queue, so order is strictly FIFO.
#include <deque>
#include <functional>
#include <mutex>

namespace corvane_shell {

class MainQueue {
public:
    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;
    ~MainQueue();

    void post(std::function<void()> fn);

    /// Runs everything posted so far on the calling thread (tests without a running loop).
    void drain();

private:
    static int on_idle(void* self);
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    unsigned source_id_ = 0;  // the pending idle source, 0 when none
};

}  // namespace corvane_shell
