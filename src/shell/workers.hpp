#pragma once
// The async runtime's workers: a fixed pool of threads running tasks in submission order.
// Tasks may block (network, child processes); the pool is sized so a few blocked tasks do not
// starve the rest.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane_shell {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    /// Lets queued tasks finish, then joins the threads. When the pool's owner is released from
    /// one of its own workers (a task held the last reference), that worker is let go instead of
    /// joining itself; it ends once its task returns.
    ~WorkerPool();

    void spawn(std::function<void()> task);

private:
    // Shared with the threads, so a worker let go by the destructor never touches freed state.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::vector<std::thread> threads_;
};

}  // namespace corvane_shell
