#include "velmora/core/crew.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace velmora {

namespace {

constexpr std::size_t kDepth = 4;    // nested loops a member hands over; deeper ones run inline
constexpr std::size_t kGuests = 64;  // threads besides the workers that may be members at once
constexpr std::uint64_t kIndexBits = 0xFFFFFFFFULL;
constexpr std::uint32_t kClosed = 0xFFFFFFFFU;  // a ticket's index while its loop is set up: past any count
constexpr std::size_t kMostPerLoop = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// One member's loop at one depth. The member closes the ticket under the loop's new epoch,
// writes the loop's fields, the count last (release), and opens the ticket (release); a
// worker reads the fields only after claiming an index through the ticket (acquire), and the
// member writes them again only once every index is done.
struct alignas(64) Crew::Slot {
    std::atomic<std::uint64_t> ticket{0};  ///< the loop's epoch (high half) and next index (low half)
    std::atomic<std::uint32_t> count{0};   ///< indices in the loop
    std::atomic<std::uint32_t> done{0};    ///< indices finished or skipped; the member waits on it
    std::atomic<bool> failed{false};
    const std::function<void(std::size_t)>* task = nullptr;
    std::exception_ptr error;  ///< the first failure, written by whoever set `failed`
};

struct Crew::Seat {
    std::atomic<bool> taken{false};
    Slot slots[kDepth];
};

thread_local Crew::Belonging Crew::belonging_;

namespace {

// Claims the slot's next index when its loop has one left; `count` is then the loop's length.
bool claim(Crew::Slot& slot, std::uint32_t& index, std::uint32_t& count) noexcept {
    std::uint64_t ticket = slot.ticket.load(std::memory_order_acquire);
    for (;;) {
        const auto next = static_cast<std::uint32_t>(ticket & kIndexBits);
        // The count may be a later loop's; then that loop's closing of the ticket happened
        // before this read (release, acquire), so the exchange below fails: a worker that
        // looked at a finished loop claims nothing, of it or of the next.
        count = slot.count.load(std::memory_order_acquire);
        if (next >= count) return false;
        if (slot.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            index = next;
            return true;
        }
    }
}

// Runs a claimed index (or skips it once the loop failed) and counts it done, waking the
// member when it was the last. Nothing of the slot is read after that: the member may
// already be starting its next loop there.
void execute(Crew::Slot& slot, std::uint32_t index, std::uint32_t count) noexcept {
    if (!slot.failed.load(std::memory_order_relaxed)) {
        try {
            (*slot.task)(index);
        } catch (...) {
            if (!slot.failed.exchange(true, std::memory_order_relaxed)) slot.error = std::current_exception();
        }
    }
    if (slot.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) slot.done.notify_one();
}

}  // namespace

Crew::Crew(std::size_t workers)
    : seats_(std::make_unique<Seat[]>(workers + kGuests)), seat_count_(workers + kGuests), seats_in_use_(workers) {
    threads_.reserve(workers);
    try {
        for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this, w] { serve(w); });
    } catch (...) {
        stop();
        throw;
    }
}

Crew::~Crew() { stop(); }

void Crew::stop() noexcept {
    stopping_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
    for (auto& t : threads_) t.join();
}

Crew* Crew::current() noexcept { return belonging_.crew; }

void Crew::run(std::size_t count, const std::function<void(std::size_t)>& task) {
    Belonging& me = belonging_;
    if (me.crew != this || threads_.empty() || me.depth >= kDepth || count < 2) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    Slot& slot = seats_[me.seat].slots[me.depth];
    if (count <= kMostPerLoop) {
        hand_over(static_cast<std::uint32_t>(count), task, slot, me.depth);
        return;
    }
    // More indices than a ticket counts: the same tasks in parts.
    for (std::size_t first = 0; first < count; first += kMostPerLoop) {
        const std::function<void(std::size_t)> part = [&task, first](std::size_t i) { task(first + i); };
        hand_over(static_cast<std::uint32_t>(std::min(kMostPerLoop, count - first)), part, slot, me.depth);
    }
}

void Crew::hand_over(std::uint32_t count, const std::function<void(std::size_t)>& task, Slot& slot,
                     std::size_t& depth) {
    const std::uint64_t epoch = ((slot.ticket.load(std::memory_order_relaxed) >> 32) + 1) << 32;
    slot.ticket.store(epoch | kClosed, std::memory_order_relaxed);
    slot.task = &task;
    slot.done.store(0, std::memory_order_relaxed);
    slot.failed.store(false, std::memory_order_relaxed);
    slot.error = nullptr;
    slot.count.store(count, std::memory_order_release);
    slot.ticket.store(epoch, std::memory_order_release);
    call_workers(count - 1);
    // The member takes indices too; loops that its tasks start go one slot deeper.
    ++depth;
    std::uint32_t index = 0, n = 0;
    while (claim(slot, index, n)) execute(slot, index, n);
    --depth;
    for (std::uint32_t done = slot.done.load(std::memory_order_acquire); done < count;
         done = slot.done.load(std::memory_order_acquire))
        slot.done.wait(done, std::memory_order_acquire);
    if (slot.failed.load(std::memory_order_relaxed)) std::rethrow_exception(std::exchange(slot.error, nullptr));
}

void Crew::call_workers(std::size_t wanted) noexcept {
    signal_.fetch_add(1, std::memory_order_release);
    // The member takes tasks too; waking every worker for a two-task loop costs more than
    // the loop on a short block.
    if (wanted >= threads_.size()) {
        signal_.notify_all();
    } else {
        for (std::size_t i = 0; i < wanted; ++i) signal_.notify_one();
    }
}

void Crew::serve(std::size_t seat) {
    belonging_ = Belonging{this, seat, 0};
    for (;;) {
        // Read before looking for work: a loop posted after the look changes it, so the wait
        // below returns at once instead of missing the loop.
        const std::uint32_t seen = signal_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        if (!work_on_any()) signal_.wait(seen, std::memory_order_acquire);
    }
}

bool Crew::work_on_any() {
    bool worked = false;
    const std::size_t seats = seats_in_use_.load(std::memory_order_acquire);
    for (std::size_t s = 0; s < seats; ++s) {
        for (Slot& slot : seats_[s].slots) {
            std::uint32_t index = 0, count = 0;
            while (claim(slot, index, count)) {
                execute(slot, index, count);
                worked = true;
            }
        }
    }
    return worked;
}

std::size_t Crew::take_seat() noexcept {
    for (std::size_t s = threads_.size(); s < seat_count_; ++s) {
        if (seats_[s].taken.exchange(true, std::memory_order_acquire)) continue;
        std::size_t in_use = seats_in_use_.load(std::memory_order_relaxed);
        while (in_use < s + 1 && !seats_in_use_.compare_exchange_weak(in_use, s + 1, std::memory_order_release,
                                                                      std::memory_order_relaxed)) {}
        return s;
    }
    return seat_count_;
}

void Crew::leave_seat(std::size_t seat) noexcept { seats_[seat].taken.store(false, std::memory_order_release); }

Crew::Membership::Membership(Crew* crew) : previous_(belonging_) {
    if (crew == nullptr || crew == previous_.crew) return;
    crew_ = crew;
    seat_ = crew->take_seat();
    // Without a seat the thread's loops run inline, as if nested deeper than any slot.
    belonging_ = seat_ < crew->seat_count_ ? Belonging{crew, seat_, 0} : Belonging{crew, 0, kDepth};
}

Crew::Membership::~Membership() {
    if (crew_ == nullptr) return;
    if (seat_ < crew_->seat_count_) crew_->leave_seat(seat_);
    belonging_ = previous_;
}

}  // namespace velmora
