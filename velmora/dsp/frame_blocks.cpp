#include "velmora/dsp/frame_blocks.hpp"

#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <cassert>

namespace velmora::dsp {

namespace {

void run_blocks(std::size_t begin, std::size_t end, std::size_t block,
                const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t blocks = (end - begin + block - 1) / block;
    parallel_for(blocks, [&](std::size_t b) {
        const std::size_t first = begin + b * block;
        body(first, std::min(end, first + block));
    });
}

}  // namespace

void for_each_frame_block(std::size_t count, std::size_t block,
                          const std::function<void(std::size_t, std::size_t)>& body) {
    assert(block >= 1);
    run_blocks(0, count, block, body);
}

void for_each_frame_wave(std::size_t count, std::size_t block, std::size_t wave,
                         const std::function<void(std::size_t, std::size_t)>& body,
                         const std::function<void(std::size_t, std::size_t)>& after) {
    assert(block >= 1 && wave >= block && wave % block == 0);
    for (std::size_t first = 0; first < count; first += wave) {
        const std::size_t last = std::min(count, first + wave);
        run_blocks(first, last, block, body);
        after(first, last);
    }
}

}  // namespace velmora::dsp
