// Taking the master out of engine results: strict base64, the integer checks, the two renders
// of a master with an output path, and the artifact path recorded only inside the folder.
#include "audio_state/absorb.hpp"

#include "audio_state/base64.hpp"
#include "commands/audio_state_commands.hpp"
#include "desktop/support/harness.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

namespace as = corvane_lib::audio_state;
using corvane_test::Json;

// Canonical base64 of little-endian floats (written independently of the decoder).
std::string b64_of(const std::vector<float>& samples) {
    // Four bytes per sample, written low byte first by shifting, so the text is the same whatever
    // the byte order of the machine running the test.
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        for (int k = 0; k < 4; ++k) bytes[4 * i + k] = char(bits >> (8 * k));
    }
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first because plain char may be signed: a byte such
        // as 0xBF would otherwise widen to a value with its high bits set, and the index `v >> 18`
        // would run past the 64-letter alphabet.
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= std::uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        // A missing second or third byte becomes '='. One float is four bytes, so its last group
        // holds a single byte and the text is eight characters ending in "=="; two floats are
        // eight bytes and give twelve characters ending in one '='.
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

TEST(Base64, AcceptsOnlyCanonicalText) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // E is 4 (000100) and its two low bits, left over after two bytes, are zero; F is 5 (000101),
    // so "TWF=" carries a stray bit. In the same way Q is 16 (010000) and R is 17 (010001), where
    // four bits are left over after one byte. "+/+/" is 62, 63, 62, 63, which regroups into the
    // bytes FB FF BF.
    const Case cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"+/+/", std::string("\xFB\xFF\xBF")},
        {"TWE", std::nullopt},  // no padding
        {"TQ", std::nullopt},
        {"TW\nFu", std::nullopt},  // a line break
        {"TWFu\n", std::nullopt},
        {"TW u", std::nullopt},
        {"TWF=", std::nullopt},  // non-zero bits after the data
        {"TR==", std::nullopt},
        {"T===", std::nullopt},
        {"====", std::nullopt},
        {"TQ==TWFu", std::nullopt},  // padding inside
        {"TW-_", std::nullopt},      // the URL-safe alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The size call is also the validity check: it returns nothing for text that isn't
        // canonical, so the decode below runs only on accepted text, into a buffer of exactly the
        // size reported.
        auto size = as::base64_decoded_size(c.text);
        ASSERT_EQ(size.has_value(), c.decoded.has_value());
        if (!size) continue;
        std::string out(*size, '\0');
        as::base64_decode_into(c.text,
                               std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        EXPECT_EQ(out, *c.decoded);
    }
}

// A fresh store, record and folder for each case, so nothing held from an earlier case can satisfy
// a check. Members are initialised in the order declared, so `dir` must stay above `artifacts`,
// which is built from its path.
struct Fixture {
    as::AudioBufferState store;
    std::shared_ptr<as::AudioState> record = as::AudioState::create();
    corvane_test::TempDir dir;
    std::filesystem::path artifacts = dir.path() / "artifacts";
    Fixture() { std::filesystem::create_directory(artifacts); }
    Json absorb(Json data) { return as::absorb_result_audio_into(store, *record, &artifacts, std::move(data)); }
};

TEST(AbsorbResultAudio, UsableAudioTable) {
    const std::string good = b64_of({0.5f, -0.25f});
    struct Case {
        const char* name;
        Json data;
        bool usable;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
    };
    auto result = [&](Json rate, Json channels, Json frames, Json b64) {
        return Json{{"audio_b64", b64}, {"sample_rate", rate}, {"channels", channels}, {"frames", frames}};
    };
    // Integers are cut to their field's width before the zero check: 65538 is 65536 + 2 and passes
    // as 2 channels, while 65536 becomes 0 and is refused. A rate written 44100.0 or a negative
    // channel count is refused outright. `frames` must be present and an integer, but it isn't
    // compared with the audio: one row passes with 1 channel, 1 frame and two samples. "AAAAAAAA"
    // is valid base64 yet gives six bytes, not a multiple of four.
    const Case cases[] = {
        {"good", result(44100, 2, 1, good), true, 44100, 2},
        {"channels 65538 keep the low 16 bits", result(48000, 65538, 1, good), true, 48000, 2},
        {"rate 2^32 + 1 keeps the low 32 bits", result(4294967297ull, 1, 1, good), true, 1, 1},
        {"empty text with valid numbers", result(44100, 2, 0, ""), true, 44100, 2},
        {"rate written 44100.0", result(44100.0, 2, 1, good), false},
        {"negative channels", result(44100, -2, 1, good), false},
        {"frames missing", Json{{"audio_b64", good}, {"sample_rate", 44100}, {"channels", 2}}, false},
        {"frames a string", result(44100, 2, "1", good), false},
        {"audio not a string", result(44100, 2, 1, 5), false},
        {"no padding", result(44100, 2, 1, "AAAAAAA"), false},
        {"a line break", result(44100, 2, 1, "AAAA\nAAAA"), false},
        {"non-zero trailing bits", result(44100, 2, 1, "AAAAAAB="), false},
        {"six decoded bytes", result(44100, 2, 1, "AAAAAAAA"), false},
        {"channels that wrap to 0", result(44100, 65536, 1, good), false},
        {"rate that wraps to 0", result(4294967296ull, 2, 1, good), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Json out = f.absorb(c.data);
        // The text is taken out of the result even when it can't be used, so this check stands
        // before the split on `usable`.
        EXPECT_FALSE(out.contains("audio_b64"));
        auto held = f.store.get();
        // Store and record must agree: usable audio fills both, and unusable audio leaves both
        // empty, since these rows have no output path that could begin a render by itself.
        ASSERT_EQ(held.has_value(), c.usable);
        auto snap = f.record->snapshot();
        ASSERT_EQ(snap.has_value(), c.usable);
        if (!c.usable) continue;
        EXPECT_EQ(held->sample_rate, c.rate);
        EXPECT_EQ(held->channels, c.channels);
        EXPECT_EQ(snap->sample_rate, c.rate);
        EXPECT_EQ(snap->channels, c.channels);
        EXPECT_EQ(snap->display_name, "master");
        auto* buffer = std::get_if<as::RenderSourceBuffer>(&snap->source);
        ASSERT_TRUE(buffer);
        // This compares the pointers, not the samples, so a copy with equal contents would fail.
        EXPECT_EQ(buffer->samples, held->samples) << "one shared array";
    }
}

TEST(AbsorbResultAudio, DecodesTheSamplesInOrder) {
    Fixture f;
    f.absorb({{"audio_b64", b64_of({0.5f, -0.25f, 1e-7f})}, {"sample_rate", 44100}, {"channels", 1}, {"frames", 3}});
    EXPECT_EQ(*f.store.get()->samples, (std::vector<float>{0.5f, -0.25f, 1e-7f}));
}

TEST(AbsorbResultAudio, NonObjectsComeBackUnchanged) {
    for (Json v : {Json::array({1, 2}), Json("text"), Json(3), Json(true), Json(nullptr)}) {
        Fixture f;
        EXPECT_EQ(f.absorb(v), v);
        EXPECT_FALSE(f.store.get());
        EXPECT_FALSE(f.record->snapshot());
    }
}

TEST(AbsorbResultAudio, MasterWithArtifactBeginsTwoRenders) {
    Fixture f;
    auto artifact = f.artifacts / "song__mastered";
    std::ofstream(artifact) << "x";
    // This reads the id the next render will get without using it up. The buffer render then takes
    // `first` and the disk render `first + 1`, which is why the check below expects one more and
    // not two.
    std::uint64_t first = f.record->next_render_id();
    Json out = f.absorb({{"audio_b64", b64_of({0.1f, 0.2f})},
                         {"frames", 1},
                         {"sample_rate", 48000},
                         {"channels", 2},
                         {"file", "song__mastered"},
                         {"output_path", artifact.string()},
                         {"lufs", -9.5}});
    EXPECT_EQ(out, (Json{{"frames", 1},
                         {"sample_rate", 48000},
                         {"channels", 2},
                         {"file", "song__mastered"},
                         {"output_path", artifact.string()},
                         {"lufs", -9.5}}));
    auto snap = f.record->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->render_id, first + 1);
    EXPECT_EQ(snap->display_name, "song__mastered");
    EXPECT_EQ(snap->sample_rate, 48000u);
    EXPECT_EQ(snap->channels, 2u);
    EXPECT_EQ(std::get<as::RenderSourceDisk>(snap->source).path, artifact.string());
    EXPECT_EQ(snap->artifact_path, artifact.string());
    EXPECT_TRUE(f.store.get());
}

TEST(AbsorbResultAudio, ArtifactPathOnlyInsideTheFolder) {
    struct Case {
        const char* name;
        // A function rather than a string, because the path depends on the temporary folder of a
        // fixture that is made later, one per case.
        std::function<std::string(Fixture&)> output_path;
        bool recorded;
    };
    // The place is judged after links and relative parts are resolved, in both directions: a link
    // outside that leads in is accepted, a link inside that leads out is not. The "artifacts2" row
    // would pass a plain text prefix test, so the comparison has to be by whole path parts.
    const Case cases[] = {
        {"inside", [](Fixture& f) { return (f.artifacts / "a.wav").string(); }, true},
        {"through a relative part", [](Fixture& f) { return (f.artifacts / ".." / "artifacts" / "a.wav").string(); },
         true},
        {"through a link to the folder",
         [](Fixture& f) {
             std::filesystem::create_directory_symlink(f.artifacts, f.dir.path() / "link");
             return (f.dir.path() / "link" / "a.wav").string();
         },
         true},
        {"a sibling folder sharing the prefix",
         [](Fixture& f) {
             std::filesystem::create_directory(f.dir.path() / "artifacts2");
             std::ofstream(f.dir.path() / "artifacts2" / "a.wav") << "x";
             return (f.dir.path() / "artifacts2" / "a.wav").string();
         },
         false},
        {"a link inside pointing out",
         [](Fixture& f) {
             std::ofstream(f.dir.path() / "outside.wav") << "x";
             std::filesystem::create_symlink(f.dir.path() / "outside.wav", f.artifacts / "b.wav");
             return (f.artifacts / "b.wav").string();
         },
         false},
        {"missing file", [](Fixture& f) { return (f.artifacts / "missing.wav").string(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::ofstream(f.artifacts / "a.wav") << "x";
        std::string path = c.output_path(f);
        // No usable audio: a disk render with the given numbers, or the defaults.
        f.absorb({{"streaming_render", Json::object()}, {"output_path", path}, {"sample_rate", 96000}});
        auto snap = f.record->snapshot();
        ASSERT_TRUE(snap);
        // The path is kept as it was given, not in its resolved form, both here and in
        // `artifact_path` below.
        EXPECT_EQ(std::get<as::RenderSourceDisk>(snap->source).path, path);
        EXPECT_EQ(snap->sample_rate, 96000u);
        EXPECT_EQ(snap->channels, 2u);
        EXPECT_FALSE(f.store.get());
        if (c.recorded)
            EXPECT_EQ(snap->artifact_path, path);
        else
            EXPECT_FALSE(snap->artifact_path);
    }
}

TEST(AbsorbResultAudio, NoArtifactFolderMeansNoArtifactPath) {
    as::AudioBufferState store;
    auto record = as::AudioState::create();
    corvane_test::TempDir dir;
    // The file exists, so the null folder is the only reason left for the empty artifact path.
    std::ofstream(dir.path() / "a.wav") << "x";
    as::absorb_result_audio_into(store, *record, nullptr, {{"output_path", (dir.path() / "a.wav").string()}});
    auto snap = record->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->sample_rate, 44100u);
    EXPECT_FALSE(snap->artifact_path);
}

TEST(AudioStateSnapshot, FollowsTheRecord) {
    Fixture f;
    using corvane_lib::commands::audio_state_snapshot;
    const Json none = {{"render_id", 0},           {"display_name", ""},   {"sample_rate", 0},        {"channels", 0},
                       {"exported_path", nullptr}, {"source_tag", "none"}, {"artifact_path", nullptr}};
    EXPECT_EQ(audio_state_snapshot(*f.record), none);
    f.record->set_exported_path("/early.wav");  // no current render: stored with id 0
    EXPECT_EQ(audio_state_snapshot(*f.record), none);

    f.absorb({{"audio_b64", b64_of({0.0f})}, {"sample_rate", 44100}, {"channels", 1}, {"frames", 1}, {"file", "x"}});
    Json s = audio_state_snapshot(*f.record);
    EXPECT_EQ(s["source_tag"], "buffer");
    EXPECT_EQ(s["artifact_path"], nullptr);
    // The path stored earlier under id 0 must not attach to this render, whose id differs.
    EXPECT_EQ(s["exported_path"], nullptr);
    f.record->set_exported_path("/out/x.wav");
    s = audio_state_snapshot(*f.record);
    EXPECT_EQ(s["exported_path"], "/out/x.wav");
    EXPECT_EQ(s.dump().find(' '), std::string::npos);

    // The file doesn't exist, yet a disk render still begins; existence matters only for recording
    // the artifact path.
    f.absorb({{"output_path", "/no/such/file.wav"}});
    s = audio_state_snapshot(*f.record);
    EXPECT_EQ(s["source_tag"], "disk");
    EXPECT_EQ(s["exported_path"], nullptr) << "an export belongs to the render it was made from";
    EXPECT_EQ(s["display_name"], "master");

    f.record->clear();
    EXPECT_EQ(audio_state_snapshot(*f.record), none);
    EXPECT_FALSE(f.record->snapshot());
}

}  // namespace

namespace {

TEST(AbsorbResultAudio, ThroughTheAppsStatesAndArtifactFolder) {
    corvane_test::TempDir data;
    const testsupport::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());

    auto app = corvane_shell::App::create(1);
    corvane_shell::AppContext context;
    context.identifier = "com.corvane.studio";
    // The app finds the artifact folder from its identifier under XDG_DATA_HOME, so both must be
    // set before the hook runs and must match the folder built below.
    app->set_context(std::move(context));
    app->manage(std::make_shared<as::AudioBufferState>());
    app->manage(as::AudioState::create());
    auto artifacts = data.path() / "com.corvane.studio" / "artifacts";
    std::filesystem::create_directories(artifacts);
    std::ofstream(artifacts / "m") << "x";

    // The engine reader's hook takes the app and the result's data.
    std::function<Json(corvane_shell::App&, Json)> hook = as::absorb_result_audio;
    // Eight characters with two pads are four bytes, one float, hence the single sample expected
    // below.
    Json out = hook(*app, {{"audio_b64", "AAAAAA=="},
                           {"sample_rate", 8000},
                           {"channels", 1},
                           {"frames", 1},
                           {"output_path", (artifacts / "m").string()}});
    EXPECT_FALSE(out.contains("audio_b64"));
    EXPECT_EQ(app->state<as::AudioBufferState>().get()->samples->size(), 1u);
    EXPECT_EQ(app->state<as::AudioState>().snapshot()->artifact_path, (artifacts / "m").string());
}

}  // namespace
