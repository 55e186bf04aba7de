#include "velmora/core/fresh_memory.hpp"

#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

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
    const std::size_t count = (bytes + kStretchBytes - 1) / kStretchBytes;
    parallel_for(count, [base, bytes](std::size_t i) {
        const std::size_t at = i * kStretchBytes;
        std::memset(base + at, 0, std::min(kStretchBytes, bytes - at));
    });
}

AudioBuffer widen_on_pool(const FloatBuffer& audio) {
    const std::size_t n = audio.samples().size();
    std::vector<double> out = zeros_on_pool<double>(n);
    constexpr std::size_t kStretch = kStretchBytes / sizeof(double);
    const float* in = audio.data();
    double* to = out.data();
    parallel_for((n + kStretch - 1) / kStretch, [in, to, n](std::size_t i) {
        const std::size_t end = std::min(n, (i + 1) * kStretch);
        for (std::size_t k = i * kStretch; k < end; ++k) to[k] = static_cast<double>(in[k]);
    });
    return AudioBuffer(audio.frames(), audio.channels(), std::move(out));
}

}  // namespace velmora
