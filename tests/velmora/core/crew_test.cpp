// The crew: every index of a loop runs once, back-to-back loops and loops of several members
// at once never mix, indices are claimed in order (a producer and its followers finish on it),
// a failure reaches the member after every started task has ended, a crew without workers
// runs loops inline and in order, parallel_for on a member goes to its crew, and destroying a
// crew leaves none of its threads behind.

#include "velmora/core/crew.hpp"

#include "support/thread_ids.hpp"
#include "velmora/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using testsupport::thread_ids;
using testsupport::threads_left_besides;

TEST(Crew, EveryIndexRunsOnceWhateverTheCrewSize) {
    for (std::size_t workers : {0U, 1U, 3U, 7U}) {
        Crew crew(workers);
        const Crew::Membership joined(&crew);
        for (std::size_t count : {0U, 1U, 2U, 7U, 1000U}) {
            std::vector<std::atomic<int>> seen(count);
            crew.run(count, [&](std::size_t i) { seen[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(seen[i].load(), 1) << i << " of " << count << " on " << workers << " workers";
        }
    }
}

// A block loop's many short calls from several members at once, each nesting loops deeper
// than a member has slots for: every call runs its own indices, never one of an earlier call
// or of another member.
TEST(Crew, BackToBackAndSideBySideLoopsKeepToTheirOwnIndices) {
    Crew crew(5);
    constexpr std::size_t kMembers = 6;
    constexpr int kCalls = 3000;
    std::vector<std::vector<long>> sums(kMembers, std::vector<long>(3));
    std::vector<long> nested(kMembers);
    std::vector<std::thread> members;
    for (std::size_t m = 0; m < kMembers; ++m) {
        members.emplace_back([&, m] {
            const Crew::Membership joined(&crew);
            for (int call = 1; call <= kCalls; ++call)
                parallel_for(sums[m].size(), [&](std::size_t i) { sums[m][i] += call; });
            // Six levels of loops of two: 64 leaves, whether handed over or run inline.
            std::atomic<long> leaves{0};
            const std::function<void(int)> level = [&](int depth) {
                if (depth == 0) {
                    leaves.fetch_add(1);
                    return;
                }
                parallel_for(2, [&](std::size_t) { level(depth - 1); });
            };
            level(6);
            nested[m] = leaves.load();
        });
    }
    for (auto& t : members) t.join();
    for (std::size_t m = 0; m < kMembers; ++m) {
        for (long s : sums[m]) EXPECT_EQ(s, long{kCalls} * (kCalls + 1) / 2) << "member " << m;
        EXPECT_EQ(nested[m], 64) << "member " << m;
    }
}

// Loops that alternate between short and long, as a block's loops over channels and over
// pieces do: a worker that looked at a finished short loop just as the next, longer one was
// being set up must not claim an index of either (it would run an index twice, or count one
// too many and leave the member waiting for ever).
TEST(Crew, AWorkerLateForOneLoopClaimsNothingOfTheNext) {
    Crew crew(7);
    const Crew::Membership joined(&crew);
    constexpr std::size_t kLong = 8;
    std::vector<std::atomic<int>> hits(kLong);
    for (int call = 0; call < 200000; ++call) {
        const std::size_t count = call % 2 == 0 ? 2 : kLong;
        for (auto& h : hits) h.store(0, std::memory_order_relaxed);
        crew.run(count, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
        for (std::size_t i = 0; i < kLong; ++i)
            ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << "index " << i << " of " << count << ", call " << call;
    }
}

// Followers wait on the producer, task 0: were a later index claimed first by every thread
// there is, nobody would be left to run it.
TEST(Crew, IndicesAreClaimedInOrder) {
    for (std::size_t workers : {1U, 2U, 4U}) {
        Crew crew(workers);
        const Crew::Membership joined(&crew);
        for (int round = 0; round < 50; ++round) {
            constexpr std::size_t kChunks = 20;
            std::vector<std::atomic<int>> made(kChunks);
            std::atomic<bool> early{false};
            std::vector<std::function<void(std::size_t)>> follow(5, [&](std::size_t k) {
                if (made[k].load() != 1) early = true;
            });
            produce_then_follow(
                kChunks, [&](std::size_t k) { made[k] = 1; }, follow);
            ASSERT_FALSE(early.load()) << workers << " workers";
        }
    }
}

TEST(Crew, AFailureReachesTheMemberAfterEveryStartedTaskHasEnded) {
    Crew crew(3);
    const Crew::Membership joined(&crew);
    std::atomic<int> running{0};
    try {
        crew.run(200, [&](std::size_t i) {
            running.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            running.fetch_sub(1);
            if (i == 3) throw std::runtime_error("task 3 failed");
        });
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 3 failed");
    }
    EXPECT_EQ(running.load(), 0);
    // The crew still works afterwards, and the failure is not reported again.
    std::atomic<int> ran{0};
    crew.run(50, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 50);
}

// With one thread in all (VELMORA_THREADS=1), and for threads that are no member, the loop
// runs on the calling thread, in order.
TEST(Crew, WithoutWorkersOrMembershipLoopsRunInlineInOrder) {
    Crew lone(0);
    Crew busy(3);
    const auto check = [](Crew& crew, const char* what) {
        std::vector<std::size_t> order;
        std::vector<std::thread::id> ran_on;
        crew.run(100, [&](std::size_t i) {
            order.push_back(i);
            ran_on.push_back(std::this_thread::get_id());
        });
        std::vector<std::size_t> expected(100);
        std::iota(expected.begin(), expected.end(), 0U);
        EXPECT_EQ(order, expected) << what;
        for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id()) << what;
    };
    {
        const Crew::Membership joined(&lone);
        check(lone, "a crew without workers");
    }
    check(busy, "a thread that is no member");
}

// parallel_for on a member runs on its crew (the workers are members; the shared pool's are
// not), and the thread's previous crew is back when the membership ends.
TEST(Crew, ParallelForOnAMemberGoesToItsCrew) {
    if (worker_count() == 1) GTEST_SKIP() << "parallel_for runs inline with one worker";
    Crew outer(2), inner(3);
    EXPECT_EQ(Crew::current(), nullptr);
    {
        const Crew::Membership in_outer(&outer);
        EXPECT_EQ(Crew::current(), &outer);
        {
            const Crew::Membership in_inner(&inner);
            std::vector<Crew*> seen(64);
            parallel_for(seen.size(), [&](std::size_t i) {
                seen[i] = Crew::current();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            });
            for (Crew* c : seen) EXPECT_EQ(c, &inner);
        }
        EXPECT_EQ(Crew::current(), &outer);
        const Crew::Membership again(&outer);  // already a member: nothing changes
        EXPECT_EQ(Crew::current(), &outer);
    }
    EXPECT_EQ(Crew::current(), nullptr);
}

TEST(Crew, DestructionJoinsItsWorkers) {
    const std::set<std::string> before = thread_ids();
    {
        Crew crew(5);
        std::size_t started = 0;
        for (const auto& id : thread_ids()) started += before.contains(id) ? 0 : 1;
        EXPECT_EQ(started, 5U);
        const Crew::Membership joined(&crew);
        std::atomic<int> ran{0};
        crew.run(40, [&](std::size_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 40);
    }
    EXPECT_TRUE(threads_left_besides(before).empty());
}

}  // namespace
}  // namespace velmora
