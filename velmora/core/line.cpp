#include "velmora/core/line.hpp"

#include "velmora/core/crew.hpp"
#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velmora {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The line's lock. It is held for a few loads and stores at a time, a chunk's work apart, so
// spinning (yielding the core) costs less than a kernel lock would, and a line run on every
// block of a render takes no mutex.
class SpinLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;  // clear from the start
};

// A stage as the line runs it: false from the source ends the line.
struct Step {
    bool serial = false;
    std::function<bool(std::size_t, std::size_t)> run;
};

// The line's state, under one lock: every call of a stage is a chunk of work, so the lock is
// taken a few times a chunk. Each task of the line carries a chunk on through the stages
// until it meets a serial stage that is not at that chunk yet; the chunk waits there (parked)
// and the task that finishes the chunk before hands the turn on, queueing the parked one as
// ready for whichever task is free.
class Line {
public:
    Line(std::optional<std::size_t> chunks, std::size_t tokens, std::vector<Step> steps, LineFailure failure)
        : chunks_(chunks),
          tokens_(tokens),
          steps_(std::move(steps)),
          failure_(failure),
          serials_(steps_.size()),
          slot_free_(tokens, 1) {
        assert(tokens >= 1 && !steps_.empty());
        for (std::size_t s = 0; s < steps_.size(); ++s)
            if (steps_[s].serial) serials_[s].parked.assign(tokens, kNone);
        no_more_ = chunks_ && *chunks_ == 0;
    }

    // Tasks that can be busy at once: every chunk in the line, or one a serial stage.
    std::size_t width() const {
        std::size_t useful = 0;
        for (const Step& s : steps_) useful = s.serial ? useful + 1 : tokens_;
        return std::max<std::size_t>(1, std::min({useful, tokens_, chunks_.value_or(kNone), worker_count()}));
    }

    // One task: carries chunks until the line is empty and nothing more will enter.
    void work() {
        std::unique_lock lock(lock_);
        for (;;) {
            std::size_t chunk = 0, step = 0;
            if (take(chunk, step)) {
                carry(chunk, step, lock);
                continue;
            }
            if (no_more_ && in_line_ == 0) return;
            // A single task never gets here: whatever is in the line is its own to carry.
            const std::uint32_t seen = changes_.load(std::memory_order_relaxed);
            ++waiting_;
            lock.unlock();
            if (Crew* crew = Crew::current())
                crew->help_until_changed(changes_, seen);
            else
                changes_.wait(seen, std::memory_order_acquire);
            lock.lock();
            --waiting_;
        }
    }

    void rethrow_failure() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Serial {
        std::size_t turn = 0;             // the next chunk this stage takes
        bool busy = false;                // a task holds the turn
        std::vector<std::size_t> parked;  // by slot: the chunk waiting for its turn, or kNone
    };

    // A chunk whose stage is ready to run (its turn taken when serial), or a new one entering
    // the line at the first stage.
    bool take(std::size_t& chunk, std::size_t& step) {
        while (!ready_.empty()) {
            std::tie(chunk, step) = ready_.front();
            ready_.pop_front();
            if (step < stop_at_) return true;
            leave(chunk);  // stopped while it waited
        }
        if (no_more_) return false;
        const std::size_t k = entered_;
        if (!slot_free_[k % tokens_] || (steps_[0].serial && serials_[0].busy)) return false;
        ++entered_;
        if (chunks_ && entered_ == *chunks_) no_more_ = true;
        slot_free_[k % tokens_] = 0;
        ++in_line_;
        if (steps_[0].serial) serials_[0].busy = true;
        chunk = k;
        step = 0;
        return true;
    }

    // Runs `chunk` through the stages from `step`, whose turn it holds, until it leaves the
    // line or waits for a serial stage's turn.
    void carry(std::size_t chunk, std::size_t step, std::unique_lock<SpinLock>& lock) {
        for (;;) {
            bool more = true;
            std::exception_ptr error;
            lock.unlock();
            try {
                more = steps_[step].run(chunk, chunk % tokens_);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (steps_[step].serial) pass_turn(step);
            if (error) fail(step, std::move(error));
            if (!more) no_more_ = true;
            ++step;
            if (!more || step == steps_.size() || step >= stop_at_) {
                leave(chunk);
                return;
            }
            if (!steps_[step].serial) continue;
            Serial& next = serials_[step];
            if (next.busy || next.turn != chunk) {
                next.parked[chunk % tokens_] = chunk;
                return;
            }
            next.busy = true;
        }
    }

    // The serial stage `step` is done with its chunk: the next one, if it waits, is ready.
    void pass_turn(std::size_t step) {
        Serial& s = serials_[step];
        ++s.turn;
        s.busy = false;
        std::size_t& waiting = s.parked[s.turn % tokens_];
        if (waiting != s.turn || step >= stop_at_) return;
        waiting = kNone;
        s.busy = true;
        ready_.emplace_back(s.turn, step);
        changed();
    }

    void fail(std::size_t step, std::exception_ptr error) {
        if (failure_ == LineFailure::stops_line) {
            if (!error_) error_ = std::move(error);
            stop_at_ = 0;
        } else if (step < stop_at_) {
            error_ = std::move(error);
            stop_at_ = step;
        }
        if (stop_at_ == 0) no_more_ = true;
        // Chunks waiting at a stage that no longer runs leave the line now.
        for (std::size_t s = stop_at_; s < steps_.size(); ++s)
            for (std::size_t& waiting : serials_[s].parked)
                if (waiting != kNone) leave(std::exchange(waiting, kNone));
        changed();
    }

    void leave(std::size_t chunk) {
        slot_free_[chunk % tokens_] = 1;
        --in_line_;
        changed();
    }

    void changed() {
        // Nobody to wake: no task waits, and a task that is about to will see the state as it is.
        if (waiting_ == 0) return;
        changes_.fetch_add(1, std::memory_order_release);
        changes_.notify_all();
        if (Crew* crew = Crew::current()) crew->nudge();
    }

    const std::optional<std::size_t> chunks_;  // none: the source tells the end
    const std::size_t tokens_;
    const std::vector<Step> steps_;
    const LineFailure failure_;

    SpinLock lock_;  // guards everything below but changes_
    std::vector<Serial> serials_;
    std::vector<char> slot_free_;
    std::deque<std::pair<std::size_t, std::size_t>> ready_;  // (chunk, stage)
    std::size_t entered_ = 0;
    std::size_t in_line_ = 0;
    bool no_more_ = false;
    std::size_t stop_at_ = kNone;  // stages from here on take no more chunks
    std::exception_ptr error_;
    std::size_t waiting_ = 0;                // tasks waiting for a change
    std::atomic<std::uint32_t> changes_{0};  // bumped on every change a waiting task may use
};

void run(std::optional<std::size_t> chunks, std::size_t tokens, std::vector<Step> steps, LineFailure failure) {
    Line line(chunks, tokens, std::move(steps), failure);
    parallel_for(line.width(), [&line](std::size_t) { line.work(); });
    line.rethrow_failure();
}

std::vector<Step> steps_of(const std::vector<LineStage>& stages) {
    std::vector<Step> steps;
    steps.reserve(stages.size() + 1);
    for (const LineStage& s : stages)
        steps.push_back({s.order == StageOrder::serial_in_order, [&run = s.run](std::size_t chunk, std::size_t slot) {
                             run(chunk, slot);
                             return true;
                         }});
    return steps;
}

}  // namespace

void run_line(std::size_t chunks, std::size_t tokens, const std::vector<LineStage>& stages, LineFailure failure) {
    if (chunks == 0 || stages.empty()) return;
    run(chunks, tokens, steps_of(stages), failure);
}

void run_open_line(std::size_t tokens, const std::function<bool(std::size_t, std::size_t)>& source,
                   const std::vector<LineStage>& stages, LineFailure failure) {
    std::vector<Step> steps{{true, source}};
    for (Step& s : steps_of(stages)) steps.push_back(std::move(s));
    run(std::nullopt, tokens, std::move(steps), failure);
}

}  // namespace velmora
