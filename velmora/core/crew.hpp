#pragma once
// A crew: a few worker threads kept for one long job (a render, a measurement), to which the
// job's own threads hand their per-block loops over channels and pieces. The shared pool takes
// a mutex and waits on a condition variable for every loop; a crew hands loops over and waits
// for them with atomics only (futex waits on Linux), so a loop run on every block takes no
// lock. A thread joins a crew with a Crew::Membership; while it is a member, parallel_for on
// that thread runs its tasks on the crew.
//
// Every member has a few slots of its own (one per level of nesting), so members hand over
// loops side by side without sharing anything but the workers: a worker claims the next index
// of any slot with one compare-and-swap on the slot's ticket, which also names the loop (its
// epoch), so a worker that looks at a slot late never runs an index of a later loop. Indices
// are claimed in order, and the member itself takes indices too, so it never waits for a task
// that nobody has claimed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velmora {

class Crew {
    /// Which crew the thread belongs to, its seat there and how deep in its own loops it is.
    struct Belonging {
        Crew* crew = nullptr;
        std::size_t seat = 0;
        std::size_t depth = 0;
    };

public:
    /// Starts `workers` threads. With none, every loop runs on the thread that calls it.
    explicit Crew(std::size_t workers);
    /// Stops the workers and joins them. No member may be running a loop on the crew then.
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    std::size_t workers() const noexcept { return threads_.size(); }

    /// Runs task(i) for every i in [0, count) and returns when all have finished, as
    /// parallel_for does: the calling thread takes tasks too, a task may itself call run (or
    /// parallel_for), and if tasks throw, the first exception caught is rethrown once every
    /// task has finished or been skipped (tasks not yet started when one throws are skipped).
    /// Runs the tasks in order on the calling thread when it is no member of this crew, when
    /// the crew has no workers, or when loops are nested deeper than a member has slots for.
    void run(std::size_t count, const std::function<void(std::size_t)>& task);

    /// The crew the calling thread is a member of, or null.
    static Crew* current() noexcept;

    /// The calling thread's membership of a crew, for the object's lifetime; the thread's
    /// previous crew (if any) is its crew again afterwards. A null crew, or the crew the thread
    /// already belongs to, changes nothing. Joining takes a seat from a fixed set (no
    /// allocation); a thread that finds none free runs its loops inline.
    class Membership {
    public:
        explicit Membership(Crew* crew);
        ~Membership();
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

    private:
        Crew* crew_ = nullptr;  ///< the crew joined here; null when nothing changed
        std::size_t seat_ = 0;
        Belonging previous_;  ///< restored at the end
    };

    struct Slot;
    struct Seat;

private:
    static thread_local Belonging belonging_;

    void stop() noexcept;
    void serve(std::size_t seat);
    bool work_on_any();
    std::size_t take_seat() noexcept;
    void leave_seat(std::size_t seat) noexcept;
    void hand_over(std::uint32_t count, const std::function<void(std::size_t)>& task, Slot& slot, std::size_t& depth);
    void call_workers(std::size_t wanted) noexcept;

    std::unique_ptr<Seat[]> seats_;  ///< the workers' seats first, then the guests'
    std::size_t seat_count_ = 0;
    std::atomic<std::size_t> seats_in_use_{0};  ///< every seat ever taken is below this
    std::atomic<std::uint32_t> signal_{0};      ///< bumped when work or the stop is posted; workers sleep on it
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace velmora
