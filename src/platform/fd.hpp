#pragma once
// An owned file descriptor: the one wrapper the desktop program uses for every descriptor it
// opens (files, folders, pipes, pidfds). Closed exactly once, when its owner goes.
namespace corvane_lib::platform {

class Fd {
public:
    Fd() = default;
    /// Takes `fd` (a negative value holds nothing).
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    /// Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes what is held now and holds `fd` instead.
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace corvane_lib::platform
