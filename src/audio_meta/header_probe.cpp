/*
 * Gets duration, sample rate and channel count from WAV and AIFF headers without decoding audio.
 * probe_audio_header chooses a walker by file extension, and the walker steps through the chunks
 * front to back until it has what it needs. The Reader's file offset is the state that its calls
 * share, so each chunk must be consumed or skipped in full, pad byte included, before the next
 * chunk header is read. Reader calls return an error text, or nullopt on success.
 */
#include "audio_meta/header_probe.hpp"

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace corvane_lib::audio_meta {
namespace {

using Result = std::variant<HeaderFacts, NoAnswer, std::string>;
using platform::kShortRead;
using platform::os_error_text;

/// An open file read front to back; closes itself.
class Reader {
public:
    // A failed open is stored, not thrown, and leaves fd_ unset, so callers check open_error()
    // before the first read.
    explicit Reader(const std::string& path) {
        auto opened = platform::open_regular_file(path);
        if (auto* no = std::get_if<platform::OpenRefusal>(&opened))
            open_error_ = no->text;
        else
            fd_ = std::move(std::get<platform::Fd>(opened));
    }

    /// The open failure's text, if any (a FIFO or a device is refused, never waited on).
    const std::optional<std::string>& open_error() const { return open_error_; }
    /// Exactly n bytes, or the error text (a premature end is "failed to fill whole buffer").
    std::optional<std::string> read_exact(std::uint8_t* p, std::size_t n) {
        // One read may deliver fewer bytes than asked, so the loop goes on until n reaches zero; a
        // signal's EINTR just retries.
        while (n > 0) {
            ssize_t r = ::read(fd_.get(), p, n);
            if (r < 0) {
                if (errno == EINTR) continue;
                return os_error_text(errno);
            }
            if (r == 0) return std::string(kShortRead);
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return std::nullopt;
    }
    // Seeking past the end of a regular file succeeds, so a truncated chunk shows up only at the
    // next read_exact.
    std::optional<std::string> skip(std::uint64_t n) {
        if (::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) < 0) return os_error_text(errno);
        return std::nullopt;
    }
    /// Reads the first `want` bytes of a chunk body of `size` bytes (want <= size) and moves past
    /// the body and its pad byte. A body that the file does not hold in full is a short read, as if
    /// it had been read whole.
    std::optional<std::string> read_body(std::uint8_t* p, std::size_t want, std::uint32_t size) {
        if (auto e = read_exact(p, want)) return e;
        off_t here = ::lseek(fd_.get(), 0, SEEK_CUR);
        // The seek in skip cannot reveal a cut-off body, so its end is compared with the file size
        // first. For want 12 and size 17, 5 more bytes must exist, then 6 are skipped; the pad
        // byte itself may be missing at the end of the file.
        struct stat st {};
        if (here >= 0 && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(here) + (size - want) > static_cast<std::uint64_t>(st.st_size))
            return std::string(kShortRead);
        return skip(static_cast<std::uint64_t>(size - want) + (size & 1));
    }

private:
    platform::Fd fd_;
    std::optional<std::string> open_error_;
};

// Each byte is widened before its shift, as a plain byte promotes to signed int and a top byte of
// 0x80 or more would reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
           static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] | p[0] << 8); }

bool is_id(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

Result walk_wav(const std::string& path) {
    Reader f(path);
    if (auto e = f.open_error()) return *e;
    std::uint8_t head[12];
    if (auto e = f.read_exact(head, 12)) return *e;
    if (!is_id(head, "RIFF") || !is_id(head + 8, "WAVE")) return std::string("not a RIFF/WAVE file");

    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0, byte_rate = 0, data_size = 0;
    for (;;) {
        std::uint8_t chunk[8];
        // A failed read here ends the walk without an error: if a fmt chunk was seen, the duration
        // comes out as 0.
        if (f.read_exact(chunk, 8)) break;  // the end of the file: no data
        std::uint32_t size = le32(chunk + 4);
        if (is_id(chunk, "fmt ")) {
            // Also keeps read_body's want <= size rule; otherwise size - want would wrap.
            if (size < 12) return "WAV fmt chunk of " + std::to_string(size) + " bytes is shorter than 12";
            std::uint8_t body[12];
            if (auto e = f.read_body(body, 12, size)) return *e;
            channels = le16(body + 2);
            sample_rate = le32(body + 4);
            byte_rate = le32(body + 8);
        } else if (is_id(chunk, "data")) {
            // The walk stops at the declared size without touching the samples, so a fmt chunk has
            // to come earlier for byte_rate to be set.
            data_size = size;
            break;
        } else if (auto e = f.skip(static_cast<std::uint64_t>(size) + (size & 1))) {
            return *e;
        }
    }
    if (byte_rate == 0) return std::string("WAV header missing byte rate");
    // For example, 1,764,000 data bytes at 176,400 bytes per second give 10 seconds.
    return HeaderFacts{static_cast<double>(data_size) / static_cast<double>(byte_rate), sample_rate, channels};
}

Result walk_aiff(const std::string& path) {
    Reader f(path);
    if (auto e = f.open_error()) return *e;
    std::uint8_t head[12];
    if (auto e = f.read_exact(head, 12)) return *e;
    if (!is_id(head, "FORM") || !(is_id(head + 8, "AIFF") || is_id(head + 8, "AIFC")))
        return std::string("not a FORM/AIFF file");
    for (;;) {
        std::uint8_t chunk[8];
        // Unlike the WAV walk, running out of chunks is an error, since every fact comes from
        // COMM.
        if (f.read_exact(chunk, 8)) return std::string("AIFF missing COMM chunk");
        std::uint32_t size = be32(chunk + 4);
        if (is_id(chunk, "COMM")) {
            if (size < 18) return "AIFF COMM chunk of " + std::to_string(size) + " bytes is shorter than 18";
            std::uint8_t body[18];
            // The fields used are channels at offset 0, frame count at 2 and the 80-bit rate at 8.
            if (auto e = f.read_body(body, 18, size)) return *e;
            std::array<std::uint8_t, 10> rate_bytes;
            std::memcpy(rate_bytes.data(), body + 8, 10);
            double rate = extended80_to_f64(rate_bytes);
            double frames = be32(body + 2);
            HeaderFacts facts;
            facts.duration_secs = frames / rate;
            facts.channels = be16(body);
            // Clamped to the 32-bit range and truncated; NaN gives 0.
            if (rate >= 4294967295.0)
                facts.sample_rate = 4294967295u;
            else if (rate > 0)
                facts.sample_rate = static_cast<std::uint32_t>(rate);
            return facts;
        }
        if (auto e = f.skip(static_cast<std::uint64_t>(size) + (size & 1))) return *e;
    }
}

}  // namespace

// The 64-bit mantissa has an explicit integer bit, so the exponent bias of 16383 grows by 63 to
// 16446. For 44100 the exponent is 16398 and the mantissa 44100 × 2^48, scaled by 2^-48.
double extended80_to_f64(const std::array<std::uint8_t, 10>& b) {
    int exponent = ((b[0] & 0x7f) << 8) | b[1];
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = mantissa << 8 | b[static_cast<std::size_t>(i)];
    if (exponent == 0 && mantissa == 0) return 0.0;
    double v = static_cast<double>(mantissa) * std::pow(2.0, exponent - 16446);
    return (b[0] & 0x80) ? -v : v;
}

// Looks only at the last path component, so a dot in a folder name does not count: "a.b/Song.WAV"
// gives "wav" and "a.b/song" gives nothing.
std::string file_extension_lower(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file, so ".wav" has no extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    // Invalid UTF-8 counts as no extension, which keeps such bytes out of the error text built by
    // probe_audio_header.
    if (!g_utf8_validate(ext.data(), static_cast<gssize>(ext.size()), nullptr)) return {};
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::variant<HeaderFacts, NoAnswer, std::string> probe_audio_header(const std::string& path) {
    std::string ext = file_extension_lower(path);
    if (ext == "wav") return walk_wav(path);
    if (ext == "aif" || ext == "aiff") return walk_aiff(path);
    // These are answered without opening the file, so even a missing one yields NoAnswer, not an
    // error.
    if (ext == "flac" || ext == "mp3") return NoAnswer{};
    return "unsupported extension: " + ext;
}

}  // namespace corvane_lib::audio_meta
