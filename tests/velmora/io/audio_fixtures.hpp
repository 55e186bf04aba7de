#pragma once
// Fixtures for audio-file tests: a private temporary folder, sine buffers, files written
// straight through libsndfile, and the answers of `soxi` as an independent reader.

#include "support/temp_dir.hpp"
#include "velmora/core/audio_buffer.hpp"

#include <sndfile.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

using TempDir = testsupport::TempDir;

/// frames x channels of sines: channel c at freq * (c + 1) Hz, amplitude `amp`.
inline FloatBuffer sine(std::size_t frames, std::size_t channels, int rate = 44100, double freq = 441.0,
                        double amp = 0.5) {
    FloatBuffer b(frames, channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            b(f, c) = static_cast<float>(
                amp * std::sin(2.0 * M_PI * freq * static_cast<double>(c + 1) * static_cast<double>(f) / rate));
    return b;
}

/// Writes `b` with libsndfile in the given format (major | subtype); throws on failure.
inline void write_fixture(const std::filesystem::path& path, int format, const FloatBuffer& b, int rate = 44100) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(b.channels());
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(std::string("fixture open failed: ") + sf_strerror(nullptr));
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(f, b.data(), static_cast<sf_count_t>(b.frames()));
    sf_close(f);
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/// Standard output of a shell command, trimmed of the final line feed.
inline std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe.get())) out += buf.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

/// `soxi -{option}` of a file (t type, r rate, c channels, s samples, b bits, e encoding).
inline std::string soxi(const std::filesystem::path& path, char option) {
    return run(std::string("soxi -") + option + " '" + path.string() + "' 2>/dev/null");
}

inline bool have_soxi() { return std::system("command -v soxi >/dev/null 2>&1") == 0; }

}  // namespace velmora::testing
