#pragma once
// The async runtime's workers: a fixed pool of threads running tasks in submission order.
// Tasks may block (network, child processes); the pool is sized so a few blocked tasks do not
// starve the rest.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane_shell {

class WorkerPool {
public:
  explicit WorkerPool(unsigned threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  /// Lets queued tasks finish, then joins the threads.
  ~WorkerPool();

  void spawn(std::function<void()> task);

private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace corvane_shell
