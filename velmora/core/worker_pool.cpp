#include "velmora/core/worker_pool.hpp"

#include "velmora/core/crew.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

std::size_t worker_count_from(std::optional<std::string_view> setting, unsigned hardware) {
    const std::size_t available = std::max(1U, hardware);
    if (!setting || setting->empty()) return available;
    std::size_t cap = 0;
    const char* first = setting->data();
    const char* last = first + setting->size();
    const auto [end, error] = std::from_chars(first, last, cap);
    if (error != std::errc{} || end != last || cap == 0) return available;
    return std::min(available, cap);
}

std::size_t worker_count() {
    static const std::size_t count = [] {
        const char* raw = std::getenv("VELMORA_THREADS");
        return worker_count_from(raw ? std::optional<std::string_view>(raw) : std::nullopt,
                                 std::thread::hardware_concurrency());
    }();
    return count;
}

namespace {

// One parallel_for call: tasks are claimed by index, so whoever is free (a worker or the caller)
// takes the next one.
struct Batch {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* task = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;  // guards finished and error
    std::condition_variable all_finished;
    std::size_t finished = 0;
    std::exception_ptr error;

    // Claims and runs tasks until none is left; returns whether any was run.
    void work() {
        std::size_t ran = 0;
        std::exception_ptr caught;
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*task)(i);
                } catch (...) {
                    if (!caught) caught = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
            ++ran;
        }
        if (ran == 0) return;
        std::lock_guard lock(mutex);
        if (caught && !error) error = caught;
        finished += ran;
        if (finished == count) all_finished.notify_all();
    }
};

class Pool {
public:
    // Starts up to `threads` workers; when the system refuses a thread (out of memory or of
    // processes) the pool keeps the ones it has. With none at all the callers run every task.
    explicit Pool(std::size_t threads) {
        threads_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {}
        // The pool lives as long as the process: its threads sleep when idle and end with it.
        for (auto& t : threads_) t.detach();
    }

    void run(const std::shared_ptr<Batch>& batch) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(batch);
        }
        // The caller takes tasks too, so at most count - 1 workers have anything to do; waking
        // every worker for a two-task batch costs more than the batch on a short stretch.
        if (batch->count - 1 >= threads_.size()) {
            wake_.notify_all();
        } else {
            for (std::size_t i = 0; i + 1 < batch->count; ++i) wake_.notify_one();
        }
        batch->work();
        {
            std::unique_lock lock(batch->mutex);
            batch->all_finished.wait(lock, [&] { return batch->finished == batch->count; });
        }
        std::lock_guard lock(mutex_);
        std::erase(queue_, batch);
    }

private:
    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] {
                    std::erase_if(queue_, [](const auto& b) { return b->next.load() >= b->count; });
                    return !queue_.empty();
                });
                batch = queue_.front();
            }
            batch->work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    std::vector<std::thread> threads_;
};

Pool& pool() {
    // Never destroyed: a command may still be running on it while the process exits.
    static Pool* shared = new Pool(worker_count() - 1);
    return *shared;
}

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    if (count == 1 || worker_count() == 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    // A member of a crew hands its loops to the crew, which takes no lock on the way.
    if (Crew* crew = Crew::current()) {
        crew->run(count, task);
        return;
    }
    // Each thread keeps its last few batches and uses one again once no worker holds it any
    // more (a worker lets go just after its last task), so the calls of a block loop allocate
    // nothing. The acquire fence pairs with the release of the last worker's reference:
    // everything that worker did to the batch happened before.
    thread_local std::array<std::shared_ptr<Batch>, 4> kept;
    thread_local std::size_t next_kept = 0;
    std::shared_ptr<Batch> batch;
    for (auto& k : kept) {
        if (k && k.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            batch = k;
            batch->next.store(0, std::memory_order_relaxed);
            batch->failed.store(false, std::memory_order_relaxed);
            batch->finished = 0;
            batch->error = nullptr;
            break;
        }
    }
    if (!batch) {
        batch = std::make_shared<Batch>();
        kept[next_kept] = batch;
        next_kept = (next_kept + 1) % kept.size();
    }
    batch->count = count;
    batch->task = &task;
    pool().run(batch);
    if (batch->error) std::rethrow_exception(batch->error);
}

namespace {

// Stage s runs its chunks in order, chunk k once stage waits_for[s] (an earlier stage) has
// finished it; stage 0 waits for none. The first stage in order that throws has its exception
// rethrown once every stage has returned; a stage whose awaited stage stopped short stops too.
void run_waiting_stages(std::size_t chunks, const std::vector<const std::function<void(std::size_t)>*>& stages,
                        const std::vector<std::size_t>& waits_for) {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::size_t> done(stages.size(), 0);  // chunks each stage has finished
    std::vector<char> stopped(stages.size(), 0);      // the stage ended before its last chunk
    std::vector<std::exception_ptr> errors(stages.size());
    // Tasks are claimed in index order, so the stage a task waits for is running or done.
    parallel_for(stages.size(), [&](std::size_t s) {
        try {
            for (std::size_t k = 0; k < chunks; ++k) {
                if (s > 0) {
                    const std::size_t before = waits_for[s];
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [&] { return done[before] > k || stopped[before]; });
                    if (done[before] <= k) {
                        stopped[s] = 1;
                        ready.notify_all();
                        return;
                    }
                }
                (*stages[s])(k);
                std::lock_guard lock(mutex);
                done[s] = k + 1;
                ready.notify_all();
            }
        } catch (...) {
            errors[s] = std::current_exception();
            std::lock_guard lock(mutex);
            stopped[s] = 1;
            ready.notify_all();
        }
    });
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

void produce_then_follow(std::size_t chunks, const std::function<void(std::size_t)>& produce,
                         const std::vector<std::function<void(std::size_t)>>& follow) {
    std::vector<const std::function<void(std::size_t)>*> stages{&produce};
    for (const auto& f : follow) stages.push_back(&f);
    run_waiting_stages(chunks, stages, std::vector<std::size_t>(stages.size(), 0));
}

void run_chunk_line(std::size_t chunks, const std::vector<std::function<void(std::size_t)>>& stages) {
    std::vector<const std::function<void(std::size_t)>*> line;
    std::vector<std::size_t> waits_for;
    for (std::size_t s = 0; s < stages.size(); ++s) {
        line.push_back(&stages[s]);
        waits_for.push_back(s == 0 ? 0 : s - 1);
    }
    run_waiting_stages(chunks, line, waits_for);
}

}  // namespace velmora
