#pragma once
// The engine's parallel loops. Long loops over channels and blocks run their independent pieces
// on the workers of a crew (core/crew.hpp): the calling thread's, or the process's shared one;
// results never depend on how many workers there are, because each task index owns its own
// output and callers combine partial results in index order. Work that must pass from stage to
// stage in order goes through a production line (core/line.hpp).

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora {

// Threads the engine may use (>= 1): the hardware's threads, capped by the environment variable
// VELMORA_THREADS when it holds a positive integer. Read once, on first use.
std::size_t worker_count();

// The rule behind worker_count(), for tests: `setting` is VELMORA_THREADS's text (absent, empty or
// not a positive integer: no cap), `hardware` the hardware's thread count (0: unknown, taken as 1).
std::size_t worker_count_from(std::optional<std::string_view> setting, unsigned hardware);

// Runs task(i) for every i in [0, count) and returns when all have finished. The calling thread
// takes tasks too, so a task may itself call parallel_for without deadlock. If tasks throw, the
// first exception caught is rethrown here once every task has finished or been skipped; tasks
// not yet started when one throws are skipped. On a thread that is a member of a crew the tasks
// run on that crew, elsewhere on the shared one. With one worker they run in order here.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

// The same for any other callable (a lambda, say). It reaches the workers by reference, wrapped in
// a function object small enough to be held without the heap: however much a task captures,
// handing it over allocates nothing, so block loops may call this on every block.
template <typename Task>
requires(!std::is_same_v<std::decay_t<Task>, std::function<void(std::size_t)>> &&
         std::is_invocable_v<const Task&, std::size_t>) void parallel_for(std::size_t count, const Task& task) {
    parallel_for(count, std::function<void(std::size_t)>([&task](std::size_t i) { task(i); }));
}
// Splits [0, n) into consecutive stretches of `stretch` items (the last may be shorter) and
// runs task(begin, end) for each side by side. The stretches depend on n alone, never on the
// number of workers. stretch >= 1.
template <typename Task>
void parallel_for_stretches(std::size_t n, std::size_t stretch, const Task& task) {
    parallel_for((n + stretch - 1) / stretch, [&task, n, stretch](std::size_t i) {
        const std::size_t begin = i * stretch;
        task(begin, std::min(n, begin + stretch));
    });
}
// Runs each task (a callable taking nothing) once, side by side, and returns when all have
// finished; exceptions as parallel_for. The tasks are claimed in the order given, so the
// longest should come first. Handing them over allocates nothing.
template <typename... Tasks>
requires(sizeof...(Tasks) >= 2 && (std::is_invocable_v<const Tasks&> && ...)) void run_together(const Tasks&... tasks) {
    const std::array<std::function<void()>, sizeof...(Tasks)> all{std::function<void()>(std::cref(tasks))...};
    parallel_for(all.size(), [&all](std::size_t i) { all[i](); });
}

}  // namespace velmora
