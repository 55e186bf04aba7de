#pragma once
// libsndfile plumbing shared by the readers and the writers (engine-internal).

#include <sndfile.h>

#include <cstdint>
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

/// `path` opened for reading with its header in `info`, after refuse_irregular_file. DecodeError
/// Unreadable ("could not read audio: Error opening ...") when the library cannot open it, and
/// ("could not read audio: sample rate {n} Hz is outside 1 to 768000 Hz ...") for a rate no
/// recording has: every reading command allocates by the rate (windows, filters, lookaheads),
/// so a damaged header's rate would cost gigabytes.
Handle open_for_reading(const std::filesystem::path& path, SF_INFO& info);

/// The header's frame count when the file can hold it: for encodings of a fixed size per
/// sample (FLAC's PCM excepted), when its bytes are there; for MPEG audio, at most 24 frames
/// per byte (the densest frame: 576 samples in 24 bytes); for any other encoding, at most 8192
/// frames per byte (a FLAC frame of 65,535 silent samples takes at least 8 bytes). None when
/// the header leaves the length open or claims more: the length is then what decodes.
std::optional<std::int64_t> held_frames(const SF_INFO& info, const std::filesystem::path& path);

/// True when the file at `path` decodes a frame at `frame` (0-based): a header's length is
/// confirmed by decoding its last frame, on a reader of its own.
bool decodes_frame_at(const std::filesystem::path& path, std::int64_t frame);

/// "Error opening '{path}': {library reason}" for a failed sf_open.
std::string open_error_text(const std::filesystem::path& path);
/// Throws the failure of an sf_open for writing: OSError when the system refused (a folder in
/// the way, no permission, disk full), SndfileError for anything the library itself refused.
[[noreturn]] void throw_write_open_failure(const std::filesystem::path& path);
/// The library's description of the last failure on `f`.
std::string error_text(SNDFILE* f);

}  // namespace velmora::sndfile
