// Files the user already has survive whatever happens to a command that writes beside them:
// a SIGKILL of the engine at a random moment, or a disk that fills up. And what a killed
// engine left half-written is swept away later.
#include "velmora/io/audio_fixtures.hpp"
#include "velmora/sidecar/live_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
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
// SIGKILLs per writing command in the kill test (six commands).
constexpr int kKillsPerWriter = 6;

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

// Staged files are hidden files; hidden folders (the manifest's) hold the user's files too.
bool hidden_file(const fs::path& path) { return path.filename().string().front() == '.' && !fs::is_directory(path); }

// Every file under `dir` by its path relative to `dir`.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
    return out;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (hidden_file(e.path())) out.push_back(fs::relative(e.path(), dir).string());
    return out;
}

// The console tool started on its own, for the commands that only it has.
class LiveTool {
public:
    LiveTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2}) ::dup2(devnull, fd);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~LiveTool() { kill(); }
    LiveTool(const LiveTool&) = delete;
    LiveTool& operator=(const LiveTool&) = delete;

    /// True when the tool ended with status 0 within `ms` milliseconds.
    bool finished_within_ms(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// One command that writes into `out`, with what it needs around it: an engine request, or
// (when `tool` is set) a run of the console tool.
struct Writer {
    std::string name;
    std::function<Json(const fs::path& src, const fs::path& out)> args;
    std::function<std::map<std::string, std::string>(const fs::path& out)> env;
    std::vector<std::string> existing;  // files in `out` before the command (one is its destination)
    std::function<bool(const fs::path& file, const fs::path& src)> complete;  // a finished output
    std::function<std::vector<std::string>(const fs::path& out)> tool = nullptr;
};

// Starts the writer's command on `out` and waits at most `ms` milliseconds for it to finish;
// returns the still-running process (to be killed) and whether it finished with success.
struct WriterRun {
    std::unique_ptr<LiveEngine> engine;
    std::unique_ptr<LiveTool> tool;
    bool finished = false;
    double seconds = 0.0;  // from the request (or the tool's start) to the end of the wait
    void kill() {
        if (engine) engine->kill();
        if (tool) tool->kill();
    }
};

WriterRun start(const Writer& w, const fs::path& src, const fs::path& out,
                const std::map<std::string, std::string>& env, int ms) {
    WriterRun run;
    std::chrono::steady_clock::time_point t0;
    if (w.tool) {
        t0 = std::chrono::steady_clock::now();
        run.tool = std::make_unique<LiveTool>(w.tool(out), env);
        run.finished = run.tool->finished_within_ms(ms);
    } else {
        run.engine = std::make_unique<LiveEngine>(env);  // the engine's start is not the command's
        t0 = std::chrono::steady_clock::now();
        run.engine->send(request("k", w.name, w.args(src, out)));
        const auto answer = run.engine->answer_within_ms(ms);
        run.finished = answer && (*answer)["event"] == "result";
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return run;
}

// A manifest the console tool wrote in full: it reads back with its one track.
bool whole_manifest(const fs::path& file, const fs::path&) {
    const Json m = Json::parse(read_bytes(file), nullptr, false);
    return !m.is_discarded() && m.contains("tracks") && m["tracks"].size() == 1;
}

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
        // The console tool's analysis of a folder writes the folder's manifest.
        {"manifest",
         nullptr,
         no_env,
         {"take.wav", ".velmora/manifest.json", "notes.txt"},
         whole_manifest,
         [](const fs::path& out) {
             return std::vector<std::string>{VELMORA_CLI_EXE, "analyze", out.string()};
         }},
    };
}

// Fills `out` with the files a user had before the command: audio of another tone under the
// destination's name (so a replaced file shows), and a text file.
void place_existing(const Writer& w, const fs::path& out) {
    for (const auto& name : w.existing) {
        const fs::path p = out / name;
        if (name == "notes.txt") {
            std::ofstream(p) << "the user's own notes\n";
        } else if (p.extension() == ".json") {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "{\n  \"tracks\": []\n}";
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

        // How long an undisturbed run takes here (the shorter of two), so the kills fall across
        // the whole of it.
        double seconds = 1e9;
        for (int round = 0; round < 2; ++round) {
            TempDir scratch;
            fs::copy(out, scratch.path(), fs::copy_options::recursive);
            auto scratch_env = w.env(scratch.path());
            scratch_env["TMPDIR"] = tmp.path().string();
            WriterRun run = start(w, src, scratch.path(), scratch_env, 120000);
            ASSERT_TRUE(run.finished) << w.name << " failed undisturbed";
            seconds = std::min(seconds, run.seconds);
        }

        int kills = 0;
        for (int attempt = 0; attempt < 10 * kKillsPerWriter && kills < kKillsPerWriter; ++attempt) {
            const double delay = std::uniform_real_distribution<double>(0.0, seconds)(rng);
            const int ms = static_cast<int>(delay * 1000.0);
            WriterRun run = start(w, src, out, env, ms);
            run.kill();
            if (!run.finished) ++kills;  // only a kill before the end counts

            // Every file is what it was, or (the rename came before the kill) a finished output.
            const auto after = snapshot(out);
            for (const auto& [name, bytes] : after) {
                if (hidden_file(out / name)) continue;  // staged: swept below
                const auto old = before.find(name);
                if (old != before.end() && old->second == bytes) continue;
                EXPECT_TRUE(w.complete(out / name, src))
                    << w.name << " killed after " << ms << " ms left a partial " << name;
            }
            for (const auto& [name, bytes] : before) EXPECT_TRUE(after.count(name)) << w.name << " lost " << name;
        }
        EXPECT_EQ(kills, kKillsPerWriter) << w.name;
        kills_in_all += kills;

        // The next run that writes there removes what the killed ones left.
        ASSERT_TRUE(start(w, src, out, env, 120000).finished) << w.name;
        EXPECT_EQ(hidden_entries(out), std::vector<std::string>{}) << w.name;
        EXPECT_EQ(read_bytes(out / "notes.txt"), before.at("notes.txt"));
    }
    EXPECT_EQ(kills_in_all, 6 * kKillsPerWriter);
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
        if (w.tool) continue;  // the engine's commands only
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
