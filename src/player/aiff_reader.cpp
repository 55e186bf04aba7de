/*
 * Decodes AIFF and AIFF-C in two steps that share an AiffHeader: the first walks the chunks and
 * records the format and where the samples start, the second seeks there and feeds floats to a
 * LaneSink. Both ask layout_of for the sample kind, so an unsupported format is refused before any
 * sample is read. Fixed-width kinds are converted one sample at a time, while IMA4 goes through a
 * packet decoder because its samples build on the ones before. Failures come back as text and
 * success as an empty optional.
 */
#include "player/aiff_reader.hpp"

#include "player/pcm_scale.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace corvane_lib::player {
namespace {

// The bytes are widened before shifting, since a first byte of 0x80 or more shifted by 24 would
// overflow a signed int.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

/// The 80-bit IEEE extended float of the COMM chunk.
double extended_to_double(const unsigned char* p) {
    int sign = (p[0] & 0x80) ? -1 : 1;
    int exponent = ((p[0] & 0x7f) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | p[2 + i];
    if (exponent == 0 && mantissa == 0) return 0.0 * sign;
    // Both ways of writing the mantissa of infinity are accepted, with and without the explicit
    // top bit; other mantissas are NaN.
    if (exponent == 0x7fff) return mantissa == 0 || mantissa == (std::uint64_t(1) << 63) ? sign * HUGE_VAL : NAN;
    // The mantissa is a 64-bit integer with an explicit leading one, hence the extra 63. For 44100
    // the exponent is 16398 and the mantissa 0xAC44 shifted left by 48, so the scale is 2^-48 and
    // the result 44100.
    return sign * std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
}

// A short read leaves the stream in a failed state, so a later seek needs clear() first.
bool read_exact(std::istream& in, void* into, std::size_t n) {
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

// Mu-law bytes are stored inverted; 0x84 is the bias added before the segment shift and taken off
// after. 0xFF decodes to 0 and 0x00 to -32124.
std::int16_t ulaw_to_i16(unsigned char u) {
    u = static_cast<unsigned char>(~u);
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<std::int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// A-law has every other bit flipped, and a set top bit means positive. The added 8 lands
// mid-interval, so there is no exact zero: 0xD5 decodes to 8.
std::int16_t alaw_to_i16(unsigned char a) {
    a ^= 0x55;
    int t = (a & 0x0f) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

constexpr std::array<int, 89> kImaStep = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole nibble; the halves repeat because the sign bit does not affect the step.
// Small magnitudes shrink the step slowly, large ones grow it fast.
constexpr std::array<int, 16> kImaIndex = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

enum class Kind { U8, S8, S16, S24, S32, F32, F64, Ulaw, Alaw, Ima4 };

struct Layout {
    Kind kind;
    // Used by the integers wider than a byte and by F32; F64 is assembled big-endian regardless.
    bool little = false;
};

std::optional<Layout> layout_of(const AiffHeader& h) {
    const std::string& c = h.compression;
    // Odd depths round up to whole bytes. AIFF left-justifies samples in their container, so
    // 12-bit data is read and scaled as 16-bit.
    auto by_bits = [&](bool little) -> std::optional<Layout> {
        if (h.bits >= 1 && h.bits <= 8) return Layout{Kind::S8, little};
        if (h.bits <= 16) return Layout{Kind::S16, little};
        if (h.bits <= 24) return Layout{Kind::S24, little};
        if (h.bits <= 32) return Layout{Kind::S32, little};
        return std::nullopt;
    };
    if (c == "NONE" || c == "twos") return by_bits(false);
    if (c == "sowt") return by_bits(true);
    // From here on the code alone fixes the width, and h.bits is ignored.
    if (c == "in24") return Layout{Kind::S24, false};
    if (c == "in32") return Layout{Kind::S32, false};
    if (c == "42ni") return Layout{Kind::S24, true};
    if (c == "23ni") return Layout{Kind::S32, true};
    if (c == "raw ") return Layout{Kind::U8, false};
    if (c == "fl32" || c == "FL32") return Layout{Kind::F32, false};
    if (c == "fl64" || c == "FL64") return Layout{Kind::F64, false};
    if (c == "ulaw" || c == "ULAW") return Layout{Kind::Ulaw, false};
    if (c == "alaw" || c == "ALAW") return Layout{Kind::Alaw, false};
    if (c == "ima4") return Layout{Kind::Ima4, false};
    return std::nullopt;
}

std::size_t bytes_of(Kind k) {
    switch (k) {
        case Kind::U8:
        case Kind::S8:
        case Kind::Ulaw:
        case Kind::Alaw:
            return 1;
        case Kind::S16:
            return 2;
        case Kind::S24:
            return 3;
        case Kind::S32:
        case Kind::F32:
            return 4;
        case Kind::F64:
            return 8;
        // IMA4 has no per-sample width; the caller must branch off before dividing by this value.
        case Kind::Ima4:
            return 0;
    }
    return 0;
}

float convert(const unsigned char* p, Layout l) {
    // Gathers n bytes most significant first, walking backwards for little-endian data. The result
    // is not sign-extended.
    auto get = [&](std::size_t n) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[l.little ? n - 1 - i : i];
        return v;
    };
    switch (l.kind) {
        case Kind::U8:
            return static_cast<float>((static_cast<int>(p[0]) - 128) / pcm_full_scale(8));
        case Kind::S8:
            return static_cast<float>(static_cast<std::int8_t>(p[0]) / pcm_full_scale(8));
        case Kind::S16:
            return static_cast<float>(static_cast<std::int16_t>(get(2)) / pcm_full_scale(16));
        case Kind::S24: {
            // Moves the 24-bit sign to bit 31, then shifts back to extend it: 0xFFFFFF becomes -1.
            std::int32_t v = static_cast<std::int32_t>(get(3) << 8) >> 8;
            return static_cast<float>(v / pcm_full_scale(24));
        }
        case Kind::S32:
            return static_cast<float>(static_cast<std::int32_t>(get(4)) / pcm_full_scale(32));
        case Kind::F32: {
            std::uint32_t bits = get(4);
            float f;
            // Floats are neither scaled nor clamped, so values beyond full scale pass through.
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case Kind::F64: {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
            double d;
            std::memcpy(&d, &bits, 8);
            return static_cast<float>(d);
        }
        case Kind::Ulaw:
            return static_cast<float>(ulaw_to_i16(p[0]) / pcm_full_scale(16));
        case Kind::Alaw:
            return static_cast<float>(alaw_to_i16(p[0]) / pcm_full_scale(16));
        case Kind::Ima4:
            break;
    }
    return 0.0f;
}

const char* kCutShort = "unexpected end of sample data";
const char* kTooLargeText = "the decoded audio does not fit in memory";

/// Apple IMA4: per channel, packets of 34 bytes (2-byte preamble, 32 bytes = 64 samples),
/// channels interleaved packet by packet.
std::optional<std::string> read_ima4(std::istream& in, const AiffHeader& h, LaneSink& out) {
    const std::size_t ch = h.channels;
    std::vector<unsigned char> block(34 * ch);
    std::vector<float> frame_block(64 * ch);
    std::uint64_t left = h.frames;
    while (left > 0) {
        if (!read_exact(in, block.data(), block.size())) return std::string(kCutShort);
        for (std::size_t c = 0; c < ch; ++c) {
            const unsigned char* p = &block[34 * c];
            int pre = be16(p);
            // The preamble holds the predictor in its top 9 bits and the step index in the low 7.
            // Each packet restarts from it, so no state carries over between packets.
            int predictor = static_cast<std::int16_t>(pre & 0xff80);
            int index = pre & 0x7f;
            // Seven bits reach 127, but the step table ends at 88.
            if (index > 88) index = 88;
            for (int i = 0; i < 64; ++i) {
                // The low nibble of each byte comes first.
                int nib = (p[2 + i / 2] >> ((i & 1) ? 4 : 0)) & 0x0f;
                int step = kImaStep[static_cast<std::size_t>(index)];
                // Computes roughly (magnitude + 1/2) * step / 4 with shifts. With step 16 and
                // nibble 5 this is 2 + 16 + 4 = 22, and the index then rises by 4.
                int diff = step >> 3;
                if (nib & 4) diff += step;
                if (nib & 2) diff += step >> 1;
                if (nib & 1) diff += step >> 2;
                predictor += (nib & 8) ? -diff : diff;
                predictor = predictor < -32768 ? -32768 : predictor > 32767 ? 32767 : predictor;
                index += kImaIndex[static_cast<std::size_t>(nib)];
                index = index < 0 ? 0 : index > 88 ? 88 : index;
                frame_block[static_cast<std::size_t>(i) * ch + c] = static_cast<float>(predictor / pcm_full_scale(16));
            }
        }
        // The last packet is decoded whole but may be used in part: with 100 frames, only 36 of
        // the second packet are passed on.
        std::uint64_t take = left < 64 ? left : 64;
        if (!out.append(frame_block.data(), static_cast<std::size_t>(take * ch))) return std::string(kTooLargeText);
        left -= take;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_aiff_header(std::istream& in, std::uint64_t file_size, AiffHeader& h) {
    // Every declared size is checked against the file's real length before it is used.
    unsigned char form[12];
    if (!read_exact(in, form, 12) || std::memcmp(form, "FORM", 4) != 0) return std::string("not an IFF FORM file");
    const bool aifc = std::memcmp(form + 8, "AIFC", 4) == 0;
    if (!aifc && std::memcmp(form + 8, "AIFF", 4) != 0) return std::string("FORM type is not AIFF or AIFC");
    bool have_comm = false, have_ssnd = false;
    std::uint64_t pos = 12;
    // COMM and SSND may come in either order, and other chunks are skipped. Running out of chunks
    // ends the loop, and the checks below name what is absent.
    while (!(have_comm && have_ssnd)) {
        unsigned char ck[8];
        if (!read_exact(in, ck, 8)) break;
        pos += 8;
        const std::uint32_t size = be32(ck + 4);
        // The min keeps the unsigned subtraction from wrapping once pos is past the end.
        const std::uint64_t left_in_file = file_size - std::min(pos, file_size);
        if (std::memcmp(ck, "COMM", 4) == 0) {
            if (size < 18) return std::string("COMM chunk too short");
            if (size > left_in_file)
                return "COMM chunk of " + std::to_string(size) + " bytes runs past the end of the file";
            if (aifc && size < 22) return std::string("AIFC COMM chunk without compression type");
            // Only the fixed fields are read, whatever size the chunk declares.
            unsigned char body[22] = {};
            if (!read_exact(in, body, aifc ? 22 : 18)) return std::string("COMM chunk cut short");
            h.channels = be16(&body[0]);
            h.frames = be32(&body[2]);
            h.bits = be16(&body[6]);
            h.sample_rate = extended_to_double(&body[8]);
            if (aifc) h.compression.assign(reinterpret_cast<const char*>(&body[18]), 4);
            have_comm = true;
        } else if (std::memcmp(ck, "SSND", 4) == 0) {
            unsigned char off[8];
            if (size < 8 || !read_exact(in, off, 8)) return std::string("SSND chunk cut short");
            // The samples follow two 4-byte fields, of which the first is an extra offset. In a
            // plain AIFF whose 18-byte COMM comes first, pos is 46 here, so a zero offset gives
            // 54.
            h.data_offset = pos + 8 + be32(off);
            // Data declared beyond the end of the file is not there: only what the file holds counts.
            const std::uint64_t declared = size - 8;
            // An offset past the end yields 0 here instead of wrapping.
            h.data_size = std::min(declared, file_size - std::min(h.data_offset, file_size));
            have_ssnd = true;
        }
        // Chunks are padded to even length, so a size of 19 advances 20. The 64-bit sum cannot
        // wrap on a huge declared size.
        pos += std::uint64_t{size} + (size & 1u);
        // A truncated SSND also leaves here, but with have_ssnd already set, so the file is still
        // accepted if COMM was seen.
        if (pos > file_size) break;
        in.clear();
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in) break;
    }
    if (!have_comm) return std::string("no COMM chunk");
    if (!have_ssnd && h.frames > 0) return std::string("no SSND chunk");
    if (!layout_of(h))
        return "unsupported sample format: compression '" + h.compression + "', " + std::to_string(h.bits) + " bits";
    return std::nullopt;
}

std::optional<std::string> read_aiff_samples(std::istream& in, const AiffHeader& h, LaneSink& out) {
    if (h.frames == 0 || h.channels == 0) return std::nullopt;
    auto layout = layout_of(h);
    if (!layout) return "unsupported compression '" + h.compression + "'";
    // The header pass can leave the stream failed, and a failed stream would refuse the seek.
    in.clear();
    in.seekg(static_cast<std::streamoff>(h.data_offset));
    if (!in) return std::string(kCutShort);
    if (layout->kind == Kind::Ima4) return read_ima4(in, h, out);
    const std::size_t width = bytes_of(layout->kind);
    std::uint64_t left = h.frames * h.channels;
    // Rounded down to a multiple of eight samples so that none straddles two blocks: 3-byte
    // samples give 65520 bytes, or 21840 samples.
    std::vector<unsigned char> block(65536 - 65536 % (width * 8));
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() / width));
        // Missing data shows up as a short read, not through h.data_size. Samples from earlier
        // blocks have already been pushed to out by then.
        if (!read_exact(in, block.data(), want * width)) return std::string(kCutShort);
        for (std::size_t i = 0; i < want; ++i)
            if (!out.push(convert(&block[i * width], *layout))) return std::string(kTooLargeText);
        left -= want;
    }
    return std::nullopt;
}

}  // namespace corvane_lib::player
