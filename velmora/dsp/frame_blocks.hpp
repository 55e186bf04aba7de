#pragma once
// Long loops over independent frames, split into fixed blocks that run on the engine's worker
// pool. The block size belongs to the work, never to the number of workers, so what a block
// computes (and so every result) is the same with one thread or many.

#include <cstddef>
#include <functional>

namespace velmora::dsp {

/// Calls body(first, last) for the consecutive ranges [first, last) of at most `block` items
/// that cover [0, count), on the worker pool; returns when all have run. block >= 1.
/// Ranges may run at the same time and in any order: body must only write what its range owns.
void for_each_frame_block(std::size_t count, std::size_t block,
                          const std::function<void(std::size_t, std::size_t)>& body);

/// The same work in waves of `wave` items (a multiple of `block`): each wave's blocks run on
/// the pool, then after(first, last) runs for the wave on the calling thread, waves in order.
/// For loops whose results are combined in frame order while only a wave is held at once.
void for_each_frame_wave(std::size_t count, std::size_t block, std::size_t wave,
                         const std::function<void(std::size_t, std::size_t)>& body,
                         const std::function<void(std::size_t, std::size_t)>& after);

}  // namespace velmora::dsp
