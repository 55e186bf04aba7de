#pragma once
// A first-order recursion y[k] = step(y[k - 1], x[k]), evaluated side by side on the worker
// pool and yet bit for bit what the plain serial loop gives.
//
// A smoothing recursion (a limiter's gain, a compressor's envelope) soon forgets where it
// started: two runs from different values meet within a few time constants and go on as one.
// So every block is run side by side from a guess made `warm_up` inputs before it; then, in
// order, each block is run again from the true value the block before ended on, until the two
// agree bit for bit: from there on the guessed run is the true one. The result is exactly the
// serial recursion's whatever the guess and whatever the step; a step that never forgets only
// costs the speed (each block is then run twice). The steps overlap over groups of blocks:
// while one group's guesses are checked, the next group is made and the one before is handed on.

#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace velmora {

/// How a recursion is cut into blocks. The values decide only the speed, never the result.
struct RecursionBlocks {
    std::size_t block = 65536;   ///< inputs per block, >= 1
    std::size_t group = 8;       ///< blocks made side by side at once, >= 1
    std::size_t warm_up = 8192;  ///< inputs a guessed block runs through before its own
};

/// y[k] = step(y[k - 1], x[k]) for k in [0, n), with y[-1] = `start`, or x[0] when there is
/// none. `inputs(first, last, out)` writes x[first .. last) into out[0 .. last - first); it is
/// called on workers, for several ranges at once (which may overlap by the warm-up).
/// `emit(first, y, count)` takes y[first .. first + count), block by block in order, on one
/// worker at a time; with `emit_apart` the blocks of a group are handed on side by side
/// instead (emit must then be safe for distinct blocks at once; block starts are multiples of
/// `cut.block`). `guess` is where a block's warm-up starts. `step` must be a pure function of
/// its two arguments. Returns y[n - 1]; for n = 0, the start (none: the guess).
template <typename T, typename Inputs, typename Step, typename Emit>
T first_order_recursion(std::size_t n, std::optional<T> start, T guess, const RecursionBlocks& cut, bool emit_apart,
                        const Inputs& inputs, const Step& step, const Emit& emit) {
    static_assert(std::is_floating_point_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    auto same = [](T x, T y) { return std::bit_cast<Bits>(x) == std::bit_cast<Bits>(y); };
    if (n == 0) return start ? *start : guess;
    const std::size_t block = cut.block, group_size = cut.group, warm_up = cut.warm_up;
    const std::size_t blocks = (n + block - 1) / block;
    const std::size_t groups = (blocks + group_size - 1) / group_size;
    struct Block {
        std::vector<T> x;      // inputs of the warm-up, then of the block
        std::vector<T> y;      // the block's values
        std::size_t warm = 0;  // warm-up inputs in x
    };
    // Three groups in flight (being made, checked, handed on); storage from this thread.
    std::vector<Block> sets(3 * group_size);
    for (auto& blk : sets) {
        blk.x.reserve(std::min(block + warm_up, n));
        blk.y.reserve(std::min(block, n));
    }
    auto set = [&](std::size_t group, std::size_t j) -> Block& { return sets[(group % 3) * group_size + j]; };
    // Blocks in group `group`; none for a group outside [0, groups).
    auto blocks_in = [&](long group) -> std::size_t {
        if (group < 0 || static_cast<std::size_t>(group) >= groups) return 0;
        return std::min(group_size, blocks - static_cast<std::size_t>(group) * group_size);
    };
    // Inputs of block b and its warm-up, and its values run from the guess; the first block's
    // start is known, so its values are already the true ones.
    auto make = [&](std::size_t b, Block& blk) {
        const std::size_t i0 = b * block;
        const std::size_t i1 = std::min(n, i0 + block);
        const std::size_t w0 = b == 0 ? 0 : (i0 > warm_up ? i0 - warm_up : 0);
        blk.warm = i0 - w0;
        blk.x.resize(i1 - w0);
        inputs(w0, i1, blk.x.data());
        T v = b > 0 ? guess : start ? *start : blk.x[0];
        for (std::size_t k = 0; k < blk.warm; ++k) v = step(v, blk.x[k]);
        blk.y.resize(blk.x.size() - blk.warm);
        const T* x = blk.x.data() + blk.warm;
        for (std::size_t k = 0; k < blk.y.size(); ++k) {
            const T w = step(v, x[k]);
            blk.y[k] = w;
            if (same(w, v))  // a fixed point of this input, as in `check`
                for (; k + 1 < blk.y.size() && same(x[k + 1], x[k]); ++k) blk.y[k + 1] = w;
            v = w;
        }
    };
    T prev = start ? *start : guess;  // the true value carried from block to block
    // The true values of a group, block by block in order, from the value the block before ended on.
    auto check = [&](std::size_t group) {
        for (std::size_t j = 0; j < blocks_in(static_cast<long>(group)); ++j) {
            Block& blk = set(group, j);
            if (group > 0 || j > 0) {
                T v = prev;
                const T* x = blk.x.data() + blk.warm;
                const std::size_t count = blk.y.size();
                for (std::size_t k = 0; k < count; ++k) {
                    const T w = step(v, x[k]);
                    if (same(w, blk.y[k])) break;
                    blk.y[k] = w;
                    if (same(w, v)) {
                        // A fixed point of this input: it holds while the input does.
                        std::size_t e = k + 1;
                        for (; e < count && same(x[e], x[k]); ++e) blk.y[e] = w;
                        k = e - 1;
                    }
                    v = w;
                }
            }
            prev = blk.y.back();
        }
    };
    for (long stage = 0; stage < static_cast<long>(groups) + 2; ++stage) {
        const long made = stage, checked = stage - 1, handed = stage - 2;
        const std::size_t make_count = blocks_in(made), hand_count = blocks_in(handed);
        const std::size_t check_tasks = blocks_in(checked) > 0 ? 1 : 0;
        const std::size_t hand_tasks = hand_count == 0 ? 0 : emit_apart ? hand_count : 1;
        parallel_for(check_tasks + hand_tasks + make_count, [&](std::size_t t) {
            if (t < check_tasks) {
                check(static_cast<std::size_t>(checked));
            } else if (t < check_tasks + hand_tasks) {
                const std::size_t first_block = emit_apart ? t - check_tasks : 0;
                const std::size_t last_block = emit_apart ? first_block + 1 : hand_count;
                for (std::size_t j = first_block; j < last_block; ++j) {
                    const std::vector<T>& y = set(static_cast<std::size_t>(handed), j).y;
                    emit((static_cast<std::size_t>(handed) * group_size + j) * block, y.data(), y.size());
                }
            } else {
                const std::size_t j = t - check_tasks - hand_tasks;
                make(static_cast<std::size_t>(made) * group_size + j, set(static_cast<std::size_t>(made), j));
            }
        });
    }
    return prev;
}

}  // namespace velmora
