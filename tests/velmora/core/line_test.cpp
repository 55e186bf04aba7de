// The production line: every stage sees every chunk once, a serial stage in order and only
// after the stage before has finished the chunk; no slot is in two chunks' hands; a failure in
// any stage reaches the caller and stops the line (or, asked for, lets the stages before it
// finish); an open line ends where its source says; all of it with one worker too (the line
// in a child process with VELMORA_THREADS=1).

#include "velmora/core/line.hpp"

#include "velmora/core/crew.hpp"
#include "velmora/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

struct Shape {
    const char* what;
    std::vector<StageOrder> orders;
    std::size_t chunks, tokens;
};

const Shape kShapes[] = {
    {"serial stages, unbounded",
     {StageOrder::serial_in_order, StageOrder::serial_in_order, StageOrder::serial_in_order},
     300,
     300},
    {"made side by side, taken in order", {StageOrder::parallel, StageOrder::serial_in_order}, 103, 8},
    {"serial, parallel, serial",
     {StageOrder::serial_in_order, StageOrder::parallel, StageOrder::serial_in_order},
     257,
     5},
    {"one token", {StageOrder::parallel, StageOrder::serial_in_order, StageOrder::parallel}, 40, 1},
    {"a single stage in parallel", {StageOrder::parallel}, 1000, 16},
    {"one chunk", {StageOrder::serial_in_order, StageOrder::serial_in_order}, 1, 4},
};

// Runs a shape with stages that record what they see; checks every rule of the line.
void check_shape(const Shape& shape) {
    SCOPED_TRACE(shape.what);
    const std::size_t stages = shape.orders.size();
    std::vector<std::vector<std::atomic<int>>> passed(stages);
    for (auto& p : passed) p = std::vector<std::atomic<int>>(shape.chunks);
    std::vector<std::vector<std::size_t>> seen(stages);
    std::mutex seen_mutex;
    std::vector<std::atomic<long>> slot_holder(shape.tokens);
    for (auto& s : slot_holder) s = -1;
    std::atomic<int> faults{0};
    std::vector<LineStage> line;
    for (std::size_t s = 0; s < stages; ++s)
        line.push_back({shape.orders[s], [&, s](std::size_t k, std::size_t slot) {
                            if (slot != k % shape.tokens) ++faults;
                            if (s == 0 && slot_holder[slot].exchange(static_cast<long>(k)) != -1) ++faults;
                            if (s > 0 && passed[s - 1][k].load() != 1) ++faults;
                            if (slot_holder[slot].load() != static_cast<long>(k)) ++faults;
                            {
                                std::lock_guard lock(seen_mutex);
                                seen[s].push_back(k);
                            }
                            passed[s][k].fetch_add(1);
                            if (s + 1 == stages) slot_holder[slot] = -1;
                        }});
    run_line(shape.chunks, shape.tokens, line);
    EXPECT_EQ(faults.load(), 0);
    for (std::size_t s = 0; s < stages; ++s) {
        ASSERT_EQ(seen[s].size(), shape.chunks) << "stage " << s;
        for (std::size_t k = 0; k < shape.chunks; ++k) EXPECT_EQ(passed[s][k].load(), 1) << s << ", " << k;
        if (shape.orders[s] == StageOrder::serial_in_order) {
            for (std::size_t k = 0; k < shape.chunks; ++k) EXPECT_EQ(seen[s][k], k) << "stage " << s;
        }
    }
}

TEST(Line, EveryStageSeesEveryChunkOnceSerialStagesInOrder) {
    for (const Shape& shape : kShapes) check_shape(shape);
    run_line(0, 4, {{StageOrder::serial_in_order, [](std::size_t, std::size_t) { FAIL() << "no chunk to run"; }}});
}

TEST(Line, AFailureInAnyStageReachesTheCallerAndStopsTheLine) {
    constexpr std::size_t kChunks = 400, kFailAt = 60;
    const StageOrder orders[] = {StageOrder::serial_in_order, StageOrder::parallel, StageOrder::serial_in_order};
    for (std::size_t failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        std::vector<std::atomic<std::size_t>> ran(3);
        std::vector<LineStage> line;
        for (std::size_t s = 0; s < 3; ++s)
            line.push_back({orders[s], [&, s](std::size_t k, std::size_t) {
                                ++ran[s];
                                if (s == failing && k == kFailAt) throw std::runtime_error("stage failed");
                            }});
        EXPECT_THROW(run_line(kChunks, 8, line), std::runtime_error);
        // At most the chunks in the line when it failed go on through a stage.
        for (std::size_t s = 0; s < 3; ++s) EXPECT_LE(ran[s].load(), kFailAt + 8 + 1) << s;
    }
}

// The failure that running the stages one after another would report: a later stage that
// fails first in time gives way to an earlier one, which runs on to its own failure.
TEST(Line, EarlierStagesFinishAndTheFirstFailingStageInLineOrderIsReported) {
    constexpr std::size_t kChunks = 300;
    std::vector<std::atomic<std::size_t>> ran(4);
    const auto stage = [&](std::size_t s, std::size_t fail_at, bool runtime) {
        return LineStage{StageOrder::serial_in_order, [&, s, fail_at, runtime](std::size_t k, std::size_t) {
                             ++ran[s];
                             if (k != fail_at) return;
                             if (runtime) throw std::runtime_error("second stage failed");
                             throw std::logic_error("third stage failed");
                         }};
    };
    const std::vector<LineStage> line = {stage(0, kChunks, true), stage(1, 120, true), stage(2, 30, false),
                                         stage(3, kChunks, true)};
    try {
        run_line(kChunks, kChunks, line, LineFailure::earlier_stages_finish);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second stage failed");
    } catch (const std::logic_error&) {
        ADD_FAILURE() << "the later stage's failure was reported";
    }
    EXPECT_EQ(ran[0].load(), kChunks);
    EXPECT_EQ(ran[1].load(), 121u);
    EXPECT_LE(ran[2].load(), 31u);  // on to its failure, unless stopped by the earlier one first
    EXPECT_LE(ran[3].load(), 30u);
}

TEST(Line, AnOpenLineEndsWhereItsSourceSays) {
    for (std::size_t length : {0u, 1u, 7u, 500u}) {
        SCOPED_TRACE(length);
        std::vector<long> slots(3, -1);
        std::vector<std::size_t> taken;
        std::atomic<int> beyond{0};
        run_open_line(3,
                      [&](std::size_t k, std::size_t slot) {
                          if (k > length) ++beyond;
                          if (k >= length) return false;
                          slots[slot] = static_cast<long>(k);
                          return true;
                      },
                      {{StageOrder::parallel,
                        [&](std::size_t k, std::size_t slot) {
                            if (slots[slot] != static_cast<long>(k)) ++beyond;
                        }},
                       {StageOrder::serial_in_order, [&](std::size_t k, std::size_t) { taken.push_back(k); }}});
        EXPECT_EQ(beyond.load(), 0);
        ASSERT_EQ(taken.size(), length);
        for (std::size_t k = 0; k < length; ++k) EXPECT_EQ(taken[k], k);
    }
    // A failing source stops the line too.
    EXPECT_THROW(
        run_open_line(2, [](std::size_t k, std::size_t) -> bool { throw std::runtime_error(std::to_string(k)); },
                      {{StageOrder::serial_in_order, [](std::size_t, std::size_t) {}}}),
        std::runtime_error);
}

// A line whose stages start loops of their own, and lines inside a stage: the waiting tasks
// help with the loops instead of holding workers idle.
TEST(Line, StagesMayRunLoopsAndLinesOfTheirOwn) {
    constexpr std::size_t kChunks = 64;
    std::vector<long> sums(kChunks, 0);
    std::vector<std::size_t> order;
    run_line(kChunks, 6,
             {{StageOrder::parallel,
               [&](std::size_t k, std::size_t) {
                   std::vector<long> part(16);
                   parallel_for(part.size(), [&](std::size_t i) { part[i] = static_cast<long>(k * i); });
                   for (long p : part) sums[k] += p;
               }},
              {StageOrder::serial_in_order, [&](std::size_t k, std::size_t) {
                   std::vector<std::size_t> inner;
                   run_line(4, 2,
                            {{StageOrder::parallel, [](std::size_t, std::size_t) {}},
                             {StageOrder::serial_in_order, [&](std::size_t j, std::size_t) { inner.push_back(j); }}});
                   if (inner == std::vector<std::size_t>{0, 1, 2, 3}) order.push_back(k);
               }}});
    for (std::size_t k = 0; k < kChunks; ++k) EXPECT_EQ(sums[k], static_cast<long>(k * 120)) << k;
    ASSERT_EQ(order.size(), kChunks);
    for (std::size_t k = 0; k < kChunks; ++k) EXPECT_EQ(order[k], k);
}

// With one worker the line still runs each chunk through every stage before the next enters,
// and a failure still reaches the caller. The setting is read once a process: in a child.
TEST(Line, OneWorkerRunsTheWholeLine) {
    if (worker_count() != 1) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string command = std::string("VELMORA_THREADS=1 '") + self +
                                    "' --gtest_filter=Line.OneWorkerRunsTheWholeLine >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    std::vector<std::size_t> seen;
    run_line(50, 4,
             {{StageOrder::parallel, [&](std::size_t k, std::size_t) { seen.push_back(k); }},
              {StageOrder::serial_in_order, [&](std::size_t k, std::size_t) { seen.push_back(k); }}});
    ASSERT_EQ(seen.size(), 100u);
    for (std::size_t k = 0; k < 50; ++k) EXPECT_TRUE(seen[2 * k] == k && seen[2 * k + 1] == k) << k;
    std::size_t ran = 0;
    EXPECT_THROW(run_line(50, 4,
                          {{StageOrder::serial_in_order,
                            [&](std::size_t k, std::size_t) {
                                ++ran;
                                if (k == 10) throw std::runtime_error("failed");
                            }}}),
                 std::runtime_error);
    EXPECT_EQ(ran, 11u);
}

}  // namespace
}  // namespace velmora
