#include "velmora/sidecar/entry.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/loop.hpp"
#include "velmora/sidecar/output.hpp"
#include "velmora/sidecar/startup.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace velmora::sidecar {

namespace {

void initialise_modules() {
    // Plan the FFT sizes the analysis uses most, so the first command does not pay for it.
    for (std::size_t n : {2048u, 4096u, 8192u}) dsp::RealFft plan(n);
}

}  // namespace

int main() {
    // A reader that has gone must surface as a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    keep_freed_memory_for_reuse();

    // Lines reach the pipe at once: stdout is flushed per event; stderr is unbuffered.
    std::ios::sync_with_stdio(false);
    std::cin.tie(nullptr);

    const int stale = cleanup_stale_previews(system_temp_dir());
    if (stale > 0) {
        std::cerr << "[sidecar] cleanup: removed " << stale << " stale preview dir(s)\n" << std::flush;
    }
    const int staged = cleanup_stale_staged_files();
    if (staged > 0) {
        std::cerr << "[sidecar] cleanup: removed " << staged << " stale staged file(s)\n" << std::flush;
    }
    std::atexit([] { remove_preview_dir(); });

    const auto t0 = std::chrono::steady_clock::now();
    std::cerr << "[sidecar] boot: interpreter up, importing DSP libs\n" << std::flush;
    initialise_modules();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cerr << "[sidecar] boot: imports done in " << numfmt::fixed(secs, 2) << "s\n" << std::flush;

    try {
        run(std::cin, std::cout, engine_version());
    } catch (const OutputClosed& e) {
        std::cerr << "[sidecar] fatal: " << e.what() << "\n" << std::flush;
        remove_preview_dir();
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "[sidecar] fatal: " << failure_kind(e) << ": " << e.what() << "\n" << std::flush;
        remove_preview_dir();
        return 1;
    }
    remove_preview_dir();
    return 0;
}

}  // namespace velmora::sidecar
