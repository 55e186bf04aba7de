#pragma once
// The process's threads as the kernel lists them, to check that work leaves none behind.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

/// The ids of the process's threads.
inline std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

/// The threads not in `before`, once there are none (a joined thread leaves the kernel's list
/// a moment after the join returns), or those still there after five seconds.
inline std::set<std::string> threads_left_besides(const std::set<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::set<std::string> left;
        for (const auto& id : thread_ids())
            if (!before.contains(id)) left.insert(id);
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testsupport
