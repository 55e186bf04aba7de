// The parallel first-order recursion against the plain serial loop, bit for bit: every length
// around the block and group boundaries (0 and 1 included), with and without a start, blocks
// handed on in order or side by side, on one worker and on several, for a smoothing that
// forgets its start, one that never does, and one that settles on fixed points.

#include "velmora/core/parallel_recursion.hpp"

#include "velmora/core/crew.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Step = std::function<double(double, double)>;

// Inputs with runs of repeated values (where a smoothing settles on a fixed point) between
// stretches that change at every index; a function of the index alone.
double input_at(std::size_t i) {
    const std::size_t phase = i % 23;
    if (phase < 9) return 0.25 + 0.5 * static_cast<double>((i / 23) % 3);
    return 0.5 + 0.45 * std::sin(0.7 * static_cast<double>(i));
}

struct Case {
    const char* name;
    Step step;
};

std::vector<Case> steps() {
    // Attack when falling, release otherwise: the limiter's gain smoothing.
    const double attack = std::exp(-1.0 / 3.0), release = std::exp(-1.0 / 5.0);
    Step smoothing = [=](double prev, double x) {
        const bool falling = x < prev;
        return (falling ? attack : release) * prev + (falling ? 1.0 - attack : 1.0 - release) * x;
    };
    // A running sum never forgets its start: every guess is wrong to the end of its block.
    Step sum = [](double prev, double x) { return prev + x; };
    // Jumps to a larger input at once and decays toward a smaller one: settles exactly on
    // repeated inputs.
    Step peak_hold = [](double prev, double x) { return x >= prev ? x : 0.5 * prev + 0.5 * x; };
    return {{"smoothing", smoothing}, {"sum", sum}, {"peak hold", peak_hold}};
}

std::vector<double> serial(std::size_t n, std::optional<double> start, const Step& step) {
    std::vector<double> y(n);
    double v = start ? *start : (n > 0 ? input_at(0) : 0.0);
    for (std::size_t k = 0; k < n; ++k) y[k] = v = step(v, input_at(k));
    return y;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) return false;
    return true;
}

TEST(FirstOrderRecursion, GivesTheSerialLoopsValuesBitForBit) {
    const RecursionBlocks cut{7, 3, 4};
    const std::size_t block = cut.block, group = cut.block * cut.group;
    const std::vector<std::size_t> lengths = {0,         1,     2,         block - 1,         block,        block + 1,
                                              group - 1, group, group + 1, 2 * group + block, 3 * group + 5};
    for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
        Crew crew(workers);
        const Crew::Membership joined(&crew);
        for (const Case& c : steps())
            for (const std::optional<double> start : {std::optional<double>(), std::optional<double>(0.125)})
                for (const bool apart : {false, true})
                    for (const std::size_t n : lengths) {
                        SCOPED_TRACE(std::string(c.name) + ", n " + std::to_string(n) + ", " +
                                     (start ? "with" : "without") + " a start, " + (apart ? "apart" : "in order") +
                                     ", " + std::to_string(workers + 1) + " worker(s)");
                        std::vector<double> got(n, -1.0);
                        std::vector<int> emitted(n, 0);
                        std::size_t next_first = 0;
                        bool in_order = true;
                        std::mutex order_lock;
                        const auto inputs = [](std::size_t first, std::size_t last, double* out) {
                            for (std::size_t i = first; i < last; ++i) out[i - first] = input_at(i);
                        };
                        const auto emit = [&](std::size_t first, const double* y, std::size_t count) {
                            {
                                std::lock_guard lock(order_lock);
                                in_order = in_order && first == next_first;
                                next_first = first + count;
                            }
                            ASSERT_EQ(first % block, 0U);
                            ASSERT_LE(first + count, n);
                            for (std::size_t k = 0; k < count; ++k) {
                                got[first + k] = y[k];
                                ++emitted[first + k];
                            }
                        };
                        const double last =
                            first_order_recursion<double>(n, start, 1.0, cut, apart, inputs, c.step, emit);
                        const std::vector<double> expected = serial(n, start, c.step);
                        EXPECT_TRUE(same_bits(got, expected));
                        for (std::size_t k = 0; k < n; ++k) {
                            ASSERT_EQ(emitted[k], 1) << k;
                        }
                        if (!apart) {
                            EXPECT_TRUE(in_order);
                        }
                        const double expected_last = n > 0 ? expected.back() : start ? *start : 1.0;
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(last), std::bit_cast<std::uint64_t>(expected_last));
                    }
    }
}

// The cut decides only the speed: blocks of one input, no warm-up, or a warm-up longer than a
// block give the same values.
TEST(FirstOrderRecursion, AnyCutGivesTheSameValues) {
    const std::size_t n = 200;
    const Step step = steps().front().step;
    const std::vector<double> expected = serial(n, std::nullopt, step);
    Crew crew(2);
    const Crew::Membership joined(&crew);
    for (const RecursionBlocks cut : {RecursionBlocks{1, 1, 0}, RecursionBlocks{1, 5, 3}, RecursionBlocks{16, 2, 0},
                                      RecursionBlocks{16, 2, 40}, RecursionBlocks{}}) {
        SCOPED_TRACE("block " + std::to_string(cut.block) + ", group " + std::to_string(cut.group) + ", warm-up " +
                     std::to_string(cut.warm_up));
        std::vector<double> got(n);
        first_order_recursion<double>(
            n, std::nullopt, 1.0, cut, true,
            [](std::size_t first, std::size_t last, double* out) {
                for (std::size_t i = first; i < last; ++i) out[i - first] = input_at(i);
            },
            step,
            [&](std::size_t first, const double* y, std::size_t count) {
                std::copy(y, y + count, got.begin() + static_cast<long>(first));
            });
        EXPECT_TRUE(same_bits(got, expected));
    }
}

}  // namespace
}  // namespace velmora
