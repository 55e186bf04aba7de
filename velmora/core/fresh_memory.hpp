#pragma once
// Track-sized buffers whose fresh pages are first written by the worker pool. The kernel zeroes
// a new page in the thread that first writes it; for a buffer of hundreds of megabytes that
// zeroing is a serial stage of its own unless the pool's threads share it.

#include "velmora/core/audio_buffer.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmora {

/// Writes zeros over `bytes` bytes at `data` (memory the caller owns, objects or not yet),
/// split across the worker pool in stretches of a few megabytes. Small spans stay on the caller.
void zero_on_pool(void* data, std::size_t bytes);

/// A vector of `n` value-initialised (zero) elements of a trivial type, its storage allocated
/// by the calling thread (so it returns to the caller's heap) and first written by the pool.
template <typename T>
std::vector<T> zeros_on_pool(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    zero_on_pool(v.data(), n * sizeof(T));
    v.resize(n);  // the pages are resident now: this pass only rewrites them
    return v;
}

/// `v` resized to `n` elements as std::vector::resize does (the first ones kept, new ones
/// zero), except that storage it has to grow into is allocated by the calling thread and first
/// written by the pool, as zeros_on_pool's.
template <typename T>
void resize_on_pool(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) {
        v.resize(n);
        return;
    }
    std::vector<T> grown = zeros_on_pool<T>(n);
    std::copy(v.begin(), v.end(), grown.begin());
    v = std::move(grown);
}

/// Keeps freed memory in the process for reuse instead of handing every large buffer back to
/// the system and faulting it in again page by page: the full-buffer chain allocates and frees
/// track-sized buffers at every stage, and fresh pages cost more than the stages' own work.
/// Call once at start, before any thread (the sidecar's start-up does).
void keep_freed_memory_for_reuse() noexcept;
/// Whether keep_freed_memory_for_reuse has been called.
bool freed_memory_is_kept() noexcept;
/// Returns the free memory the process is holding (keep_freed_memory_for_reuse) to the system:
/// after each command, and between passes of a render whose threads each keep their own.
void release_free_memory() noexcept;

/// Heap storage of `bytes` taken by the calling thread, its pages first written by the pool when
/// fault() runs (a task beside other work), handed back when the object goes. When freed memory
/// is kept, the calling thread's next large allocations find those pages resident: work that
/// will soon need that memory has it faulted in on workers that are otherwise idle, instead of
/// on its own path. Takes nothing when freed memory is not kept.
class MemoryAhead {
public:
    explicit MemoryAhead(std::size_t bytes);
    void fault();

private:
    std::vector<unsigned char> storage_;
};

/// `audio` widened to double into `out`, which holds as many samples as `audio` (made by the
/// caller, e.g. by zeros_on_pool, so that its storage is the caller's while the widening runs
/// as a task of its own), filled by the pool in stretches (each sample converted exactly as a
/// static_cast does).
void widen_on_pool(const FloatBuffer& audio, std::vector<double>& out);

}  // namespace velmora
