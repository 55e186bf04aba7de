#include "audio_meta/pcm_writers.hpp"

#include "platform/os_error.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane_lib::audio_meta {

using platform::os_error_text;
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;

std::optional<std::string> write_fully(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (w == 0) return os_error_text(EIO);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

std::optional<std::string> pwrite_fully(int fd, const std::uint8_t* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (w == 0) return os_error_text(EIO);
        p += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

std::uint32_t xorshift(std::uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

}  // namespace

std::optional<std::string> BufferedFile::write(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (used_ + n > buf_.size()) {
        if (auto e = flush()) return e;
        if (n >= buf_.size()) return write_fully(fd_, p, n);
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return std::nullopt;
}

std::optional<std::string> BufferedFile::flush() {
    std::size_t n = used_;
    used_ = 0;
    return write_fully(fd_, buf_.data(), n);
}

std::uint32_t dither_seed_from(std::optional<std::uint32_t> subsec_nanos) {
    if (!subsec_nanos) return 0xE35E67B1u;
    std::uint32_t seed = *subsec_nanos * 0x9E3779B9u;
    return seed == 0 ? 1 : seed;
}

std::uint32_t dither_seed() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return dither_seed_from(std::nullopt);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    return dither_seed_from(static_cast<std::uint32_t>(nanos));
}

float tpdf_noise(std::uint32_t& state) {
    std::uint32_t a = xorshift(state);
    std::uint32_t b = xorshift(a);
    state = b;
    constexpr float kScale = 1.0f / 16777216.0f;  // 2^-24
    return static_cast<float>(a >> 8) * kScale - static_cast<float>(b >> 8) * kScale;
}

std::int32_t quantise(float x, std::int32_t full_scale, bool dither, std::uint32_t& state) {
    float v = std::isnan(x) ? x : std::clamp(x, -1.0f, 1.0f);
    v *= static_cast<float>(full_scale);
    if (dither) v += tpdf_noise(state);
    v = std::round(v);  // halves away from zero
    std::int32_t q;
    if (std::isnan(v))
        q = 0;
    else if (v >= 2147483648.0f)
        q = std::numeric_limits<std::int32_t>::max();
    else if (v < -2147483648.0f)
        q = std::numeric_limits<std::int32_t>::min();
    else
        q = static_cast<std::int32_t>(v);
    return std::clamp(q, -full_scale, full_scale);
}

std::optional<WavError> write_wav_file(BufferedFile& out, std::span<const float> samples, std::uint32_t sample_rate,
                                       std::uint16_t channels, std::uint16_t bit_depth, bool dither) {
    const std::uint64_t bytes_per_sample = bit_depth / 8;
    const std::uint64_t data_size = bytes_per_sample * samples.size();
    const std::uint64_t block_align = channels * bytes_per_sample;
    const std::uint64_t byte_rate = sample_rate * block_align;
    // Sizes that do not fit their fields would make a header that lies about the data.
    if (data_size + 36 > kMax32)
        return WavError{false,
                        "WAV data of " + std::to_string(data_size) + " bytes is too large for the 32-bit size fields"};
    if (block_align > 0xFFFF || byte_rate > kMax32)
        return WavError{false, "WAV block align " + std::to_string(block_align) + " or byte rate " +
                                   std::to_string(byte_rate) + " is too large for its header field"};

    std::uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, data_size + 36, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, bit_depth == 32 ? 3 : 1, 2);
    put_le(h + 22, channels, 2);
    put_le(h + 24, sample_rate, 4);
    put_le(h + 28, byte_rate, 4);
    put_le(h + 32, block_align, 2);
    put_le(h + 34, bit_depth, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_size, 4);
    if (auto e = out.write(h, sizeof h)) return WavError{true, *e};

    std::uint32_t state = dither_seed();
    std::uint8_t b[4];
    switch (bit_depth) {
        case 16:
            for (float x : samples) {
                put_le(b, static_cast<std::uint32_t>(quantise(x, kFullScale16, dither, state)), 2);
                if (auto e = out.write(b, 2)) return WavError{true, *e};
            }
            return std::nullopt;
        case 24:
            for (float x : samples) {
                put_le(b, static_cast<std::uint32_t>(quantise(x, kFullScale24, dither, state)), 3);
                if (auto e = out.write(b, 3)) return WavError{true, *e};
            }
            return std::nullopt;
        case 32:
            for (float x : samples) {
                std::uint32_t bits;
                std::memcpy(&bits, &x, 4);
                put_le(b, bits, 4);
                if (auto e = out.write(b, 4)) return WavError{true, *e};
            }
            return std::nullopt;
        default:
            return WavError{false, "unsupported bit depth: " + std::to_string(bit_depth)};
    }
}

std::array<std::uint8_t, 10> f64_to_extended80(double value) {
    std::array<std::uint8_t, 10> out{};
    if (!(value > 0) || !std::isfinite(value)) return out;
    int exp = 0;
    double m = std::frexp(value, &exp);  // value = m * 2^exp, m in [0.5, 1)
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
    put_be(out.data(), static_cast<std::uint64_t>(exp - 1 + 16383), 2);
    put_be(out.data() + 2, mantissa, 8);
    return out;
}

std::optional<std::string> AiffWriter::start(BufferedFile& out, std::uint16_t channels, double sample_rate, int bits) {
    if (channels < 1) return std::string("channel count must be at least 1");
    if (!(sample_rate >= 0.001)) return "sample rate " + std::to_string(sample_rate) + " is below 0.001";
    if (bits != 16 && bits != 24) return "sample size " + std::to_string(bits) + " is not 16 or 24 bits";
    if (auto e = out.flush()) return e;
    off_t pos = ::lseek(out.fd(), 0, SEEK_CUR);
    if (pos < 0) return os_error_text(errno);
    out_ = &out;
    origin_ = pos;
    channels_ = channels;
    bytes_per_sample_ = bits / 8;
    std::uint8_t h[38];
    std::memcpy(h, "FORM", 4);
    put_be(h + 4, 0, 4);
    std::memcpy(h + 8, "AIFFCOMM", 8);
    put_be(h + 16, 18, 4);
    put_be(h + 20, channels, 2);
    put_be(h + 22, 0, 4);
    put_be(h + 26, static_cast<std::uint64_t>(bits), 2);
    auto rate = f64_to_extended80(sample_rate);
    std::memcpy(h + 28, rate.data(), 10);
    return out.write(h, sizeof h);
}

std::optional<std::string> AiffWriter::begin_sound() {
    sound_started_ = true;
    std::uint8_t h[16];
    std::memcpy(h, "SSND", 4);
    put_be(h + 4, 8, 4);
    put_be(h + 8, 0, 8);
    return out_->write(h, sizeof h);
}

std::optional<std::string> AiffWriter::write(std::span<const std::int32_t> samples) {
    // FORM size = 4 + COMM (26) + SSND header (16) + sample bytes + pad, all in 32 bits.
    std::uint64_t bytes = (samples_ + samples.size()) * static_cast<std::uint64_t>(bytes_per_sample_);
    if (46 + bytes + (bytes & 1) > kMax32)
        return "AIFF data of " + std::to_string(bytes) + " bytes is too large for the 32-bit size fields";
    if (!sound_started_)
        if (auto e = begin_sound()) return e;
    std::uint8_t b[3];
    for (std::int32_t s : samples) {
        put_be(b, static_cast<std::uint32_t>(s), bytes_per_sample_);
        if (auto e = out_->write(b, static_cast<std::size_t>(bytes_per_sample_))) return e;
    }
    samples_ += samples.size();
    return std::nullopt;
}

std::optional<std::string> AiffWriter::finish() {
    if (!sound_started_)
        if (auto e = begin_sound()) return e;
    const std::uint64_t bytes = samples_ * static_cast<std::uint64_t>(bytes_per_sample_);
    if (bytes & 1) {
        std::uint8_t zero = 0;
        if (auto e = out_->write(&zero, 1)) return e;
    }
    if (auto e = out_->flush()) return e;
    const std::uint64_t frames = (samples_ + channels_ - 1) / channels_;
    std::uint8_t f[4];
    put_be(f, 46 + bytes + (bytes & 1), 4);
    if (auto e = pwrite_fully(out_->fd(), f, 4, origin_ + 4)) return e;
    put_be(f, frames, 4);
    if (auto e = pwrite_fully(out_->fd(), f, 4, origin_ + 22)) return e;
    put_be(f, 8 + bytes, 4);
    return pwrite_fully(out_->fd(), f, 4, origin_ + 38 + 4);
}

}  // namespace corvane_lib::audio_meta
