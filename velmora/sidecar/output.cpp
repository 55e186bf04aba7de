#include "velmora/sidecar/output.hpp"

#include <cerrno>
#include <cstring>

namespace velmora::sidecar {

namespace {

// `err` is errno as the failed write left it; a stream that failed earlier, or in a way
// that sets no errno, is reported as a closed pipe, by far its usual cause.
void check(const std::ostream& out, int err) {
    if (!out) throw OutputClosed(std::string("cannot write events: ") + std::strerror(err != 0 ? err : EPIPE));
}

}  // namespace

void EventWriter::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    check(out_, 0);
    errno = 0;
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    check(out_, errno);
}

void EventWriter::write_with(const std::function<void(std::ostream&)>& produce) {
    std::lock_guard lock(mutex_);
    check(out_, 0);
    errno = 0;
    produce(out_);
    out_.flush();
    check(out_, errno);
}

}  // namespace velmora::sidecar
