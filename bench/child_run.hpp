#pragma once
// Waiting for a benchmark's child process: each measured run is a child of its own, so its
// wall time and peak resident memory are its own and no earlier run's.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <ctime>

namespace bench {

struct Run {
    double seconds = 0.0;   ///< wall time from the start the caller noted to the child's end
    double peak_mib = 0.0;  ///< the child's own peak resident memory, MiB
    double cpu_s = 0.0;     ///< the child's user and system CPU time, s
    bool ok = false;        ///< exited with status 0
};

/// Monotonic clock, seconds.
inline double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

/// Waits for the child `pid` started at `t0` (a `now()` reading): its wall time, its own peak
/// RSS, its CPU time and whether it exited with status 0. A failed wait gives a run that is not ok.
inline Run waited(pid_t pid, double t0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    Run r;
    r.seconds = now() - t0;
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

}  // namespace bench
