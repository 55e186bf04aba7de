#include "velmora/streaming/block_pipeline.hpp"

#include "velmora/core/crew.hpp"
#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// A failure elsewhere ended the run; the stage that sees it just stops.
struct Stopped {};

// Single producer, single consumer; blocks wait on a generation counter (futex-backed
// atomic wait), never on a lock.
class BlockRing {
public:
    BlockRing(std::size_t capacity, const std::atomic<bool>& stop) : slots_(capacity), stop_(stop) {}

    void push(PipelineItem&& item) {
        const std::size_t h = head_.load(std::memory_order_relaxed);
        wait_until([&] { return h - tail_.load(std::memory_order_acquire) < slots_.size(); });
        slots_[h % slots_.size()] = std::move(item);
        head_.store(h + 1, std::memory_order_release);
        wake();
    }

    /// The next item when one is there, without waiting.
    bool try_pop(PipelineItem& item) {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == t) return false;
        item = std::move(slots_[t % slots_.size()]);
        tail_.store(t + 1, std::memory_order_release);
        wake();
        return true;
    }

    PipelineItem pop() {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        wait_until([&] { return head_.load(std::memory_order_acquire) != t; });
        PipelineItem item = std::move(slots_[t % slots_.size()]);
        tail_.store(t + 1, std::memory_order_release);
        wake();
        return item;
    }

    void wake() {
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_all();
    }

private:
    template <typename Ready>
    void wait_until(Ready ready) {
        for (;;) {
            const unsigned seen = signal_.load(std::memory_order_acquire);
            if (ready()) return;
            if (stop_.load(std::memory_order_acquire)) throw Stopped{};
            signal_.wait(seen, std::memory_order_acquire);
        }
    }

    std::vector<PipelineItem> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    std::atomic<unsigned> signal_{0};
    const std::atomic<bool>& stop_;
};

// The chain's tail through `first`..`last`: each processor's flush appended after what came
// from upstream went through it.
AudioBuffer group_tail(StreamingChain& chain, std::size_t first, std::size_t last, AudioBuffer tail,
                       ChannelCount channels) {
    for (std::size_t i = first; i < last; ++i) {
        auto& p = chain[i];
        if (!tail.empty()) p->process_inplace(tail);
        AudioBuffer more = p->flush();
        if (more.empty()) continue;
        AudioBuffer joined(tail.frames() + more.frames(), channels);
        std::copy(tail.samples().begin(), tail.samples().end(), joined.samples().begin());
        std::copy(more.samples().begin(), more.samples().end(),
                  joined.samples().begin() + static_cast<std::ptrdiff_t>(tail.samples().size()));
        tail = std::move(joined);
    }
    return tail;
}

}  // namespace

void run_pipelined(StreamingChain& chain, ChannelCount channels, const std::function<bool(AudioBuffer&)>& next,
                   const std::function<void(PipelineItem&)>& take, unsigned threads) {
    // One worker allowed: the same blocks through the same chain, in order on this thread.
    if (worker_count() == 1) {
        PipelineItem item;
        while (next(item.block)) {
            item.advance = static_cast<std::int64_t>(item.block.frames());
            for (auto& p : chain) p->process_inplace(item.block);
            take(item);
        }
        PipelineItem tail{group_tail(chain, 0, chain.size(), AudioBuffer(0, channels), channels), 0, true};
        take(tail);
        return;
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, worker_count()));
    constexpr std::size_t kRingSlots = 2;
    // Blocks that the caller has taken go back to the reader, so that the steady state reuses
    // a fixed set of buffers: at most every ring full, one block in each stage and one taken.
    const std::size_t groups = std::min<std::size_t>(chain.size(), std::max(1U, threads));
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<BlockRing>> rings;
    for (std::size_t g = 0; g <= groups; ++g) rings.push_back(std::make_unique<BlockRing>(kRingSlots, stop));
    BlockRing spare((groups + 1) * (kRingSlots + 1) + 1, stop);
    std::exception_ptr failure;
    std::mutex failure_mutex;  // taken only when a stage fails
    const auto fail = [&](std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = e;
        }
        stop.store(true, std::memory_order_release);
        for (auto& r : rings) r->wake();
    };
    const auto guarded = [&](auto&& body) {
        try {
            body();
        } catch (const Stopped&) {
        } catch (...) {
            fail(std::current_exception());
        }
    };

    // The stages' threads join the caller's crew, so their per-block loops take no lock either.
    Crew* const crew = Crew::current();
    std::vector<std::thread> workers;
    // A thread the system refuses fails the run: the ones already started are stopped and
    // joined before the error leaves (a joinable thread dropped would abort the process).
    const auto start = [&](auto&& body) {
        try {
            workers.emplace_back(std::forward<decltype(body)>(body));
        } catch (...) {
            fail(std::current_exception());
            for (auto& w : workers) w.join();
            throw;
        }
    };
    start([&] {
        const Crew::Membership joined(crew);
        guarded([&] {
            for (;;) {
                PipelineItem item;
                spare.try_pop(item);  // a used buffer when one came back, else a fresh one
                if (!next(item.block)) break;
                item.advance = static_cast<std::int64_t>(item.block.frames());
                item.last = false;
                rings[0]->push(std::move(item));
            }
            rings[0]->push(PipelineItem{AudioBuffer(0, channels), 0, true});
        });
    });
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = g * chain.size() / groups, last = (g + 1) * chain.size() / groups;
        start([&, g, first, last] {
            const Crew::Membership joined(crew);
            guarded([&] {
                for (;;) {
                    PipelineItem item = rings[g]->pop();
                    if (item.last) {
                        item.block = group_tail(chain, first, last, std::move(item.block), channels);
                        rings[g + 1]->push(std::move(item));
                        return;
                    }
                    for (std::size_t i = first; i < last; ++i) chain[i]->process_inplace(item.block);
                    rings[g + 1]->push(std::move(item));
                }
            });
        });
    }
    guarded([&] {
        for (;;) {
            PipelineItem item = rings[groups]->pop();
            const bool last = item.last;
            take(item);
            if (last) return;
            // Never waits: the spare ring holds every buffer there is.
            spare.push(std::move(item));
        }
    });
    for (auto& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora
