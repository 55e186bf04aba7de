/*
 * Limits what a decode reserves by the file's size and the machine's memory. A size that cannot be
 * read counts as 0, so a plausible length derived from it reserves nothing.
 */
#include "player/decode_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>

namespace corvane_lib::player {

std::uint64_t file_size_of(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t memory_budget_samples() {
    static const std::uint64_t budget = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        // Without figures from the system the budget is 2^30 samples, 4 GiB; a machine with 16 GiB
        // gets 2^31.
        if (pages <= 0 || page <= 0) return std::uint64_t{1} << 30;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2 / sizeof(float);
    }();
    return budget;
}

void reserve_hint(std::vector<float>& samples, std::uint64_t declared, std::uint64_t plausible) {
    const std::uint64_t n = std::min({declared, plausible, memory_budget_samples()});
    try {
        samples.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {}
}

}  // namespace corvane_lib::player
