#pragma once
// One pool of worker threads for the whole engine. Long loops over channels and blocks run their
// independent pieces here; results never depend on how many workers there are, because each task
// index owns its own output and callers combine partial results in index order.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora {

// Threads the engine may use (>= 1): the hardware's threads, capped by the environment variable
// VELMORA_THREADS when it holds a positive integer. Read once, when the pool is first used.
std::size_t worker_count();

// The rule behind worker_count(), for tests: `setting` is VELMORA_THREADS's text (absent, empty or
// not a positive integer: no cap), `hardware` the hardware's thread count (0: unknown, taken as 1).
std::size_t worker_count_from(std::optional<std::string_view> setting, unsigned hardware);

// Runs task(i) for every i in [0, count) and returns when all have finished. The calling thread
// takes tasks too, so a task may itself call parallel_for without deadlock. If tasks throw, the
// first exception caught is rethrown here once every task has finished or been skipped; tasks
// not yet started when one throws are skipped. On a thread that is a member of a crew
// (core/crew.hpp) the tasks run on that crew instead of the pool.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

// The same for any other callable (a lambda, say). It reaches the pool by reference, wrapped in
// a function object small enough to be held without the heap: however much a task captures,
// handing it over allocates nothing, so block loops may call this on every block.
template <typename Task>
requires(!std::is_same_v<std::decay_t<Task>, std::function<void(std::size_t)>> &&
         std::is_invocable_v<const Task&, std::size_t>) void parallel_for(std::size_t count, const Task& task) {
    parallel_for(count, std::function<void(std::size_t)>([&task](std::size_t i) { task(i); }));
}
// Splits [0, n) into consecutive stretches of `stretch` items (the last may be shorter) and
// runs task(begin, end) for each on the pool. The stretches depend on n alone, never on the
// number of workers. stretch >= 1.
template <typename Task>
void parallel_for_stretches(std::size_t n, std::size_t stretch, const Task& task) {
    parallel_for((n + stretch - 1) / stretch, [&task, n, stretch](std::size_t i) {
        const std::size_t begin = i * stretch;
        task(begin, std::min(n, begin + stretch));
    });
}
// Runs make(i, slot) for every i in [0, count), `batch` items side by side on the pool, and
// take(i, slot) for every i in order on one worker, beside the making of the next batch: item
// i's slot, in [0, 2 * batch), names the storage make fills and take reads, and is not made
// again before take has read it. For a loop whose items are costly to make but must be taken
// in order. Exceptions as parallel_for; later batches are not started after one throws.
template <typename Make, typename Take>
void make_then_take_in_order(std::size_t count, std::size_t batch, const Make& make, const Take& take) {
    const std::size_t batches = (count + batch - 1) / batch;
    for (std::size_t j = 0; j <= batches; ++j) {
        const std::size_t made = j < batches ? std::min(batch, count - j * batch) : 0;
        parallel_for(made + (j > 0 ? 1 : 0), [&](std::size_t t) {
            if (t < made) {
                make(j * batch + t, (j % 2) * batch + t);
                return;
            }
            // The batch before, in order.
            for (std::size_t i = (j - 1) * batch; i < std::min(count, j * batch); ++i)
                take(i, ((j - 1) % 2) * batch + (i - (j - 1) * batch));
        });
    }
}
// Runs produce(k) for k = 0 .. chunks - 1 in order, and each follower's follow[j](k) in order
// once produce(k) has returned, the followers on other workers side by side with the producer
// (each follower a task of its own, so one follower's chunks never overlap). With one worker
// the producer runs to the end first. Returns when every call has finished; then the
// producer's exception is rethrown, else the first follower's (followers stop waiting for a
// producer that failed).
void produce_then_follow(std::size_t chunks, const std::function<void(std::size_t)>& produce,
                         const std::vector<std::function<void(std::size_t)>>& follow);
// A production line: runs stages[s](k) for every stage s and chunk k = 0 .. chunks - 1, each
// stage's chunks in order, stage s on chunk k only once stage s - 1 has finished it. Each stage
// is a task of its own, so while one stage works on chunk k the next works on chunk k - 1; with
// one worker the stages run one after another, each over every chunk. Returns when every call
// has finished; then the exception of the first stage (in line order) that threw is rethrown.
// The stages after a failed one stop; those before it run to their end.
void run_chunk_line(std::size_t chunks, const std::vector<std::function<void(std::size_t)>>& stages);

}  // namespace velmora
