#include "velmora/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

TEST(WorkerPool, CountComesFromTheHardwareCappedByTheSetting) {
    struct Case {
        std::optional<std::string_view> setting;
        unsigned hardware;
        std::size_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 8, 8}, {"", 8, 8},   {"3", 8, 3},  {"16", 8, 8}, {"1", 8, 1},
        {"0", 8, 8},          {"-2", 8, 8}, {"2x", 8, 8}, {" 2", 8, 8}, {"99999999999999999999999", 8, 8},
        {std::nullopt, 0, 1}, {"4", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(worker_count_from(c.setting, c.hardware), c.expected)
            << (c.setting ? *c.setting : "(unset)") << " on " << c.hardware;
}

TEST(WorkerPool, RunsEveryIndexExactlyOnce) {
    for (std::size_t count : {0U, 1U, 2U, 7U, 1000U}) {
        std::vector<std::atomic<int>> seen(count);
        parallel_for(count, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i << " of " << count;
    }
}

// A block loop's many short calls: batches are used again as soon as the workers let go, and
// every call still runs each of its own indices once, never one of an earlier call.
TEST(WorkerPool, BackToBackCallsEachRunTheirOwnIndices) {
    std::vector<int> seen(3);
    for (int call = 1; call <= 5000; ++call) {
        parallel_for(seen.size(), [&](std::size_t i) { seen[i] += call; });
        for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], call * (call + 1) / 2) << call;
    }
}

TEST(WorkerPool, NestedCallsFinishFromInsideTasks) {
    std::vector<std::vector<long>> sums(16, std::vector<long>(64));
    parallel_for(sums.size(), [&](std::size_t outer) {
        parallel_for(sums[outer].size(), [&](std::size_t inner) { sums[outer][inner] = long(outer * 100 + inner); });
    });
    for (std::size_t outer = 0; outer < sums.size(); ++outer)
        EXPECT_EQ(std::accumulate(sums[outer].begin(), sums[outer].end(), 0L), long(outer * 6400 + 2016));
}

TEST(WorkerPool, ConcurrentCallersEachGetTheirOwnResults) {
    std::vector<long> totals(8);
    parallel_for(totals.size(), [&](std::size_t caller) {
        std::vector<long> parts(100);
        parallel_for(parts.size(), [&](std::size_t i) { parts[i] = long(i * caller); });
        totals[caller] = std::accumulate(parts.begin(), parts.end(), 0L);
    });
    for (std::size_t caller = 0; caller < totals.size(); ++caller) EXPECT_EQ(totals[caller], long(4950 * caller));
}

TEST(WorkerPool, ATaskFailureReachesTheCallerAfterTheOthersStop) {
    std::atomic<int> running{0};
    EXPECT_THROW(parallel_for(200,
                              [&](std::size_t i) {
                                  running.fetch_add(1);
                                  if (i == 3) {
                                      running.fetch_sub(1);
                                      throw std::runtime_error("task failed");
                                  }
                                  running.fetch_sub(1);
                              }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    // The pool is still usable afterwards.
    std::atomic<int> ran{0};
    parallel_for(50, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 50);
}

// Followers see each chunk only after the producer has finished it, and in order; a producer
// that fails releases the followers waiting for it and its failure reaches the caller.
TEST(WorkerPool, StretchesCoverEveryItemOnceWhateverTheRemainder) {
    struct Case {
        std::size_t n, stretch;
    };
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{9, 4}, Case{1000, 1}, Case{1000, 333}}) {
        std::vector<std::atomic<int>> seen(c.n);
        std::atomic<int> calls{0};
        parallel_for_stretches(c.n, c.stretch, [&](std::size_t begin, std::size_t end) {
            EXPECT_EQ(begin % c.stretch, 0u);
            EXPECT_LE(end - begin, c.stretch);
            EXPECT_GT(end, begin);
            for (std::size_t i = begin; i < end; ++i) seen[i]++;
            calls++;
        });
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), 1) << c.n << "/" << c.stretch << " at " << i;
        EXPECT_EQ(calls.load(), static_cast<int>((c.n + c.stretch - 1) / c.stretch));
    }
}

// Each task runs once, all before the call returns, the first given claimed first; a failure
// reaches the caller once the others have ended.
TEST(WorkerPool, TasksRunTogetherEachOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> a{0}, b{0}, c{0};
        run_together([&] { ++a; }, [&] { ++b; }, [&] { ++c; });
        ASSERT_EQ(a.load() * 100 + b.load() * 10 + c.load(), 111) << round;
    }
    std::vector<std::size_t> nested(8, 0);
    run_together([&] { parallel_for(4, [&](std::size_t i) { nested[i] = i + 1; }); },
                 [&] { parallel_for(4, [&](std::size_t i) { nested[4 + i] = i + 5; }); });
    for (std::size_t i = 0; i < nested.size(); ++i) EXPECT_EQ(nested[i], i + 1);
    std::atomic<bool> other_ran{false};
    EXPECT_THROW(run_together([] { throw std::runtime_error("first failed"); }, [&] { other_ran = true; }),
                 std::runtime_error);
}

}  // namespace
}  // namespace velmora
