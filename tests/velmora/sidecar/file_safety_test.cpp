// Files the user already has survive whatever happens to a command that writes beside them:
// a SIGKILL of the engine at a random moment, or a disk that fills up. And what a killed
// engine left half-written is swept away later.
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/sidecar/live_engine.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using velmora::Json;
using velmora::testing::LiveEngine;
using velmora::testing::read_bytes;
using velmora::testing::request;
using velmora::testing::TempDir;

namespace {

const Json kReport = Json{{"proposed", Json::object()}};
constexpr int kRate = 44100;

void sox(const std::string& args) { ASSERT_EQ(std::system(("sox " + args + " 2>/dev/null").c_str()), 0) << args; }

// Frames of a sound file by libsndfile's own count of what decodes; -1 when it cannot be opened.
long long decoded_frames(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return -1;
    std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
    long long total = 0;
    for (sf_count_t got; (got = sf_readf_float(f, chunk.data(), 4096)) > 0;) total += got;
    sf_close(f);
    return total;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_bytes(e.path());
    return out;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
    return out;
}

// One command that writes into `out`, with what it needs around it.
struct Writer {
    std::string name;
    std::function<Json(const fs::path& src, const fs::path& out)> args;
    std::function<std::map<std::string, std::string>(const fs::path& out)> env;
    std::vector<std::string> existing;  // files in `out` before the command (one is its destination)
    std::function<bool(const fs::path& file, const fs::path& src)> complete;  // a finished output
};

bool same_frames(const fs::path& file, const fs::path& src) { return decoded_frames(file) == decoded_frames(src); }

std::vector<Writer> writers() {
    const auto no_env = [](const fs::path&) { return std::map<std::string, std::string>{}; };
    return {
        {"master",
         [](const fs::path& src, const fs::path&) {
             return Json{{"path", src.string()}, {"report", kReport}};
         },
         [](const fs::path& out) {
             return std::map<std::string, std::string>{{"CORVANE_ARTIFACT_DIR", out.string()}};
         },
         {"song__mastered", "notes.txt"},
         same_frames},
        {"copy_audio",
         [](const fs::path& src, const fs::path& out) {
             return Json{{"src", src.string()}, {"dst", (out / "song.wav").string()}};
         },
         no_env,
         {"song.wav", "notes.txt"},
         [](const fs::path& file, const fs::path& src) { return read_bytes(file) == read_bytes(src); }},
        {"cleanup",
         [](const fs::path& src, const fs::path& out) {
             return Json{{"path", src.string()}, {"output_dir", out.string()}, {"overwrite", true}};
         },
         no_env,
         {"song__cleaned.wav", "notes.txt"},
         same_frames},
        {"encode",
         [](const fs::path& src, const fs::path& out) {
             return Json{{"src", src.string()}, {"dst", (out / "song.flac").string()}, {"format", "flac"}};
         },
         no_env,
         {"song.flac", "notes.txt"},
         same_frames},
        {"render",
         [](const fs::path& src, const fs::path& out) {
             return Json{{"path", src.string()}, {"report", kReport}, {"output_dir", out.string()}};
         },
         no_env,
         {"song__mastered.wav", "notes.txt"},
         same_frames},
    };
}

// Fills `out` with the files a user had before the command: audio of another tone under the
// destination's name (so a replaced file shows), and a text file.
void place_existing(const Writer& w, const fs::path& out) {
    for (const auto& name : w.existing) {
        const fs::path p = out / name;
        if (name == "notes.txt") {
            std::ofstream(p) << "the user's own notes\n";
        } else {
            const std::string type = fs::path(name).extension().empty() ? "-t wav " : "";
            sox("-n -r 22050 -c 1 -b 16 " + type + p.string() + " synth 0.7 sine 1000");
        }
    }
}

// A tmpfs of `bytes` at `dir` for one test (root only), unmounted at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    /// Fills the disk up to `room` free bytes with a file named `name`.
    void fill_leaving(std::size_t room, const std::string& name = "filler") const {
        struct statvfs st {};
        ::statvfs(dir_.c_str(), &st);
        const std::size_t free_bytes = static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
        std::ofstream f(dir_ / name, std::ios::binary);
        const std::string block(4096, 'f');
        for (std::size_t written = 0; written + room + block.size() <= free_bytes; written += block.size()) f << block;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

}  // namespace

TEST(FileSafety, KillsAtRandomMomentsLeaveEveryExistingFileWhole) {
    TempDir tmp;
    const fs::path src = tmp / "song.wav";
    sox("-n -r 44100 -c 2 -b 16 " + src.string() + " synth 2 sine 440 sine 660");
    std::mt19937 rng(20261217);
    int kills_in_all = 0;
    for (const Writer& w : writers()) {
        const fs::path out = tmp / ("out-" + w.name);
        fs::create_directories(out);
        place_existing(w, out);
        const auto before = snapshot(out);
        auto env = w.env(out);
        env["TMPDIR"] = tmp.path().string();

        // How long an undisturbed run takes here, so the kills fall across the whole of it.
        double seconds;
        {
            TempDir scratch;
            fs::copy(out, scratch.path(), fs::copy_options::recursive);
            auto scratch_env = w.env(scratch.path());
            scratch_env["TMPDIR"] = tmp.path().string();
            LiveEngine engine(scratch_env);
            const auto t0 = std::chrono::steady_clock::now();
            const auto answer = engine.ask(request("t", w.name, w.args(src, scratch.path())));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ASSERT_TRUE(answer && (*answer)["event"] == "result") << w.name << ": " << answer->dump();
        }

        int kills = 0;
        for (int attempt = 0; attempt < 30 && kills < 5; ++attempt) {
            LiveEngine engine(env);
            const double delay = std::uniform_real_distribution<double>(0.0, seconds)(rng);
            engine.send(request("k", w.name, w.args(src, out)));
            const int ms = static_cast<int>(delay * 1000.0);
            // Only a kill before the answer counts.
            const bool answered = engine.answer_within_ms(ms).has_value();
            engine.kill();
            if (!answered) ++kills;

            // Every file is what it was, or (the rename came before the kill) a finished output.
            const auto after = snapshot(out);
            for (const auto& [name, bytes] : after) {
                if (name.front() == '.') continue;  // staged, hidden: swept below
                const auto old = before.find(name);
                if (old != before.end() && old->second == bytes) continue;
                EXPECT_TRUE(w.complete(out / name, src))
                    << w.name << " killed after " << ms << " ms left a partial " << name;
            }
            for (const auto& [name, bytes] : before) EXPECT_TRUE(after.count(name)) << w.name << " lost " << name;
        }
        kills_in_all += kills;

        // The next engine that writes there removes what the killed ones left.
        {
            LiveEngine engine(env);
            const auto answer = engine.ask(request("n", w.name, w.args(src, out)));
            ASSERT_TRUE(answer && (*answer)["event"] == "result") << w.name;
        }
        EXPECT_EQ(hidden_entries(out), std::vector<std::string>{}) << w.name;
        EXPECT_EQ(read_bytes(out / "notes.txt"), before.at("notes.txt"));
    }
    EXPECT_GE(kills_in_all, 20);
}

TEST(FileSafety, AFullDiskIsAWriteFailureAndKeepsExistingFiles) {
    TempDir tmp;
    const fs::path src = tmp / "song.wav";
    // Noise: no encoder can squeeze it into the room left.
    sox("-n -r 44100 -c 2 -b 16 " + src.string() + " synth 3 whitenoise vol 0.5");
    std::vector<Writer> cases = writers();
    // preview writes into the engine's own temporary folder.
    cases.push_back(
        {"preview",
         [](const fs::path& s, const fs::path&) {
             return Json{{"path", s.string()}, {"report", kReport}, {"start_frame", 0}, {"frames", 2 * kRate}};
         },
         [](const fs::path& out) {
             return std::map<std::string, std::string>{{"TMPDIR", out.string()}};
         },
         {"notes.txt"},
         same_frames});
    for (const Writer& w : cases) {
        const fs::path disk = tmp / ("disk-" + w.name);
        SmallDisk small(disk, 4 << 20);
        if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        place_existing(w, disk);
        small.fill_leaving(96 * 1024);
        const auto before = snapshot(disk);
        auto env = w.env(disk);
        if (!env.count("TMPDIR")) env["TMPDIR"] = tmp.path().string();

        LiveEngine engine(env);
        const auto answer = engine.ask(request("d", w.name, w.args(src, disk)));
        ASSERT_TRUE(answer) << w.name << " ended the engine";
        EXPECT_EQ((*answer)["event"], "error") << w.name;
        EXPECT_EQ(answer->value("code", ""), "WRITE_FAILED") << w.name << ": " << answer->dump();
        EXPECT_NE(answer->value("message", "").find("No space left on device"), std::string::npos)
            << w.name << ": " << answer->value("message", "");
        EXPECT_TRUE(engine.ask(R"({"id":"p","cmd":"ping"})")) << w.name;

        // Nothing changed, nothing added: not even a hidden staged file. (preview's own private
        // folder may stay until the engine ends, empty.)
        auto after = snapshot(disk);
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind("velmora_preview_", 0) == 0 && fs::is_empty(disk / it->first) ? after.erase(it) : ++it;
        EXPECT_EQ(after.size(), before.size()) << w.name;
        for (const auto& [name, bytes] : before) {
            ASSERT_TRUE(after.count(name)) << w.name << " lost " << name;
            EXPECT_TRUE(after.at(name) == bytes) << w.name << " changed " << name;
        }
    }
}
