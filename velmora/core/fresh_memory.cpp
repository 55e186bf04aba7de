#include "velmora/core/fresh_memory.hpp"

#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// Four huge pages: large enough that a task's overhead is negligible beside its zeroing.
constexpr std::size_t kStretchBytes = std::size_t{8} << 20;

}  // namespace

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
