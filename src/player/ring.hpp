#pragma once
// A bounded single-producer single-consumer ring: one thread pushes, one other thread pops, and
// neither ever waits, locks or allocates. The audio thread uses it to hand things to the engine
// thread without touching anything the engine thread could hold.
#include <array>
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace corvane_lib::player {

template <class T, std::size_t N>
class SpscRing {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");
    static_assert(std::is_nothrow_move_assignable_v<T>, "items move without throwing");

public:
    /// Producer side: false (and `item` untouched) when the ring is full.
    bool push(T&& item) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == N) return false;
        items_[tail & (N - 1)] = std::move(item);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    /// Producer side: whether a push would succeed now.
    bool has_room() const noexcept {
        return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) < N;
    }
    /// Consumer side: false when the ring is empty.
    bool pop(T& out) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        out = std::move(items_[head & (N - 1)]);
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<T, N> items_{};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

}  // namespace corvane_lib::player
