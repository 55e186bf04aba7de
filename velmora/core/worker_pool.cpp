#include "velmora/core/worker_pool.hpp"

#include "velmora/core/crew.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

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

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    if (count == 1 || worker_count() == 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    if (Crew* crew = Crew::current()) {
        crew->run(count, task);
        return;
    }
    // Outside any crew the loop goes to the shared one, this thread a member for the loop.
    Crew& shared = Crew::shared();
    const Crew::Membership joined(&shared);
    shared.run(count, task);
}

}  // namespace velmora
