// The header probe over byte fixtures built here: WAV and AIFF chunk walks, the texts of every
// refusal, and headers that declare far more than the file holds.
#include "audio_meta/header_probe.hpp"

#include "desktop/support/harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

namespace {

using corvane_lib::audio_meta::HeaderFacts;
using corvane_lib::audio_meta::NoAnswer;
using corvane_lib::audio_meta::probe_audio_header;
using Bytes = std::string;

Bytes le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
Bytes le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
Bytes be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
Bytes be16(std::uint16_t v) { return {char(v >> 8), char(v)}; }

Bytes chunk(const char* id, const Bytes& body, bool big_endian = false) {
    Bytes c = Bytes(id, 4) + (big_endian ? be32(std::uint32_t(body.size())) : le32(std::uint32_t(body.size()))) + body;
    if (body.size() % 2) c += '\0';
    return c;
}
// 16-bit stereo 44.1 kHz: byte rate 176400.
Bytes fmt_body(std::uint32_t byte_rate = 176400) {
    return le16(1) + le16(2) + le32(44100) + le32(byte_rate) + le16(4) + le16(16);
}
Bytes riff(const Bytes& chunks) { return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks; }
// A "data" header that announces `size` bytes, followed by only a few.
Bytes data_header(std::uint32_t size) { return "data" + le32(size) + Bytes(16, '\0'); }

const Bytes kRate44100("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
Bytes comm(std::uint32_t frames, const Bytes& rate = kRate44100) { return be16(2) + be32(frames) + be16(16) + rate; }
Bytes form(const Bytes& chunks, const char* kind = "AIFF") {
    return "FORM" + be32(std::uint32_t(4 + chunks.size())) + kind + chunks;
}

struct Case {
    const char* name;
    const char* file;
    Bytes bytes;
    std::variant<double, std::string> expected;  // seconds, or the error text
};

TEST(HeaderProbe, AnswersTheFixtureTable) {
    const Case cases[] = {
        {"wav 10 s", "a.wav", riff(chunk("fmt ", fmt_body()) + data_header(1764000)), 10.0},
        {"upper-case extension", "Song.WAV", riff(chunk("fmt ", fmt_body()) + data_header(1764000)), 10.0},
        {"odd LIST chunk and its pad byte skipped", "b.wav",
         riff(chunk("fmt ", fmt_body()) + chunk("LIST", "INFOabc") + data_header(352800)), 2.0},
        {"fmt body longer than 16", "c.wav", riff(chunk("fmt ", fmt_body() + le16(0)) + data_header(176400)), 1.0},
        {"data before fmt", "d.wav", riff(data_header(1764000) + chunk("fmt ", fmt_body())),
         std::string("WAV header missing byte rate")},
        {"fmt and no data", "e.wav", riff(chunk("fmt ", fmt_body())), 0.0},
        {"byte rate 0", "f.wav", riff(chunk("fmt ", fmt_body(0)) + data_header(10)),
         std::string("WAV header missing byte rate")},
        {"RF64", "g.wav", "RF64" + le32(0) + "WAVE" + chunk("fmt ", fmt_body()), std::string("not a RIFF/WAVE file")},
        {"shorter than the file header", "h.wav", "RIFF", std::string("failed to fill whole buffer")},
        {"fmt body under 12 bytes", "i.wav", riff(chunk("fmt ", le16(1) + le16(2))),
         std::string("WAV fmt chunk of 4 bytes is shorter than 12")},
        {"fmt body declared beyond the file", "j.wav", riff("fmt " + le32(0xFFFFFFF0u) + fmt_body()),
         std::string("failed to fill whole buffer")},
        {"skipped chunk declared 4 GiB", "k.wav", riff(chunk("fmt ", fmt_body()) + "junk" + le32(0xFFFFFFFFu)), 0.0},
        {"aiff 10 s", "a.aiff", form(chunk("COMM", comm(441000), true) + chunk("SSND", Bytes(8, '\0'), true)), 10.0},
        {"aif, AIFC, after an odd chunk", "song.Aif",
         form(chunk("NAME", "abc", true) + chunk("COMM", comm(44100), true), "AIFC"), 1.0},
        {"aiff without COMM", "b.aiff", form(chunk("SSND", Bytes(8, '\0'), true)),
         std::string("AIFF missing COMM chunk")},
        {"not a FORM file", "c.aiff", "RIFF" + be32(4) + "AIFF", std::string("not a FORM/AIFF file")},
        {"COMM declared beyond the file", "d.aiff", form("COMM" + be32(0x7FFFFFFFu) + comm(1)),
         std::string("failed to fill whole buffer")},
        {"COMM under 18 bytes", "e.aiff", form(chunk("COMM", be16(2), true)),
         std::string("AIFF COMM chunk of 2 bytes is shorter than 18")},
        {"no extension", "song", "", std::string("unsupported extension: ")},
        {"ogg", "song.ogg", "", std::string("unsupported extension: ogg")},
        {"only a leading point", ".wav", "", std::string("unsupported extension: ")},
    };
    corvane_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (dir.path() / c.file).string();
        std::ofstream(path, std::ios::binary) << c.bytes;
        auto r = probe_audio_header(path);
        if (auto* secs = std::get_if<double>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<HeaderFacts>(r)) << std::get<std::string>(r);
            EXPECT_DOUBLE_EQ(std::get<HeaderFacts>(r).duration_secs, *secs);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_EQ(std::get<std::string>(r), std::get<std::string>(c.expected));
        }
    }
}

TEST(HeaderProbe, ReportsRateAndChannelsOfTheHeader) {
    corvane_test::TempDir dir;
    auto wav = (dir.path() / "x.wav").string();
    std::ofstream(wav, std::ios::binary) << riff(chunk("fmt ", fmt_body()) + data_header(4));
    auto w = std::get<HeaderFacts>(probe_audio_header(wav));
    EXPECT_EQ(w.sample_rate, 44100u);
    EXPECT_EQ(w.channels, 2u);
    auto aiff = (dir.path() / "x.aiff").string();
    std::ofstream(aiff, std::ios::binary) << form(chunk("COMM", comm(1), true));
    auto a = std::get<HeaderFacts>(probe_audio_header(aiff));
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 2u);
}

TEST(HeaderProbe, AiffRateZeroGivesANonFiniteDuration) {
    corvane_test::TempDir dir;
    auto path = (dir.path() / "z.aiff").string();
    std::ofstream(path, std::ios::binary) << form(chunk("COMM", comm(441000, Bytes(10, '\0')), true));
    auto facts = std::get<HeaderFacts>(probe_audio_header(path));
    EXPECT_FALSE(std::isfinite(facts.duration_secs));
    EXPECT_EQ(facts.sample_rate, 0u);
}

TEST(HeaderProbe, FlacAndMp3AreLeftToTheEngineWithoutOpening) {
    for (const char* name : {"/no/such/folder/song.FLAC", "/no/such/folder/song.mp3"})
        EXPECT_TRUE(std::holds_alternative<NoAnswer>(probe_audio_header(name))) << name;
}

TEST(HeaderProbe, MissingFileGivesTheOpenError) {
    auto r = probe_audio_header("/no/such/folder/song.wav");
    EXPECT_EQ(std::get<std::string>(r), "No such file or directory (os error 2)");
}

TEST(HeaderProbe, ArbitraryBytesAfterAValidStartNeverEndTheProgram) {
    corvane_test::TempDir dir;
    std::mt19937 rng(17);
    const Bytes starts[] = {riff(""), riff(chunk("fmt ", fmt_body())), form(""), form(chunk("NAME", "x", true))};
    for (int i = 0; i < 400; ++i) {
        Bytes b = starts[std::size_t(i) % 4];
        std::size_t extra = rng() % 64;
        for (std::size_t k = 0; k < extra; ++k) b += char(rng());
        auto path = (dir.path() / (i % 4 < 2 ? "r.wav" : "r.aiff")).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
        auto r = probe_audio_header(path);  // any answer will do; it must come back
        EXPECT_FALSE(std::holds_alternative<NoAnswer>(r));
    }
}

TEST(Extended80, ConvertsKnownValues) {
    using corvane_lib::audio_meta::extended80_to_f64;
    auto bytes = [](const Bytes& b) {
        std::array<std::uint8_t, 10> a{};
        for (std::size_t i = 0; i < 10; ++i) a[i] = std::uint8_t(b[i]);
        return a;
    };
    EXPECT_EQ(extended80_to_f64(bytes(kRate44100)), 44100.0);
    EXPECT_EQ(extended80_to_f64(bytes(Bytes("\xC0\x0E\xAC\x44\0\0\0\0\0\0", 10))), -44100.0);
    EXPECT_EQ(extended80_to_f64(bytes(Bytes("\x40\x0E\xBB\x80\0\0\0\0\0\0", 10))), 48000.0);
    auto negative_zero = extended80_to_f64(bytes(Bytes("\x80\0\0\0\0\0\0\0\0\0", 10)));
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_FALSE(std::signbit(negative_zero));
    EXPECT_TRUE(std::isinf(extended80_to_f64(bytes(Bytes("\x7F\xFF\x80\0\0\0\0\0\0\0", 10)))));
    EXPECT_TRUE(std::isnan(extended80_to_f64(bytes(Bytes("\x7F\xFF\0\0\0\0\0\0\0\0", 10)))));
}

}  // namespace
