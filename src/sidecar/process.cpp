#include "sidecar/process.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace corvane_lib::sidecar {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::string> LineReader::next() {
    for (;;) {
        // Only the bytes not searched yet: a master's result line is hundreds of megabytes.
        auto nl = pending_.find('\n', scanned_);
        if (nl != std::string::npos) {
            std::string line;
            if (nl + 1 == pending_.size()) {  // the usual case: the line is all that is held
                line = std::move(pending_);
                line.pop_back();
                pending_.clear();
            } else {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
            }
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        scanned_ = pending_.size();
        if (ended_) {
            if (pending_.empty()) return std::nullopt;
            std::string line = std::move(pending_);
            pending_.clear();
            scanned_ = 0;
            return line;
        }
        char buf[8192];
        ssize_t r = ::read(fd_.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(r));
    }
}

std::string describe_wait_status(int how, int value) {
    if (how == CLD_EXITED) {
        auto code = static_cast<unsigned>(value);
        if (code & 0x80000000u) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", code);
            return std::string("exit code: ") + hex;
        }
        return "exit code: " + std::to_string(code);
    }
    return "signal: " + std::to_string(value);
}

namespace {

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::variant<EngineProcess::Started, std::string> EngineProcess::spawn(const std::string& program,
                                                                       const std::vector<std::string>& args,
                                                                       const std::vector<std::string>& env) {
    if (program.empty()) return platform::os_error_description(ENOENT);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return platform::os_error_description(errno);
    Fd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return platform::os_error_description(errno);
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return platform::os_error_description(errno);
    Fd err_r(err[0]), err_w(err[1]);

    SpawnResources r;
    // dup2 onto 0, 1, 2 clears close-on-exec on the copies; every other descriptor of ours is
    // close-on-exec and does not reach the engine.
    posix_spawn_file_actions_adddup2(&r.actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&r.actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&r.actions, err_w.get(), 2);
    // The desktop program ignores SIGPIPE; the engine gets the default back and an empty mask.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&r.attr, &defaults);
    posix_spawnattr_setsigmask(&r.attr, &mask);
    posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto argv = c_strings(argv_text);
    auto envp = c_strings(env);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
    if (rc != 0) return platform::os_error_description(rc);

    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        // Still our unreaped child, so the pid is still ours: stop it and reap it.
        int e = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::string("cannot hold the child process: ") + platform::os_error_description(e);
    }
    Started s;
    s.process.reset(new EngineProcess(pid, Fd(pidfd)));
    s.stdin_fd = std::move(in_w);
    s.stdout_fd = std::move(out_r);
    s.stderr_fd = std::move(err_r);
    return s;
}

std::optional<std::string> EngineProcess::kill() {
    if (status_) return std::nullopt;  // already reaped: nothing left to stop
    if (signal_pidfd(pidfd_.get(), SIGKILL) != 0) return platform::os_error_description(errno);
    return std::nullopt;
}

EngineProcess::WaitResult EngineProcess::wait() {
    if (status_) return {true, *status_};
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
        if (errno == EINTR) continue;
        return {false, platform::os_error_description(errno)};
    }
    status_ = describe_wait_status(info.si_code, info.si_status);
    return {true, *status_};
}

EngineProcess::~EngineProcess() {
    if (status_) return;
    kill();
    wait();
}

}  // namespace corvane_lib::sidecar
