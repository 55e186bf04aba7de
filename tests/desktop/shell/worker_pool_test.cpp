// The worker pool when its owner is released from inside one of its own tasks.
#include "shell/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

TEST(WorkerPool, ReleasedFromItsOwnWorkerLetsThatWorkerGo) {
    auto pool = std::make_shared<corvane_shell::WorkerPool>(2);
    std::weak_ptr<corvane_shell::WorkerPool> watch = pool;
    std::atomic<bool> main_released{false};
    pool->spawn([held = pool, &main_released]() mutable {
        while (!main_released) std::this_thread::yield();
        held.reset();  // the last reference: the pool is destroyed on this worker
    });
    pool.reset();
    main_released = true;
    for (int i = 0; i < 5000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());  // and the process did not end on a self-join
}

}  // namespace
