#pragma once
// libsndfile plumbing shared by the readers and the writers (engine-internal).

#include <sndfile.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::sndfile {

/// Owns one open SNDFILE; closes it on destruction.
class Handle {
public:
    Handle() = default;
    explicit Handle(SNDFILE* f) noexcept : f_(f) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            f_ = o.f_;
            o.f_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    SNDFILE* get() const noexcept { return f_; }
    explicit operator bool() const noexcept { return f_ != nullptr; }
    /// Closes now; returns sf_close's result (0 on success), 0 when nothing was open.
    int close() noexcept {
        int rc = f_ ? sf_close(f_) : 0;
        f_ = nullptr;
        return rc;
    }
    void reset() noexcept { close(); }

private:
    SNDFILE* f_ = nullptr;
};

/// The container's name as libsndfile users know it ("WAV", "AIFF", "FLAC", "MP3", ...);
/// "" for a major format with no name.
std::string container_name(int format);
/// The sample encoding's name ("PCM_16", "FLOAT", "VORBIS", "MPEG_LAYER_III", ...).
std::string subtype_name(int format);
/// The major format named `name` (upper case), or none.
std::optional<int> container_from_name(const std::string& name);

/// "Error opening '{path}': {library reason}" for a failed sf_open.
std::string open_error_text(const std::filesystem::path& path);
/// Throws the failure of an sf_open for writing: OSError when the system refused (a folder in
/// the way, no permission, disk full), SndfileError for anything the library itself refused.
[[noreturn]] void throw_write_open_failure(const std::filesystem::path& path);
/// The library's description of the last failure on `f`.
std::string error_text(SNDFILE* f);

}  // namespace velmora::sndfile
