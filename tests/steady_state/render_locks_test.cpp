// The render's steady state takes no lock per block: every pthread_mutex_lock and every wait
// on a condition variable in the process is counted (the symbols are interposed in this
// binary alone and forwarded to the C library), and a whole render of 90 s must make as many
// as one of 30 s, give or take a few that do not scale with the blocks (a plan made once per
// thread, say).
#include "long_mix.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<std::size_t> g_locks{0};
std::atomic<std::size_t> g_waits{0};

// The C library's own function, looked up on first use (no static guard: that could lock).
template <typename Fn>
Fn next_definition(std::atomic<Fn>& cached, const char* name) {
    Fn fn = cached.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cached.store(fn, std::memory_order_release);
    }
    return fn;
}

using MutexLock = int (*)(pthread_mutex_t*);
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using CondClockWait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
std::atomic<MutexLock> g_mutex_lock{nullptr};
std::atomic<CondWait> g_cond_wait{nullptr};
std::atomic<CondTimedWait> g_cond_timedwait{nullptr};
std::atomic<CondClockWait> g_cond_clockwait{nullptr};

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    g_locks.fetch_add(1, std::memory_order_relaxed);
    return next_definition(g_mutex_lock, "pthread_mutex_lock")(mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    g_waits.fetch_add(1, std::memory_order_relaxed);
    return next_definition(g_cond_wait, "pthread_cond_wait")(cond, mutex);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until) {
    g_waits.fetch_add(1, std::memory_order_relaxed);
    return next_definition(g_cond_timedwait, "pthread_cond_timedwait")(cond, mutex, until);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const timespec* until) {
    g_waits.fetch_add(1, std::memory_order_relaxed);
    return next_definition(g_cond_clockwait, "pthread_cond_clockwait")(cond, mutex, clock, until);
}

}  // extern "C"

namespace {

struct Counts {
    std::size_t locks = 0;
    std::size_t waits = 0;
};

Counts counted(const auto& body) {
    const Counts before{g_locks.load(), g_waits.load()};
    body();
    return Counts{g_locks.load() - before.locks, g_waits.load() - before.waits};
}

// The counting sees the standard library's locks and waits, or the render's zero would mean
// nothing.
TEST(RenderSteadyState, LocksAndWaitsAreCounted) {
    std::mutex mutex;
    std::condition_variable woken;
    const Counts c = counted([&] {
        std::unique_lock lock(mutex);
        woken.wait_for(lock, std::chrono::milliseconds(1));
        woken.wait_until(lock, std::chrono::system_clock::now() + std::chrono::milliseconds(1));
    });
    EXPECT_GE(c.locks, 1U);
    EXPECT_GE(c.waits, 2U);
}

TEST(RenderSteadyState, LocksAndWaitsDoNotGrowWithTheBlocks) {
    testsupport::TempDir dir;
    steady_state::LongMixRender(dir.path(), 10.0).run();  // whatever is made once per process
    const steady_state::LongMixRender short_mix(dir.path(), 30.0), long_mix(dir.path(), 90.0);
    const Counts short_render = counted([&] { short_mix.run(); });
    const Counts long_render = counted([&] { long_mix.run(); });
    // 30 s and 90 s are about 20 and 60 blocks of 65,536 frames through each of four passes,
    // each block through a dozen loops over channels and pieces.
    std::printf("30 s render: %zu locks, %zu waits; 90 s render: %zu locks, %zu waits\n", short_render.locks,
                short_render.waits, long_render.locks, long_render.waits);
    EXPECT_LE(long_render.locks, short_render.locks + 16);
    EXPECT_LE(long_render.waits, short_render.waits + 4);
}

}  // namespace
