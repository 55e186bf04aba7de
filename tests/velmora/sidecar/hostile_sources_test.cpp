// Sources whose headers lie (a rate no recording has, a thousand channels, a length the file
// cannot hold, a header and nothing after it) and requests whose size multiplies the work,
// through the engine as the desktop program runs it. Every reading command answers as one
// rule says, before it writes anything, and in memory bounded by what the file really holds.
#include "support/sanitizers.hpp"
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/sidecar/live_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace fs = std::filesystem;
using velmora::Json;
using velmora::testing::LiveEngine;
using velmora::testing::read_bytes;
using velmora::testing::request;
using velmora::testing::TempDir;
using velmora::testing::write_bytes;

namespace {

// ---- fixtures: headers written byte by byte ------------------------------------------------

void le16(std::string& s, unsigned v) {
    // Written byte by byte, so the result does not depend on the byte order of the machine. Bits
    // above the low sixteen are dropped.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& s, std::uint32_t v) {
    // Lowest byte first: 44100 (0xAC44) comes out as 44 AC 00 00, while be32 below gives 00 00 AC
    // 44.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void be16(std::string& s, unsigned v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}
void be32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// 16-bit samples of a 441 Hz tone at a quarter of full scale, every channel alike.
std::string tone_samples(int frames, int channels, bool big_endian) {
    std::string s;
    for (int f = 0; f < frames; ++f) {
        // One cycle takes 100 frames, which is 441 Hz at 44100 frames a second and some other
        // pitch at the false rates. The cast from a negative 16-bit value to unsigned wraps, and
        // its low sixteen bits are the two's complement pattern that the file needs: -1 becomes
        // 0xFFFF.
        const auto v = static_cast<unsigned>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * f / 100.0)));
        for (int c = 0; c < channels; ++c) big_endian ? be16(s, v & 0xFFFF) : le16(s, v & 0xFFFF);
    }
    return s;
}

// A 16-bit PCM WAV whose header says `rate` and `channels`; `with_data` false ends the file
// right after the header (which still announces the samples).
std::string wav(std::uint32_t rate, int channels, int frames, bool with_data = true) {
    // Built even when it will not be written, because its size is still announced in the data
    // chunk.
    const std::string data = tone_samples(frames, channels, false);
    std::string body = "WAVEfmt ";
    le32(body, 16);
    le16(body, 1);
    le16(body, static_cast<unsigned>(channels));
    le32(body, rate);
    // The product is taken modulo 2^32, which is well defined for unsigned numbers: at a rate of
    // 2147483647 with two channels it comes to 4294967292. The field is then as false as the rate,
    // and building the header still cannot fail.
    le32(body, rate * static_cast<std::uint32_t>(channels) * 2);
    le16(body, static_cast<unsigned>(channels * 2));
    le16(body, 16);
    body += "data";
    le32(body, static_cast<std::uint32_t>(data.size()));
    if (with_data) body += data;
    std::string out = "RIFF";
    // This size is the true one even for a file that was cut short. For a second of stereo without
    // its data the outer size says 36, while the data chunk still announces 176400 bytes.
    le32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// RF64 whose data chunk holds samples but whose 64-bit sizes say 0.
std::string rf64_with_data_size_zero(int frames) {
    const std::string plain = wav(44100, 2, frames);
    std::string out = "RF64";
    // In RF64 a 32-bit size of all ones means that the real one stands in the ds64 chunk. That
    // chunk holds three 64-bit numbers and a 32-bit table length, 28 bytes in all, and zeros
    // throughout make every real size 0.
    le32(out, 0xFFFFFFFF);
    out += "WAVEds64";
    le32(out, 28);
    out += std::string(28, '\0');
    // Relies on the fixed layout made by wav(): 12 bytes of RIFF header, 24 of fmt chunk and 8 of
    // data header, so the samples start at byte 44. Changing wav() means changing these offsets.
    out += plain.substr(12, 24);  // the fmt chunk
    out += "data";
    le32(out, 0xFFFFFFFF);
    return out + plain.substr(44);
}

// The 80-bit extended number of an AIFF rate: a finite one, or the NaN and infinity patterns.
std::string extended(double x) {
    std::string s;
    if (std::isnan(x) || std::isinf(x)) {
        // An exponent of all ones marks the special values. 0x80 sets just the leading bit of the
        // mantissa, which is infinity; 0xC0 also sets the bit after it, which makes it a NaN.
        be16(s, 0x7FFF);
        s += static_cast<char>(std::isnan(x) ? 0xC0 : 0x80);
        return s + std::string(7, '\0');
    }
    int e = 0;
    const double m = std::frexp(x, &e);  // x = m 2^e, 0.5 <= m < 1
    // The format stores 1.f times a power of two with a bias of 16383, while frexp gives a number
    // below 1, whose exponent is one higher; hence 16382. For 44100, e is 16 and the field is
    // 16398 (0x400E). No sign is written, so a finite x must be positive.
    be16(s, static_cast<unsigned>(e + 16382));
    // With m at least 0.5 and below 1, the scaled value lies from 2^63 up to just under 2^64. It
    // therefore fits, and its top bit is set, which this format stores explicitly.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
    for (int i = 7; i >= 0; --i) s += static_cast<char>((mantissa >> (8 * i)) & 0xFF);
    return s;
}

// Everything in an AIFF is big-endian, the samples included. `rate80` must be the ten bytes that
// extended() returns: they complete the 18 bytes of the COMM chunk after channels, frame count and
// sample size.
std::string aiff(const std::string& rate80, int channels, int frames) {
    std::string comm;
    be16(comm, static_cast<unsigned>(channels));
    be32(comm, static_cast<std::uint32_t>(frames));
    be16(comm, 16);
    comm += rate80;
    // The sound chunk begins with two 32-bit fields, offset and block size, which are both zero
    // for plain data. They count towards the size of the chunk.
    std::string ssnd(8, '\0');
    ssnd += tone_samples(frames, channels, true);
    std::string body = "AIFFCOMM";
    be32(body, static_cast<std::uint32_t>(comm.size()));
    body += comm + "SSND";
    be32(body, static_cast<std::uint32_t>(ssnd.size()));
    body += ssnd;
    std::string out = "FORM";
    be32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

void sox(const std::string& args) { ASSERT_EQ(std::system(("sox " + args + " 2>/dev/null").c_str()), 0) << args; }

// Writes `mp3` (an MP3 of a second of tone, with lame's Info tag) once.
void lame_mp3(const fs::path& src, const fs::path& mp3) {
    // Several sources are made in one temporary folder, so the encoder runs for the first and the
    // others reuse its file.
    if (fs::exists(mp3)) return;
    write_bytes(src, wav(44100, 2, 44100));
    // lame writes the Info tag that carries the frame count.
    ASSERT_EQ(std::system(("lame --quiet -b 128 " + src.string() + " " + mp3.string()).c_str()), 0);
}

// An MP3 whose Info/Xing tag claims `frames` MPEG frames.
std::string mp3_claiming(const fs::path& tmp, std::uint32_t frames) {
    const fs::path src = tmp / "mp3src.wav";
    const fs::path mp3 = tmp / "mp3src.mp3";
    lame_mp3(src, mp3);
    std::string bytes = read_bytes(mp3);
    // The tag is called Xing in files of variable bit rate and Info in those of constant bit rate,
    // so both are tried. After the four letters come four bytes of flags and then the frame count,
    // big-endian, hence the offset of 8: 40000000 is written as 02 62 5A 00. A file without a tag
    // gives an empty string.
    std::size_t at = bytes.find("Xing");
    if (at == std::string::npos) at = bytes.find("Info");
    if (at == std::string::npos) return "";
    std::string count;
    be32(count, frames);
    bytes.replace(at + 8, 4, count);
    return bytes;
}

// A FLAC whose stream info claims `samples`; `header_only` drops every audio frame.
std::string flac_claiming(const fs::path& tmp, std::uint64_t samples, bool header_only = false) {
    const fs::path src = tmp / "flacsrc.wav";
    const fs::path flac = tmp / "flacsrc.flac";
    if (!fs::exists(flac)) {
        write_bytes(src, wav(44100, 2, 44100));
        sox(src.string() + " " + flac.string());
    }
    std::string bytes = read_bytes(flac);
    // The count has 36 bits. Its top four share this byte with part of the sample size, which the
    // mask keeps, and the other 32 fill the next four bytes from the highest down. A claim of 2^36
    // - 1 sets all of them.
    bytes[21] = static_cast<char>((static_cast<unsigned char>(bytes[21]) & 0xF0) | ((samples >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>((samples >> (8 * (3 - i))) & 0xFF);
    if (header_only) {
        // Walks the metadata blocks that follow the four-byte marker. A block starts with a byte
        // whose top bit marks the last block, then a 24-bit big-endian length that leaves out
        // these four header bytes. The loop ends on the marked block, with `p` where the first
        // audio frame begins, and the file is cut there with its claimed length intact.
        std::size_t p = 4;
        for (;;) {
            const bool last = (static_cast<unsigned char>(bytes[p]) & 0x80) != 0;
            const std::size_t length = (static_cast<unsigned char>(bytes[p + 1]) << 16) |
                                       (static_cast<unsigned char>(bytes[p + 2]) << 8) |
                                       static_cast<unsigned char>(bytes[p + 3]);
            p += 4 + length;
            if (last) break;
        }
        bytes.resize(p);
    }
    return bytes;
}

// ---- the commands as the page sends them ---------------------------------------------------

const Json kReport = Json{{"proposed", Json::object()}};

// A request without its id, so that the same list can be sent to a live engine or written out as
// lines for a separate process.
struct Command {
    std::string name;
    Json args;
};

// Every command that reads a source, writing (when it writes) into `out`.
std::vector<Command> reading_commands(const std::string& p, const fs::path& out) {
    // Tests pick entries out of this list by name, compare its size with the number of answers,
    // and place files under the three encode destinations. A command added here joins all the
    // tests that loop over it, and a renamed destination has to be changed there too.
    return {
        {"probe_duration", {{"path", p}}},
        {"analyze", {{"path", p}}},
        {"measure", {{"path", p}}},
        {"master", {{"path", p}, {"report", kReport}}},
        {"render", {{"path", p}, {"report", kReport}, {"output_dir", out.string()}}},
        {"preview", {{"path", p}, {"report", kReport}, {"start_frame", 0}, {"frames", 44100}}},
        {"cleanup", {{"path", p}, {"output_dir", out.string()}}},
        {"encode", {{"src", p}, {"dst", (out / "e.wav").string()}, {"format", "wav"}}},
        {"encode", {{"src", p}, {"dst", (out / "e.flac").string()}, {"format", "flac"}}},
        {"encode", {{"src", p}, {"dst", (out / "e.mp3").string()}, {"format", "mp3"}}},
    };
}

std::string code_of(const std::optional<Json>& answer) {
    if (!answer) return "no answer";
    if ((*answer)["event"] == "result") return "result";
    return (*answer)["code"].get<std::string>();
}

std::string message_of(const std::optional<Json>& answer) {
    return answer && answer->contains("message") ? (*answer)["message"].get<std::string>() : "";
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

// The files hold real samples behind false rates, so the rate is the one ground for refusal, and
// the commands must agree on its wording. The final part checks the other side of the limit.
TEST(HostileSources, ImplausibleRatesAreRefusedByEveryCommandBeforeReading) {
    TempDir tmp;
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    struct Source {
        std::string name;
        std::string bytes;
        // Kept as text because it is compared as part of the message. For the AIFF cases it can
        // differ from the number written: NaN, infinity and 1e300 all arrive as 67108864.
        std::string rate;  // as libsndfile reads it
    };
    const std::vector<Source> sources = {
        {"max.wav", wav(2147483647u, 2, 4410), "2147483647"},
        {"hundred_mhz.wav", wav(100000000u, 2, 4410), "100000000"},
        {"above.wav", wav(768001u, 2, 4410), "768001"},
        {"eight_hundred_mhz.aiff", aiff(extended(8e8), 2, 4410), "800000000"},
        {"nan.aiff", aiff(extended(std::numeric_limits<double>::quiet_NaN()), 2, 4410), "67108864"},
        {"inf.aiff", aiff(extended(std::numeric_limits<double>::infinity()), 2, 4410), "67108864"},
        {"huge.aiff", aiff(extended(1e300), 2, 4410), "67108864"},
    };
    LiveEngine engine({{"TMPDIR", tmp.path().string()}});
    for (const Source& s : sources) {
        const fs::path path = tmp / s.name;
        write_bytes(path, s.bytes);
        for (const Command& c : reading_commands(path.string(), out)) {
            const auto answer = engine.ask(request("r", c.name, c.args));
            EXPECT_EQ(code_of(answer), "UNREADABLE") << c.name << " " << s.name << ": " << message_of(answer);
            EXPECT_EQ(message_of(answer), "could not read audio: sample rate " + s.rate +
                                              " Hz is outside 1 to 768000 Hz (no audio is recorded above 768 kHz)")
                << c.name << " " << s.name;
        }
    }
    // Checked once after all sources, since a refusal at the header must leave no trace from any
    // of them.
    EXPECT_TRUE(entries(out).empty());

    // The highest rate recorded still reads.
    const fs::path top = tmp / "top.wav";
    // At this rate 4410 frames last under six milliseconds, and the render must still succeed:
    // being at the limit is no reason to refuse, and neither is being short.
    write_bytes(top, wav(768000u, 2, 4410));
    const auto probe = engine.ask(request("t", "probe_duration", {{"path", top.string()}}));
    ASSERT_EQ(code_of(probe), "result") << message_of(probe);
    EXPECT_EQ((*probe)["data"]["sample_rate"], 768000);
    EXPECT_EQ(code_of(engine.ask(
                  request("t", "render", {{"path", top.string()}, {"report", kReport}, {"output_dir", out.string()}}))),
              "result");
}

// Two files with the same thousand channels, one with good samples and one with NaN, must give
// identical answers. If a command read before checking the count, the second file would be refused
// for its samples instead.
TEST(HostileSources, ChannelCountsTheMetersCannotTakeAreRefusedBeforeReading) {
    TempDir tmp;
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    // Samples that no command can read (NaN): a refusal of the count, not of the samples,
    // shows that the count was refused before reading.
    const fs::path unread = tmp / "thousand_nan.wav";
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(unread.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const std::vector<float> nan(176 * 1000, std::numeric_limits<float>::quiet_NaN());
        sf_writef_float(f, nan.data(), 176);
        // Closing completes the header and flushes the samples; the engine must not be given the
        // path before that.
        sf_close(f);
    }
    const fs::path path = tmp / "thousand.wav";
    write_bytes(path, wav(44100, 1000, 176));
    const std::string p = path.string();
    struct Case {
        Command command;
        std::string code;
        std::string message;
    };
    // The wording differs by route: analyze and master share one limit message, and measure and
    // render share that of the streaming meter. Code and prefix name the command's own stage.
    const std::vector<Case> cases = {
        {{"analyze", {{"path", p}}},
         "ANALYZE_FAILED",
         "analyze_track raised: loudness measurement supports 1 to 5 channels"},
        {{"measure", {{"path", p}}},
         "MEASURE_FAILED",
         "measure_streaming raised: StreamingMeter supports at most 5 channels"},
        {{"master", {{"path", p}, {"report", kReport}}},
         "MASTER_FAILED",
         "master_track raised: loudness measurement supports 1 to 5 channels"},
        {{"render", {{"path", p}, {"report", kReport}, {"output_dir", out.string()}}},
         "MASTER_FAILED",
         "render_streaming raised: StreamingMeter supports at most 5 channels"},
    };
    LiveEngine engine({{"TMPDIR", tmp.path().string()}});
    for (const Case& c : cases) {
        for (const fs::path& source : {path, unread}) {
            Json args = c.command.args;
            args["path"] = source.string();
            const auto answer = engine.ask(request("c", c.command.name, args));
            EXPECT_EQ(code_of(answer), c.code) << c.command.name << " " << source.filename();
            EXPECT_EQ(message_of(answer), c.message) << c.command.name << " " << source.filename();
        }
    }
    EXPECT_TRUE(entries(out).empty());

    // A container that holds them takes them, block by block; the sample count survives.
    const auto encoded =
        engine.ask(request("e", "encode", {{"src", p}, {"dst", (out / "e.wav").string()}, {"format", "wav"}}));
    ASSERT_EQ(code_of(encoded), "result") << message_of(encoded);
    SF_INFO info{};
    SNDFILE* f = sf_open((out / "e.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    // `info` was filled when the file opened, so it can still be read after the handle is closed.
    sf_close(f);
    EXPECT_EQ(info.channels, 1000);
    EXPECT_EQ(info.frames, 176);
}

// The true length is first counted by decoding here, independently of the engine, and then the
// commands' answers are held against it. All of them must succeed: a false length is put right,
// not refused.
TEST(HostileSources, LengthsAFileCannotHoldGiveWayToTheDecodedLength) {
    TempDir tmp;
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    struct Source {
        std::string name;
        std::string bytes;
    };
    // The size of the lies: 40000000 MPEG frames of 1152 samples would be about 46 billion sample
    // frames, and 2^36 - 1 is nearly 69 billion, while the files hold about one second.
    const std::vector<Source> sources = {
        {"forty_million.mp3", mp3_claiming(tmp.path(), 40000000u)},
        {"all_ones.mp3", mp3_claiming(tmp.path(), 0xFFFFFFFFu)},
        {"two_to_36.flac", flac_claiming(tmp.path(), (std::uint64_t{1} << 36) - 1)},
    };
    LiveEngine engine({{"TMPDIR", tmp.path().string()}});
    for (const Source& s : sources) {
        ASSERT_FALSE(s.bytes.empty()) << s.name;
        const fs::path path = tmp / s.name;
        write_bytes(path, s.bytes);
        // What libsndfile decodes from the file, frame by frame.
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        // The factor 2 is the channel count of both fixtures. libsndfile writes whole frames, so a
        // source with more channels would need a larger buffer.
        std::vector<float> chunk(4096 * 2);
        sf_count_t decoded = 0;
        for (sf_count_t got; (got = sf_readf_float(f, chunk.data(), 4096)) > 0;) decoded += got;
        sf_close(f);
        // Guards the fixture: were the header read as honest, or corrected by the library, the
        // checks below would pass without testing anything.
        ASSERT_GT(info.frames, decoded * 1000) << s.name << ": the header should lie";
        const double seconds = static_cast<double>(decoded) / 44100.0;

        for (const Command& c : reading_commands(path.string(), out)) {
            const auto answer = engine.ask(request("l", c.name, c.args));
            ASSERT_EQ(code_of(answer), "result") << c.name << " " << s.name << ": " << message_of(answer);
            const Json& data = (*answer)["data"];
            if (c.name == "probe_duration" || c.name == "analyze" || c.name == "measure") {
                EXPECT_DOUBLE_EQ(data["duration_seconds"].get<double>(), seconds) << c.name << " " << s.name;
            }
            if (c.name == "master") {
                EXPECT_EQ(data["frames"], decoded) << s.name;
            }
        }
        // Empties the folder so that the next source does not meet the files written for this one.
        for (const auto& name : entries(out)) fs::remove(out / name);
    }
}

// The sources fail in different ways: samples announced but absent, samples present under a size
// of 0, and a tag that claims a single frame. The commands must treat them alike and leave
// existing destinations as they were.
TEST(HostileSources, SourcesWithNothingToDecodeAreRefusedBeforeTheDestinationIsTouched) {
    TempDir tmp;
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    struct Source {
        std::string name;
        std::string bytes;
    };
    const std::vector<Source> sources = {
        {"cut.wav", wav(44100, 2, 44100, false)},
        {"header_only.flac", flac_claiming(tmp.path(), 44100, true)},
        {"rf64_size_zero.wav", rf64_with_data_size_zero(4410)},
        {"one_frame_tag.mp3", mp3_claiming(tmp.path(), 1)},
    };
    // Destinations that exist already must keep their bytes.
    const std::string kept = wav(44100, 1, 10);
    // These are the names that the encode requests write to, so an encode that opened its
    // destination before finding out that the source is empty would truncate one of them.
    for (const char* name : {"e.wav", "e.flac", "e.mp3"}) write_bytes(out / name, kept);
    LiveEngine engine({{"TMPDIR", tmp.path().string()}});
    for (const Source& s : sources) {
        const fs::path path = tmp / s.name;
        write_bytes(path, s.bytes);
        for (const Command& c : reading_commands(path.string(), out)) {
            if (c.name == "probe_duration") continue;  // a header probe: it answers the length, 0
            const auto answer = engine.ask(request("n", c.name, c.args));
            // The preview checks the length in the header before it decodes anything, so for some
            // of these sources it refuses earlier and with another code. Where the header claims
            // enough, it has to give the common answer below.
            if (c.name == "preview" && code_of(answer) == "BAD_REQUEST") {
                // The preview's own refusals of a header whose length is none or under a second.
                EXPECT_TRUE(message_of(answer) == "file has no audio" ||
                            message_of(answer) == "file too short for preview")
                    << s.name << ": " << message_of(answer);
                continue;
            }
            EXPECT_EQ(code_of(answer), "UNREADABLE") << c.name << " " << s.name << ": " << message_of(answer);
            EXPECT_EQ(message_of(answer), "file contains no audio") << c.name << " " << s.name;
        }
        // Compares the exact set of names, so a stray working file or an output of render or
        // cleanup fails as surely as a missing destination.
        EXPECT_EQ(entries(out), (std::set<std::string>{"e.flac", "e.mp3", "e.wav"})) << s.name;
        for (const char* name : {"e.wav", "e.flac", "e.mp3"}) EXPECT_EQ(read_bytes(out / name), kept) << s.name;
    }
}

namespace {

// Peak resident memory (KB) of one engine process that answers `lines`, its address space
// capped at 3 GB so that a runaway allocation fails instead of taking the machine.
long engine_peak_kb(const fs::path& tmp, const std::string& lines, std::string* answers) {
    const fs::path in = tmp / "requests.jsonl";
    const fs::path out = tmp / "answers.jsonl";
    // The requests go through a file used as standard input, whose end tells the engine to finish.
    // The wait below relies on that.
    write_bytes(in, lines);
    const pid_t pid = ::fork();
    // The redirections and limits are set in the child, so the test process keeps its own. Limits
    // and environment survive exec. If exec fails, the child leaves with 127 and no answers, which
    // the caller notices when it counts them.
    if (pid == 0) {
        const int i = ::open(in.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open("/dev/null", O_WRONLY);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        const rlimit as{3000000000ULL, 3000000000ULL};
        ::setrlimit(RLIMIT_AS, &as);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::execl(VELMORA_SIDECAR_EXE, VELMORA_SIDECAR_EXE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child. The total kept for all children would carry the
    // highest peak of earlier runs into later ones.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (answers) *answers = read_bytes(out);
    // Linux gives this figure in kilobytes, the unit that the caller's bound is written in.
    return usage.ru_maxrss;
}

}  // namespace

TEST(HostileSources, PeakMemoryStaysWithinWhatTheFileHolds) {
    if (testsupport::kUnderAddressSanitizer) GTEST_SKIP() << "peak memory is not the engine's under AddressSanitizer";
    TempDir tmp;
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    struct Source {
        std::string name;
        std::string bytes;
        // Taken from how the fixture was made and not from its header, because the memory bound
        // grows with this number. The MP3 gets a little more than 44100 frames, as the encoder
        // pads its output.
        std::int64_t decoded_samples;  // frames x channels that really decode
    };
    const std::vector<Source> sources = {
        {"rate_max.wav", wav(2147483647u, 2, 22050), 44100},
        {"rate_100mhz.wav", wav(100000000u, 2, 22050), 44100},
        {"rate_800mhz.aiff", aiff(extended(8e8), 2, 22050), 44100},
        {"rate_nan.aiff", aiff(extended(std::numeric_limits<double>::quiet_NaN()), 2, 22050), 44100},
        {"rate_top.wav", wav(768000u, 2, 22050), 44100},
        {"channels_1000.wav", wav(44100, 1000, 176), 176000},
        {"length_mp3.mp3", mp3_claiming(tmp.path(), 0xFFFFFFFFu), 2 * 45000},
        {"length_flac.flac", flac_claiming(tmp.path(), (std::uint64_t{1} << 36) - 1), 2 * 44100},
        {"nothing.flac", flac_claiming(tmp.path(), 44100, true), 0},
    };
    // The full-buffer route may hold six decoded copies (the memory policy's scratch factor);
    // beyond that only the engine itself, its libraries and its threads.
    constexpr long kEngineKb = 128 * 1024;
    for (const Source& s : sources) {
        const fs::path path = tmp / s.name;
        write_bytes(path, s.bytes);
        std::string lines;
        // All the commands run in one process, so the measured peak is that of the hungriest one,
        // including anything kept from those before it.
        for (const Command& c : reading_commands(path.string(), out)) lines += request("m", c.name, c.args) + "\n";
        std::string answers;
        const long peak_kb = engine_peak_kb(tmp.path(), lines, &answers);
        // Six copies of 4-byte floats: for 176000 samples that is 4125 KB on top of the 131072 KB
        // allowed for the engine. A source with nothing to decode gets no addition, so its claimed
        // length cannot excuse any memory.
        const long bound_kb = kEngineKb + static_cast<long>(6 * 4 * s.decoded_samples / 1024);
        EXPECT_LE(peak_kb, bound_kb) << s.name;
        // Every request was answered, none with a failed allocation.
        const std::string head = "{\"id\":\"m\",\"event\":\"";
        std::size_t answered = 0;
        // Counts the final answers and passes over events of another kind with the same id. Moving
        // on by one character is enough to keep from finding the same match again.
        for (std::size_t at = 0; (at = answers.find(head, at)) != std::string::npos; ++at) {
            const std::size_t kind = at + head.size();
            if (answers.compare(kind, 6, "result") == 0 || answers.compare(kind, 5, "error") == 0) ++answered;
        }
        // The path is irrelevant here; the list is built just for its length.
        EXPECT_EQ(answered, reading_commands("", out).size()) << s.name;
        EXPECT_EQ(answers.find("bad_alloc"), std::string::npos) << s.name;
        for (const auto& name : entries(out)) fs::remove_all(out / name);
    }
}

TEST(HostileSources, RequestListsAreBoundedByWhatTheirStageUses) {
    TempDir tmp;
    const fs::path wav_path = tmp / "tone.wav";
    write_bytes(wav_path, wav(44100, 2, 3 * 44100));
    const std::string p = wav_path.string();
    const fs::path out = tmp / "out";

    // The bands are ordinary ones, from 100 to 10099 Hz with a slight cut, so their number is the
    // one thing to object to.
    Json many_bands = Json::array();
    for (int i = 0; i < 20000; ++i)
        many_bands.push_back(Json{{"freq", 100 + i % 10000}, {"gain_db", -0.1}, {"q", 1.4}});
    const Json wide_report = Json{{"proposed", Json{{"eq", many_bands}}}};
    // Written as text: the JSON type keeps key order by searching, which is the very cost.
    std::string wide_ping = R"({"id":"a","cmd":"ping","args":{)";
    // The comma goes before each member but the first. The keys are all different, so the object
    // really has 100000 members and none replaces another.
    for (int i = 0; i < 100000; ++i) wide_ping += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
    wide_ping += "}}";

    LiveEngine engine({{"TMPDIR", tmp.path().string()}});
    const auto measured = engine.ask(request("m", "measure", {{"path", p}}));
    ASSERT_EQ(code_of(measured), "result") << message_of(measured);
    // Starts from a genuine measurement of the same file, so that the length of the envelope is
    // its sole fault.
    Json long_envelope = (*measured)["data"];
    // Copied by value, because the next line throws away the array it comes from.
    Json point = long_envelope["envelope"][0];
    long_envelope["envelope"] = Json::array();
    for (int i = 0; i < 100000; ++i) long_envelope["envelope"].push_back(point);

    const std::string bands = "args.report.proposed.eq holds 20000 bands; at most 64";
    struct Case {
        std::string line;
        std::string message;
    };
    // The ping takes no list at all and is refused while the request is being read, as the general
    // wording shows. The others get past that and are refused by the argument that holds the list,
    // with the count found and the count allowed.
    const std::vector<Case> cases = {
        {wide_ping, "request refused: an object holds more than 1024 members"},
        {request("b", "master", {{"path", p}, {"report", wide_report}}), bands},
        {request("c", "preview", {{"path", p}, {"report", wide_report}, {"start_frame", 0}, {"frames", 44100}}), bands},
        {request("d", "render", {{"path", p}, {"report", wide_report}, {"output_dir", out.string()}}), bands},
        {request("e", "render",
                 {{"path", p}, {"report", kReport}, {"output_dir", out.string()}, {"measurements", long_envelope}}),
         "args.measurements is malformed: envelope holds 100000 points; at most 2048"},
    };
    for (const Case& c : cases) {
        const auto answer = engine.ask(c.line);
        EXPECT_EQ(code_of(answer), "BAD_REQUEST") << c.message;
        EXPECT_EQ(message_of(answer), c.message);
    }
    // At the bounds, the same requests run.
    Json bands_at_bound = Json::array();
    for (int i = 0; i < 64; ++i) bands_at_bound.push_back(Json{{"freq", 200 + i}, {"gain_db", -0.1}, {"q", 1.4}});
    std::string ping_at_bound = R"({"id":"f","cmd":"ping","args":{)";
    // Exactly 1024 members in `args`, the largest number let through. The two closing braces are
    // added where the line is sent.
    for (int i = 0; i < 1024; ++i) ping_at_bound += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
    EXPECT_EQ(code_of(engine.ask(ping_at_bound + "}}")), "result");
    const auto at_bound =
        engine.ask(request("g", "master", {{"path", p}, {"report", Json{{"proposed", Json{{"eq", bands_at_bound}}}}}}));
    EXPECT_EQ(code_of(at_bound), "result") << message_of(at_bound);
}

TEST(HostileSources, PremeasuredLoudnessMustBeWhatAMeterReads) {
    TempDir tmp;
    const fs::path wav_path = tmp / "tone.wav";
    write_bytes(wav_path, wav(44100, 2, 3 * 44100));
    const std::string p = wav_path.string();
    const fs::path out = tmp / "out";
    LiveEngine engine({{"TMPDIR", tmp.path().string()}});
    const auto measured = engine.ask(request("m", "measure", {{"path", p}}));
    ASSERT_EQ(code_of(measured), "result") << message_of(measured);
    const Json real = (*measured)["data"];

    // Changes a single number in a real measurement, so a refusal can be put down to that number
    // alone.
    auto render_with = [&](const Json& lufs) {
        Json m = real;
        m["integrated_lufs"] = lufs;
        return engine.ask(request(
            "r", "render", {{"path", p}, {"report", kReport}, {"output_dir", out.string()}, {"measurements", m}}));
    };
    // Two absurd magnitudes and two near misses. Loudness gating drops blocks below -70 LUFS, so
    // an integrated reading of -70.5 cannot occur, and 20 is far above what programme material can
    // reach.
    for (const Json& refused : {Json(1e308), Json(20.0), Json(-1e308), Json(-70.5)}) {
        const auto answer = render_with(refused);
        EXPECT_EQ(code_of(answer), "BAD_REQUEST") << refused;
        EXPECT_EQ(message_of(answer).rfind("args.measurements is malformed: integrated_lufs ", 0), 0u)
            << message_of(answer);
    }
    // The meter's own reading, and a silent source's null, go through and are echoed.
    const auto echoed = render_with(real["integrated_lufs"]);
    ASSERT_EQ(code_of(echoed), "result") << message_of(echoed);
    // An exact comparison: the loudness is to be passed through as given, not measured again or
    // rounded.
    EXPECT_EQ((*echoed)["data"]["original_lufs"], real["integrated_lufs"]);
    // The tone is not silent; the null comes from the request alone. The render must cope with
    // having no loudness to start from instead of failing on the missing number.
    const auto silent = render_with(nullptr);
    EXPECT_EQ(code_of(silent), "result") << message_of(silent);
}
