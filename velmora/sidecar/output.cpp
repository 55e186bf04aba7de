#include "velmora/sidecar/output.hpp"

#include "velmora/core/errors.hpp"

namespace velmora::sidecar {

namespace {

void check(std::ostream& out) {
    if (!out) throw OSError("[Errno 32] Broken pipe");
}

}  // namespace

void EventWriter::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    check(out_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    check(out_);
}

void EventWriter::write_with(const std::function<void(std::ostream&)>& produce) {
    std::lock_guard lock(mutex_);
    check(out_);
    produce(out_);
    out_.flush();
    check(out_);
}

}  // namespace velmora::sidecar
