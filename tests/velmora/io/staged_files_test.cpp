// Staged siblings: their names, and the sweep of those that killed engines left behind.
#include "velmora/io/staged_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// The id of a process that has ended (a child, reaped).
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

void touch(const fs::path& p, std::time_t mtime = 0) {
    std::ofstream(p) << "partial";
    if (mtime != 0) {
        const utimbuf t{mtime, mtime};
        ::utime(p.c_str(), &t);
    }
}

}  // namespace

TEST(StagedFiles, SiblingNamesAreHiddenRecognisableAndWithinTheNameLimit) {
    const std::string e_acute = "\xc3\xa9";
    std::string long_utf8;
    while (long_utf8.size() < 240) long_utf8 += e_acute;
    struct Case {
        std::string name;
        std::string extension;
    };
    const Case cases[] = {
        {"song.wav", ".wav"},
        {"a", ".velmora-4242-0123456789abcdef"},  // no extension: the tag is the last dot part
        {std::string(240, 'x') + ".flac", ".flac"},
        {std::string(251, 'y') + ".wav", ".wav"},
        {long_utf8 + ".mp3", ".mp3"},
        {"x." + std::string(250, 'z'), ".velmora-4242-0123456789abcdef"},  // an extension too long to keep
        {".hidden.wav", ".wav"},
    };
    for (const auto& c : cases) {
        const fs::path dest = fs::path("/music/out") / c.name;
        const fs::path staged = staged::sibling_name(dest, 4242, "0123456789abcdef");
        const std::string name = staged.filename().string();
        EXPECT_EQ(staged.parent_path(), dest.parent_path()) << c.name;
        EXPECT_LE(name.size(), staged::MAX_NAME_BYTES) << c.name;
        EXPECT_EQ(name.front(), '.') << c.name;
        EXPECT_TRUE(valid_utf8(name)) << c.name;
        EXPECT_EQ(fs::path(name).extension().string(), c.extension) << c.name;
        EXPECT_EQ(staged::staged_owner(name), std::optional<pid_t>(4242)) << name;
    }
    // A staged sibling of a staged sibling is still one, of its own engine.
    const fs::path twice =
        staged::sibling_name(staged::sibling_name("/m/song.wav", 7, "0123456789abcdef"), 8, "fedcba9876543210");
    EXPECT_EQ(staged::staged_owner(twice.filename().string()), std::optional<pid_t>(8));

    for (const char* other : {"song.wav", ".song.wav", ".velmora-12-0123456789abcdef.wav",
                              "x.velmora-1-0123456789abcdef", ".x.velmora-1-0123456789abcdeg",
                              ".x.velmora--0123456789abcdef", ".x.velmora-1-0123", ".x.velmora-1-0123456789abcdefwav"})
        EXPECT_EQ(staged::staged_owner(other), std::nullopt) << other;
}

TEST(StagedFiles, SweepRemovesWhatGoneOrOldEnginesLeft) {
    testsupport::TempDir dir;
    const pid_t gone = ended_process();
    const pid_t alive = ::getppid();  // the test runner's parent outlives the test
    const std::time_t two_days_ago = std::time(nullptr) - 2 * 24 * 3600;
    const auto name = [](pid_t pid, const char* tail) {
        return staged::sibling_name("x/" + std::string(tail), pid, "00000000000000ff").filename().string();
    };
    struct Case {
        std::string name;
        std::time_t mtime;
        bool removed;
    };
    const Case cases[] = {
        {name(gone, "a.wav"), 0, true},
        {name(alive, "b.wav"), 0, false},
        {name(alive, "c.wav"), two_days_ago, true},
        {name(::getpid(), "d.wav"), two_days_ago, false},  // this process's own, in flight
        {"song.wav", two_days_ago, false},
        {".song.wav", two_days_ago, false},
    };
    for (const auto& c : cases) touch(dir / c.name, c.mtime);
    // A folder or a link named like a staged file is never touched.
    fs::create_directory(dir / name(gone, "folder.wav"));
    fs::create_symlink(dir / "song.wav", dir / name(gone, "link.wav"));

    EXPECT_EQ(staged::sweep_stale_staged(dir.path()), 2);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / name(gone, "folder.wav")));
    EXPECT_TRUE(fs::is_symlink(dir / name(gone, "link.wav")));
}

TEST(StagedFiles, PublishReplacesTheDestinationWhole) {
    testsupport::TempDir dir;
    const fs::path dest = dir / "out.wav";
    std::ofstream(dest) << "old";
    const fs::path staged_path = staged::create_sibling(dest);
    EXPECT_EQ(staged_path.parent_path(), dir.path());
    std::ofstream(staged_path) << "new contents";
    staged::publish(staged_path, dest);
    EXPECT_FALSE(fs::exists(staged_path));
    std::ifstream in(dest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new contents");
}
