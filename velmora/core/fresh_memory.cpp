#include "velmora/core/fresh_memory.hpp"

#include "velmora/core/worker_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace velmora {

namespace {

// Four huge pages: large enough that a task's overhead is negligible beside its zeroing.
constexpr std::size_t kStretchBytes = std::size_t{8} << 20;

std::atomic<bool> kept{false};  // keep_freed_memory_for_reuse has run

}  // namespace

void keep_freed_memory_for_reuse() noexcept {
    // Large blocks from the heap rather than their own mappings (which are unmapped on free),
    // and no trimming of the heap's top while a command runs.
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    kept.store(true);
}

bool freed_memory_is_kept() noexcept { return kept.load(); }

void release_free_memory() noexcept { ::malloc_trim(0); }

MemoryAhead::MemoryAhead(std::size_t bytes) {
    if (freed_memory_is_kept()) storage_.reserve(bytes);
}

void MemoryAhead::fault() { zero_on_pool(storage_.data(), storage_.capacity()); }

void zero_on_pool(void* data, std::size_t bytes) {
    auto* base = static_cast<unsigned char*>(data);
    if (bytes <= kStretchBytes) {
        if (bytes > 0) std::memset(base, 0, bytes);
        return;
    }
    parallel_for_stretches(bytes, kStretchBytes,
                           [base](std::size_t begin, std::size_t end) { std::memset(base + begin, 0, end - begin); });
}

void widen_on_pool(const FloatBuffer& audio, std::vector<double>& out) {
    const float* in = audio.data();
    double* to = out.data();
    parallel_for_stretches(std::min(out.size(), audio.samples().size()), kStretchBytes / sizeof(double),
                           [in, to](std::size_t begin, std::size_t end) {
                               for (std::size_t k = begin; k < end; ++k) to[k] = static_cast<double>(in[k]);
                           });
}

}  // namespace velmora
