// The render's steady state allocates nothing per block: every heap allocation in the process
// is counted (operator new is replaced in this binary alone), and a whole render (measuring,
// the chain, the loudness probes, the master and the A/B copy, on the render's real threads)
// of 90 s must make as many allocations as one of 30 s, give or take a few that do not scale
// with the blocks (a design or scratch cached per thread).
#include "long_mix.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <random>

// The replacements below pair malloc with free on purpose; GCC cannot see that across the
// inlined allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocations{0};
std::atomic<bool> g_trace{false};
constexpr std::size_t kSites = 4096;
void* g_site[kSites];
std::atomic<std::size_t> g_site_count[kSites];

void count(void* site) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (!g_trace.load(std::memory_order_relaxed)) return;
    const std::size_t h = (reinterpret_cast<std::uintptr_t>(site) >> 2) % kSites;
    for (std::size_t i = 0; i < kSites; ++i) {
        const std::size_t k = (h + i) % kSites;
        void* expected = nullptr;
        if (__atomic_compare_exchange_n(&g_site[k], &expected, site, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) ||
            expected == site) {
            g_site_count[k].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace

void* operator new(std::size_t size) {
    count(__builtin_return_address(0));
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    count(__builtin_return_address(0));
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    count(__builtin_return_address(0));
    const std::size_t a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

std::size_t render_allocations(const fs::path& parent, double seconds, bool trace) {
    const steady_state::LongMixRender render(parent, seconds);
    g_trace = trace;
    const std::size_t before = g_allocations.load();
    render.run();
    const std::size_t made = g_allocations.load() - before;
    g_trace = false;
    return made;
}

// Every allocation of a render, by the code that asked for it.
std::map<void*, long> allocations_by_site() {
    std::map<void*, long> sites;
    for (std::size_t k = 0; k < kSites; ++k)
        if (g_site[k]) sites[g_site[k]] = static_cast<long>(g_site_count[k].exchange(0));
    return sites;
}

TEST(RenderSteadyState, AllocationsDoNotGrowWithTheBlocks) {
    testsupport::TempDir dir;
    render_allocations(dir.path(), 10.0, false);  // the pool, the filters' designs and the like, once
    allocations_by_site();
    const std::size_t short_render = render_allocations(dir.path(), 30.0, true);
    std::map<void*, long> grown = allocations_by_site();
    for (auto& [site, n] : grown) n = -n;
    const std::size_t long_render = render_allocations(dir.path(), 90.0, true);
    for (const auto& [site, n] : allocations_by_site()) grown[site] += n;
    // 30 s and 90 s are about 20 and 60 blocks of 65,536 frames through each of four passes.
    std::printf("allocations: 30 s render %zu, 90 s render %zu\n", short_render, long_render);
    // One allocation per block in any pass would add 160. A few dozen are one-off and depend on
    // timing: the reader makes block buffers until the pipeline's set is full, and each of the
    // render's threads designs its filters once.
    constexpr std::size_t kOneOff = 48;
    EXPECT_LE(long_render, short_render + kOneOff);
    if (long_render > short_render + kOneOff) {
        // Where the longer render allocated more (resolve with addr2line -f -C -e <file> <offset>).
        for (const auto& [site, more] : grown) {
            if (more <= 0) continue;
            Dl_info info{};
            const bool found = dladdr(site, &info) != 0;
            std::printf("%ld more at %s 0x%zx\n", more, found ? info.dli_fname : "?",
                        static_cast<std::size_t>(static_cast<char*>(site) -
                                                 static_cast<char*>(found ? info.dli_fbase : nullptr)));
        }
    }
}

}  // namespace
