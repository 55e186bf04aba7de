#include "sidecar/engine_input.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane_lib::sidecar {

inline constexpr const char* kNotReady = "sidecar not ready";

struct EngineInput::Shared {
    platform::Fd fd;      // non-blocking writing end of the engine's input
    platform::Fd wake_r;  // readable once the input is closed, to end a wait for the pipe
    platform::Fd wake_w;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::string, Done>> lines;
    bool closed = false;

    // Every byte of `line`, waiting for room in the pipe without a time-out, or the failure text.
    std::optional<std::string> write_line(const std::string& line) {
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t w = ::write(fd.get(), p, left);
            if (w > 0) {
                p += w;
                left -= static_cast<std::size_t>(w);
                continue;
            }
            if (w == 0) return std::string("write zero");
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return platform::os_error_description(errno);
            pollfd waits[2] = {{fd.get(), POLLOUT, 0}, {wake_r.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return platform::os_error_description(errno);
            if (waits[1].revents != 0) return std::string(kNotReady);
        }
        return std::nullopt;
    }

    static void run(std::shared_ptr<Shared> self) {
        for (;;) {
            std::pair<std::string, Done> next;
            {
                std::unique_lock lock(self->mutex);
                self->ready.wait(lock, [&] { return self->closed || !self->lines.empty(); });
                if (self->closed) break;
                next = std::move(self->lines.front());
                self->lines.pop_front();
            }
            auto error = self->write_line(next.first);
            next.second(std::move(error));
        }
        std::deque<std::pair<std::string, Done>> left;
        {
            std::lock_guard lock(self->mutex);
            left.swap(self->lines);
        }
        for (auto& [line, done] : left) done(std::string(kNotReady));
        self->fd.reset();  // the engine sees the end of its input now
    }
};

EngineInput::EngineInput(platform::Fd fd) : shared_(std::make_shared<Shared>()) {
    shared_->fd = std::move(fd);
    int flags = ::fcntl(shared_->fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(shared_->fd.get(), F_SETFL, flags | O_NONBLOCK);
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        shared_->wake_r.reset(wake[0]);
        shared_->wake_w.reset(wake[1]);
    }
    std::thread(&Shared::run, shared_).detach();
}

EngineInput::~EngineInput() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->ready.notify_all();
    const char byte = 1;
    if (shared_->wake_w) (void)!::write(shared_->wake_w.get(), &byte, 1);
}

void EngineInput::submit(std::string line, Done done) {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->closed) {
            shared_->lines.emplace_back(std::move(line), std::move(done));
            shared_->ready.notify_one();
            return;
        }
    }
    done(std::string(kNotReady));
}

}  // namespace corvane_lib::sidecar
