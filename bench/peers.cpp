// The full-buffer route against other programs, each row measured in this run: the engine's
// figure, the peer's and their ratio. Every measured run is a child process of its own, so
// its wall time and peak resident memory are its own. Peers missing from the machine are
// skipped with a line that says so.
//
// Rows: `analyze` of five minutes at 44.1 and 96 kHz against ffmpeg's ebur128 filter with true
// peak; `master` of the same tracks against ffmpeg's two-pass loudnorm; `master` of a track
// whose frame count is prime against one a frame longer; the peak memory of `master` on 12-
// and 24-minute tracks as a multiple of their decoded size (the memory policy assumes 6x); and
// `master` through the engine process as the page sends it (the report of `analyze` with every
// stage switched on, the artifact written, the result line with its samples read) at 44.1 and
// 96 kHz, its peak memory as a multiple of the decoded size and its time against loudnorm.
// Each compared row runs the engine and its peer alternately, three rounds, and shows the median
// of each (a figure one slow run of either, from the machine's other work, does not decide);
// the peak memory shown is the largest of the rounds. Set VELMORA_BENCH_QUICK=1 to leave out
// the long-track rows.

#include "child_run.hpp"
#include "programs.hpp"
#include "signals.hpp"
#include "velmora/analysis/track_analysis.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/sidecar/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using bench::now;
using bench::Run;
using bench::waited;

// Runs `body` in a child process; its exit status 0 counts as success.
Run in_child(const std::function<int()>& body) {
    std::fflush(nullptr);  // or the child would print the parent's pending lines again
    ::sync();              // what the fixtures and earlier runs left to write back is no run's cost
    const double t0 = now();
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        // The chain's log lines on stderr are not the benchmark's report.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        int code = 1;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::printf("bench child: %s\n", e.what());
        }
        std::fflush(nullptr);
        _exit(code);
    }
    return waited(pid, t0);
}

using bench::have;
using bench::program;

// The `velmora analyze` program on the track: the engine's own start-up (its heap setup) and
// report, as a user runs it.
Run analyze(const fs::path& track) {
#ifdef VELMORA_CLI_EXE
    return program({VELMORA_CLI_EXE, "analyze", track.string()});
#else
    return in_child([&] {
        velmora::analyzer::analyze_track(track);
        return 0;
    });
#endif
}

Run master(const fs::path& track, const fs::path& out) {
    return in_child([&] {
        velmora::keep_freed_memory_for_reuse();  // as the engine's start-up does
        velmora::MasterOptions o;
        o.output_dir = out;
        o.overwrite = true;
        o.write_ab = false;
        velmora::master_track(track, bench::typical_master_report(), o);
        return 0;
    });
}

#ifdef VELMORA_SIDECAR_EXE
// One line from `fd` into `line`, of which only the first `keep` bytes are kept (a master's
// result line carries the whole track); false at the end of the stream.
bool read_line(int fd, std::string& pending, std::string& line, std::size_t keep) {
    line.clear();
    for (;;) {
        const auto nl = pending.find('\n');
        const std::size_t take = nl == std::string::npos ? pending.size() : nl;
        if (line.size() < keep) line.append(pending, 0, std::min(take, keep - line.size()));
        if (nl != std::string::npos) {
            pending.erase(0, nl + 1);
            return true;
        }
        pending.clear();
        char buf[1 << 16];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.assign(buf, static_cast<std::size_t>(n));
    }
}

// The answer to a request: lines are read until its result or error; true for a result.
bool answered(int fd, std::string& pending, std::string& line, std::size_t keep) {
    while (read_line(fd, pending, line, keep)) {
        if (line.find("\"event\":\"result\"") != std::string::npos) return true;
        if (line.find("\"event\":\"error\"") != std::string::npos) return false;
    }
    return false;
}

double status_mib(pid_t pid, const std::string& field) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0.0;
    char text[256];
    double kb = 0.0;
    while (std::fgets(text, sizeof text, f))
        if (std::string(text).rfind(field + ":", 0) == 0) kb = std::atof(text + field.size() + 1);
    std::fclose(f);
    return kb / 1024.0;
}

// `master` through the engine process as the page sends it: `analyze` first, its report with
// every stage switched on, then the request, the artifact written and the result line with its
// samples read to the end. The time is the master request's, from its line sent to its result
// read; the peak memory is the process's high-water mark from just before that request.
Run engine_master(const fs::path& track, const fs::path& out) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        ::setenv("CORVANE_ARTIFACT_DIR", (out / "artifacts").c_str(), 1);
        execl(VELMORA_SIDECAR_EXE, VELMORA_SIDECAR_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    const auto send = [&](const velmora::Json& request) {
        const std::string text = request.dump() + "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(to[1], text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    std::string pending, line;
    Run r;
    bool ok = read_line(from[0], pending, line, 4096);  // the ready line
    send({{"id", "a"}, {"cmd", "analyze"}, {"args", {{"path", track.string()}, {"target_lufs", -8.0}}}});
    ok = ok && answered(from[0], pending, line, std::string::npos);
    double t0 = 0.0;
    if (ok) {
        velmora::Json report = velmora::Json::parse(line)["data"];
        bench::switch_every_stage_on(report["proposed"]);
        report["proposed"]["target_lufs"] = -8.0;
        report["proposed"]["ceiling"] = -0.5;
        if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
            std::fputs("5", f);  // the high-water mark starts again here
            std::fclose(f);
        }
        ::sync();  // as in in_child
        t0 = now();
        send({{"id", "m"},
              {"cmd", "master"},
              {"args",
               {{"path", track.string()},
                {"report", report},
                {"target_lufs", -8.0},
                {"write_ab", false},
                {"overwrite", false}}}});
        ok = answered(from[0], pending, line, 4096);
        r.seconds = now() - t0;
        r.peak_mib = status_mib(pid, "VmHWM");
    }
    close(to[1]);
    close(from[0]);
    const Run ended = waited(pid, t0);
    r.cpu_s = ended.cpu_s;
    r.ok = ok && ended.ok;
    return r;
}
#endif

Run ffmpeg_ebur128(const fs::path& track) {
    return program({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", track.string(), "-af", "ebur128=peak=true",
                    "-f", "null", "-"});
}

Run ffmpeg_loudnorm_two_pass(const fs::path& track, const fs::path& out, int rate) {
    return bench::ffmpeg_loudnorm_two_pass(track.string(), (out / "loudnorm.wav").string(), rate);
}

constexpr int kRounds = 3;

// The median run by wall time, with the largest peak memory of them all; a failed run if any failed.
Run median(std::vector<Run> runs) {
    for (const Run& r : runs)
        if (!r.ok) return r;
    double peak = 0.0;
    for (const Run& r : runs) peak = std::max(peak, r.peak_mib);
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run m = runs[runs.size() / 2];
    m.peak_mib = peak;
    return m;
}

struct Compared {
    Run ours;
    std::optional<Run> peer;
};

// kRounds rounds of the engine's run then the peer's (none when the peer is missing), each the
// median of its rounds.
Compared compared(const std::function<Run()>& ours, const std::function<std::optional<Run>()>& peer) {
    std::vector<Run> a, b;
    bool missing = false;
    for (int r = 0; r < kRounds; ++r) {
        a.push_back(ours());
        if (const auto p = peer())
            b.push_back(*p);
        else
            missing = true;
    }
    return {median(std::move(a)), missing ? std::nullopt : std::optional<Run>(median(std::move(b)))};
}

void row(const std::string& work, const Run& ours, const std::optional<Run>& peer, const std::string& peer_name,
         const std::string& goal) {
    if (!ours.ok) {
        std::printf("%-34s  FAILED\n", work.c_str());
        return;
    }
    std::printf("%-34s  %7.2f s  %6.0f MiB", work.c_str(), ours.seconds, ours.peak_mib);
    if (peer && peer->ok)
        std::printf("  | %-22s %7.2f s  %6.0f MiB  | time ratio %.2f", peer_name.c_str(), peer->seconds, peer->peak_mib,
                    ours.seconds / peer->seconds);
    else if (peer)
        std::printf("  | %-22s failed", peer_name.c_str());
    std::printf("  (goal: %s)\n", goal.c_str());
}

bool is_prime(std::size_t n) {
    if (n < 2) return false;
    for (std::size_t d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's programs start with this heap, and the master rows run the engine in forked
    // children of this one, which keep it. The peers' programs inherit the setting as well.
    velmora::sidecar::restart_with_huge_page_heap(argc, argv);
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-peers-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path dir = tmpl;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const bool ffmpeg = have("ffmpeg");
    if (!ffmpeg)
        std::printf(
            "ffmpeg not found: its rows show the engine's figures only (install it with scripts/install-deps)\n");
    std::printf("Matchering: skipped (a Python package, not installable from Debian or npm here)\n");

    const auto track = [&](const std::string& name, int rate, std::size_t frames) {
        const fs::path p = dir / name;
        bench::write_kick_noise_frames(p, rate, frames, 11, 0.5, 1.4);
        return p;
    };
    const fs::path t44 = track("five_44k.wav", 44100, 300 * 44100);
    const fs::path t96 = track("five_96k.wav", 96000, 300 * 96000);
    std::size_t prime = 300 * 44100 - 1;
    while (!is_prime(prime)) --prime;
    const fs::path tprime = track("prime.wav", 44100, prime);
    const fs::path tnext = track("prime_plus_one.wav", 44100, prime + 1);

    // The peer's run, or none when ffmpeg is missing.
    const auto peer = [&](std::function<Run()> f) {
        return std::function<std::optional<Run>()>(
            [ffmpeg, f] { return ffmpeg ? std::optional<Run>(f()) : std::nullopt; });
    };
    const auto show = [](const std::string& work, const Compared& c, const std::string& peer_name,
                         const std::string& goal) { row(work, c.ours, c.peer, peer_name, goal); };
    std::printf("%-34s  %9s  %10s\n", "work", "engine", "peak RSS");
    show("analyze, 5 min 44.1 kHz", compared([&] { return analyze(t44); }, peer([&] { return ffmpeg_ebur128(t44); })),
         "ffmpeg ebur128", "ratio <= 0.5");
    show("analyze, 5 min 96 kHz", compared([&] { return analyze(t96); }, peer([&] { return ffmpeg_ebur128(t96); })),
         "ffmpeg ebur128", "ratio <= 1");
    show("master, 5 min 44.1 kHz",
         compared([&] { return master(t44, out); }, peer([&] { return ffmpeg_loudnorm_two_pass(t44, out, 44100); })),
         "loudnorm two-pass", "<= 5 s, <= 600 MiB, ratio <= 1/3");
    show("master, 5 min 96 kHz",
         compared([&] { return master(t96, out); }, peer([&] { return ffmpeg_loudnorm_two_pass(t96, out, 96000); })),
         "loudnorm two-pass", "ratio <= 1/3");
#ifdef VELMORA_SIDECAR_EXE
    // The page's own request to the engine process, every stage on: the memory policy's 6x
    // and the 96 kHz time against loudnorm.
    for (const int rate : {44100, 96000}) {
        const fs::path& t = rate == 96000 ? t96 : t44;
        const Compared c = compared([&] { return engine_master(t, out); },
                                    peer([&] { return ffmpeg_loudnorm_two_pass(t, out, rate); }));
        const double decoded_mib = 300.0 * rate * 2 * 4 / (1024.0 * 1024.0);
        char goal[96];
        std::snprintf(goal, sizeof goal, "<= 6x decoded, here %.2fx%s", c.ours.peak_mib / decoded_mib,
                      rate == 96000 ? "; ratio <= 0.33" : "");
        show(std::string("engine master, all on, 5 min ") + (rate == 96000 ? "96k" : "44.1k"), c, "loudnorm two-pass",
             goal);
    }
#endif
    show("master, " + std::to_string(prime) + " frames (prime)",
         compared([&] { return master(tprime, out); }, [&] { return std::optional<Run>(master(tnext, out)); }),
         "a frame longer", "ratio <= 1.2");

    if (std::getenv("VELMORA_BENCH_QUICK") == nullptr) {
        for (int minutes : {12, 24}) {
            const std::size_t frames = static_cast<std::size_t>(minutes) * 60 * 44100;
            const fs::path t = track("long.wav", 44100, frames);
            const Run r = master(t, out);
            const double decoded_mib = static_cast<double>(frames) * 2 * 4 / (1024.0 * 1024.0);
            std::printf("%-34s  %7.2f s  %6.0f MiB  = %.1fx the decoded size (goal: <= 6x)%s\n",
                        ("master, " + std::to_string(minutes) + " min 44.1 kHz").c_str(), r.seconds, r.peak_mib,
                        r.peak_mib / decoded_mib, r.ok ? "" : "  FAILED");
            fs::remove(t);
        }
    }
    fs::remove_all(dir);
    return 0;
}
