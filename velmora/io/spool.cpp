/*
 * Carries audio through a headerless file of raw 32-bit floats, written and read back in blocks,
 * with a float vector on either side kept between calls. Nothing in the file records its shape, so
 * the reader must be given the channel count the blocks were written with. SpoolWriter::close has
 * to succeed before reading back, because stdio may hold the last samples until then.
 */
#include "velmora/io/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

SpoolWriter::SpoolWriter(const fs::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
        // Saved first because ::close may overwrite errno.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        fail(error);
    }
}

SpoolWriter::~SpoolWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

void SpoolWriter::write(const AudioBuffer& block) {
    floats_.assign(block.samples().begin(), block.samples().end());
    if (std::fwrite(floats_.data(), sizeof(float), floats_.size(), file_) != floats_.size()) fail(errno);
}

void SpoolWriter::close() {
    // fclose ends the stream even when it fails, so file_ is cleared first and the destructor
    // cannot close it twice.
    FILE* f = std::exchange(file_, nullptr);
    if (std::fclose(f) != 0) fail(errno);
}

void SpoolWriter::fail(int error) const {
    throw fs::filesystem_error("cannot write the render's working file", path_,
                               std::error_code(error, std::generic_category()));
}

SpoolReader::SpoolReader(const fs::path& path, ChannelCount channels, FrameCount block_frames)
    : path_(path), channels_(channels), block_frames_(block_frames) {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) fail(errno);
}

SpoolReader::~SpoolReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool SpoolReader::next(AudioBuffer& block) {
    floats_.resize(block_frames_ * channels_);
    const std::size_t got = std::fread(floats_.data(), sizeof(float), floats_.size(), file_);
    // A short read is either the end of the file or an error; ferror tells them apart.
    if (got < floats_.size() && std::ferror(file_)) fail(errno);
    // Whole frames only: 7 floats at 2 channels give 3 frames.
    const std::size_t frames = got / channels_;
    if (frames == 0) return false;
    block.reshape(frames, channels_);
    std::copy(floats_.begin(), floats_.begin() + static_cast<std::ptrdiff_t>(frames * channels_),
              block.samples().begin());
    return true;
}

void SpoolReader::fail(int error) const {
    throw fs::filesystem_error("cannot read the render's working file", path_,
                               std::error_code(error, std::generic_category()));
}

}  // namespace velmora
