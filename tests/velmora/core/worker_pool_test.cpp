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

// Every item is made once and taken once, in order, after it was made and before its slot is
// made again; a count that is no whole number of batches, and none, included.
TEST(WorkerPool, ItemsMadeInBatchesAreTakenInOrderFromTheirSlots) {
    for (std::size_t count : {0u, 1u, 4u, 9u, 103u}) {
        SCOPED_TRACE(count);
        constexpr std::size_t kBatch = 4;
        std::vector<std::atomic<long>> slots(2 * kBatch);
        for (auto& s : slots) s = -1;
        std::vector<std::size_t> taken;
        std::atomic<int> made{0};
        make_then_take_in_order(
            count, kBatch,
            [&](std::size_t i, std::size_t slot) {
                ASSERT_LT(slot, 2 * kBatch);
                // The slot's last item has been taken already.
                EXPECT_EQ(slots[slot].exchange(static_cast<long>(i)), -1) << i;
                ++made;
            },
            [&](std::size_t i, std::size_t slot) {
                EXPECT_EQ(slots[slot].exchange(-1), static_cast<long>(i));
                taken.push_back(i);
            });
        EXPECT_EQ(made.load(), static_cast<int>(count));
        ASSERT_EQ(taken.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(taken[i], i);
    }
    std::size_t taken = 0;
    EXPECT_THROW(make_then_take_in_order(
                     20, 4,
                     [](std::size_t i, std::size_t) {
                         if (i == 9) throw std::runtime_error("make failed");
                     },
                     [&](std::size_t, std::size_t) { ++taken; }),
                 std::runtime_error);
    EXPECT_LE(taken, 8u);
}

TEST(WorkerPool, FollowersTakeChunksInOrderOnceProduced) {
    constexpr std::size_t kChunks = 200;
    std::vector<std::atomic<int>> made(kChunks);
    std::vector<std::vector<std::size_t>> seen(3);
    std::atomic<bool> early{false};
    std::vector<std::function<void(std::size_t)>> follow;
    for (std::size_t j = 0; j < 3; ++j)
        follow.emplace_back([&, j](std::size_t k) {
            if (made[k].load() != 1) early = true;
            seen[j].push_back(k);
        });
    produce_then_follow(
        kChunks, [&](std::size_t k) { made[k] = 1; }, follow);
    EXPECT_FALSE(early.load());
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), kChunks);
        for (std::size_t k = 0; k < kChunks; ++k) EXPECT_EQ(s[k], k);
    }

    std::atomic<std::size_t> followed{0};
    std::vector<std::function<void(std::size_t)>> count(2, [&](std::size_t) { ++followed; });
    EXPECT_THROW(produce_then_follow(
                     kChunks,
                     [](std::size_t k) {
                         if (k == 50) throw std::runtime_error("producer failed");
                     },
                     count),
                 std::runtime_error);
    EXPECT_LE(followed.load(), 2u * 50u);
}

// Each stage sees every chunk once, in order, and only after the stage before it has finished
// that chunk; a failure stops the stages after the failing one, lets the ones before it finish,
// and the first failing stage in line order is the one reported.
TEST(WorkerPool, LineStagesTakeChunksInOrderAfterTheStageBefore) {
    constexpr std::size_t kChunks = 300, kStages = 5;
    std::vector<std::vector<std::atomic<int>>> passed(kStages);
    for (auto& p : passed) p = std::vector<std::atomic<int>>(kChunks);
    std::vector<std::vector<std::size_t>> seen(kStages);
    std::atomic<bool> early{false};
    std::vector<std::function<void(std::size_t)>> line;
    for (std::size_t s = 0; s < kStages; ++s)
        line.emplace_back([&, s](std::size_t k) {
            if (s > 0 && passed[s - 1][k].load() != 1) early = true;
            seen[s].push_back(k);
            passed[s][k] = 1;
        });
    run_chunk_line(kChunks, line);
    EXPECT_FALSE(early.load());
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), kChunks);
        for (std::size_t k = 0; k < kChunks; ++k) EXPECT_EQ(s[k], k);
    }

    std::vector<std::atomic<std::size_t>> ran(4);
    std::vector<std::function<void(std::size_t)>> failing = {
        [&](std::size_t) { ++ran[0]; },
        [&](std::size_t k) {
            ++ran[1];
            if (k == 120) throw std::runtime_error("second stage failed");
        },
        [&](std::size_t k) {
            ++ran[2];
            if (k == 30) throw std::logic_error("third stage failed");
        },
        [&](std::size_t) { ++ran[3]; },
    };
    try {
        run_chunk_line(kChunks, failing);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second stage failed");
    } catch (const std::logic_error&) {
        // The third stage fails first in time, but the second comes first in the line.
        ADD_FAILURE() << "the later stage's failure was reported";
    }
    EXPECT_EQ(ran[0].load(), kChunks);
    EXPECT_EQ(ran[1].load(), 121u);  // on past the third stage's failure, up to its own
    EXPECT_EQ(ran[2].load(), 31u);
    EXPECT_LE(ran[3].load(), 30u);
}

}  // namespace
}  // namespace velmora
