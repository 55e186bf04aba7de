#pragma once
// Running programs for the benchmarks as a user would: a peer's program with its output
// discarded or captured, and the engine's own `velmora-sidecar` fed JSON lines as the desktop
// program feeds it. Each is a child process of its own, so its wall time, CPU time and peak
// resident memory are its own.

#include "child_run.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/json_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace bench {

/// Runs a program (no shell) with its output discarded, or its standard error into `out`
/// when given.
inline Run program(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipefd[2] = {-1, -1};
    if (out && pipe(pipefd) != 0) return {};
    std::fflush(nullptr);
    ::sync();  // what the fixtures and earlier runs left to write back is no run's cost
    const double t0 = now();
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (out) {
            dup2(pipefd[1], 2);  // ffmpeg prints its measures on stderr
            close(pipefd[0]);
        } else {
            dup2(null_fd, 2);
        }
        dup2(null_fd, 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (out) {
        close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
        close(pipefd[0]);
    }
    return waited(pid, t0);
}

inline bool have(const char* tool) {
    return program({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}).ok;
}

/// The value of "key" : "number" in loudnorm's printed summary.
inline std::string loudnorm_value(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    const auto q1 = text.find('"', text.find(':', at));
    const auto q2 = text.find('"', q1 + 1);
    return text.substr(q1 + 1, q2 - q1 - 1);
}

/// ffmpeg's two-pass loudnorm to -8 LUFS and -0.5 dBTP, writing `out_wav` at `rate`: both
/// passes' time, the larger peak memory.
inline Run ffmpeg_loudnorm_two_pass(const std::string& track, const std::string& out_wav, int rate) {
    std::string first;
    const Run a = program({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", track, "-af",
                           "loudnorm=I=-8:TP=-0.5:print_format=json", "-f", "null", "-"},
                          &first);
    if (!a.ok) return a;
    const std::string filter = "loudnorm=I=-8:TP=-0.5:measured_I=" + loudnorm_value(first, "input_i") +
                               ":measured_TP=" + loudnorm_value(first, "input_tp") +
                               ":measured_LRA=" + loudnorm_value(first, "input_lra") +
                               ":measured_thresh=" + loudnorm_value(first, "input_thresh") +
                               ":offset=" + loudnorm_value(first, "target_offset") + ":linear=true";
    Run b = program({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-y", "-i", track, "-af", filter, "-ar",
                     std::to_string(rate), out_wav});
    b.seconds += a.seconds;
    b.cpu_s += a.cpu_s;
    b.peak_mib = std::max(a.peak_mib, b.peak_mib);
    return b;
}

/// One `velmora-sidecar` process at `exe`, its requests sent one at a time.
class Sidecar {
public:
    explicit Sidecar(const std::string& exe) {
        int to[2], from[2];
        if (pipe(to) != 0) return;
        if (pipe(from) != 0) {
            close(to[0]);
            close(to[1]);
            return;
        }
        std::fflush(nullptr);
        ::sync();
        t0_ = now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);  // the engine's log lines are not the benchmark's report
            close(to[1]);
            close(from[0]);
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
    }
    ~Sidecar() { finish(); }
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    /// The result's data of one request; null when the engine answered with an error or ended.
    velmora::Json request(const std::string& cmd, const velmora::Json& args) {
        if (in_ == nullptr || out_ == nullptr) return nullptr;
        const std::string id = std::to_string(++sent_);
        const std::string line = velmora::compact_json(velmora::Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
        std::fputs(line.c_str(), in_);
        std::fflush(in_);
        char* text = nullptr;
        std::size_t size = 0;
        velmora::Json data = nullptr;
        while (getline(&text, &size, out_) > 0) {
            velmora::Json event = velmora::Json::parse(text, nullptr, false);
            if (!event.is_object() || event.value("id", std::string()) != id) continue;
            const std::string kind = event.value("event", std::string());
            if (kind == "result") {
                data = event["data"];
                break;
            }
            if (kind == "error") break;
        }
        std::free(text);
        return data;
    }

    /// Closes the engine's input and waits for it: its wall time since its start, CPU time
    /// and peak memory.
    Run finish() {
        if (pid_ <= 0) return {};
        if (in_ != nullptr) std::fclose(std::exchange(in_, nullptr));
        if (out_ != nullptr) {
            char buf[4096];
            while (std::fread(buf, 1, sizeof buf, out_) > 0) {}
            std::fclose(std::exchange(out_, nullptr));
        }
        return waited(std::exchange(pid_, -1), t0_);
    }

private:
    pid_t pid_ = -1;
    double t0_ = 0.0;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    int sent_ = 0;
};

}  // namespace bench
