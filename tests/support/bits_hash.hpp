#pragma once
// FNV-1a over a buffer's shape and the bits of every sample, for recorded-output tests: equal
// hashes, equal samples (a changed rounding anywhere changes the hash).

#include "velmora/core/audio_buffer.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace testsupport {

class BitsHash {
public:
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h_ ^= (v >> (8 * i)) & 0xffU;
            h_ *= 1099511628211ULL;
        }
    }
    void add(double x) {
        std::uint64_t v = 0;
        std::memcpy(&v, &x, sizeof v);
        add(v);
    }
    void add(std::string_view text) {
        add(static_cast<std::uint64_t>(text.size()));
        for (const char c : text) {
            h_ ^= static_cast<unsigned char>(c);
            h_ *= 1099511628211ULL;
        }
    }
    void add(const velmora::AudioBuffer& a) {
        add(static_cast<std::uint64_t>(a.frames()));
        add(static_cast<std::uint64_t>(a.channels()));
        for (const double x : a.samples()) add(x);
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 1469598103934665603ULL;
};

inline std::uint64_t bits_hash(const velmora::AudioBuffer& a) {
    BitsHash h;
    h.add(a);
    return h.value();
}

inline std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
    return text;
}

}  // namespace testsupport
