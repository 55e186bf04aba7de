// File and folder commands: byte ranges, deletion, the notices file and the artifact clean-up.
#include "commands/files.hpp"

#include "desktop/support/failure_of.hpp"
#include "desktop/support/harness.hpp"
#include "shell/command_error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace cmd = corvane_lib::commands;
using Bytes = std::vector<std::uint8_t>;

using corvane_test::failure_of;

TEST(ReadBytes, RangesAndRefusals) {
    corvane_test::TempDir dir;
    auto path = (dir.path() / "ten.bin").string();
    std::ofstream(path, std::ios::binary) << "0123456789";
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t offset, len;
        std::variant<std::string, const char*> expected;  // the bytes, or the failure text
    };
    const std::string missing = "relative/missing.bin";
    const Case cases[] = {
        {"middle", path, 2, 3, std::string("234")},
        {"to the end", path, 7, 3, std::string("789")},
        {"len 0 at the end", path, 10, 0, std::string()},
        {"len 0 far beyond the end", path, 1000, 0, std::string()},
        {"overrun", path, 8, 3, "read_bytes read: failed to fill whole buffer"},
        {"offset beyond the end", path, 11, 1, "read_bytes read: failed to fill whole buffer"},
        {"a huge len is refused, the process lives", path, 0, ~0ull,
         "read_bytes: len 18446744073709551615 is above the limit of 16777216 bytes"},
        {"len within the limit, beyond the file", path, 0, cmd::kReadBytesLimit,
         "read_bytes read: failed to fill whole buffer"},
        {"offset 2^63", path, 1ull << 63, 1, "read_bytes seek: Invalid argument (os error 22)"},
        {"offset 2^64 - 1 with len 0", path, ~0ull, 0, "read_bytes seek: Invalid argument (os error 22)"},
        {"missing file, path as written", missing, 0, 1,
         "read_bytes: relative/missing.bin: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto* bytes = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(cmd::read_bytes(c.path, c.offset, c.len), Bytes(bytes->begin(), bytes->end()));
        } else {
            EXPECT_EQ(failure_of([&] { cmd::read_bytes(c.path, c.offset, c.len); }), std::get<const char*>(c.expected));
        }
    }
    // A file that reports size 0 (procfs) is read to its end, checked against a plain read.
    std::ifstream proc("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(proc)), std::istreambuf_iterator<char>());
    ASSERT_GT(cmdline.size(), 4u);
    ASSERT_EQ(std::filesystem::file_size("/proc/self/cmdline"), 0u);
    EXPECT_EQ(cmd::read_bytes("/proc/self/cmdline", 0, cmdline.size()), Bytes(cmdline.begin(), cmdline.end()));
    EXPECT_EQ(cmd::read_bytes("/proc/self/cmdline", 2, 3), Bytes(cmdline.begin() + 2, cmdline.begin() + 5));
    EXPECT_EQ(failure_of([&] { cmd::read_bytes("/proc/self/cmdline", 0, cmdline.size() + 1); }),
              "read_bytes read: failed to fill whole buffer");

    // A pipe is refused before it is read, with a writer or without one (a read would wait).
    std::filesystem::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused = "read_bytes: " + fifo.string() + ": '" + fifo.string() + "' is not a regular file";
    EXPECT_EQ(failure_of([&] { cmd::read_bytes(fifo.string(), 0, 1); }), refused);
    int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(failure_of([&] { cmd::read_bytes(fifo.string(), 0, 1); }), refused);
    ::close(writer);
}

TEST(FileCommands, ExistsAndDelete) {
    corvane_test::TempDir dir;
    auto file = dir.path() / "f";
    std::ofstream(file) << "x";
    std::filesystem::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
    EXPECT_TRUE(cmd::path_exists(file.string()));
    EXPECT_TRUE(cmd::path_exists(dir.path().string()));
    EXPECT_FALSE(cmd::path_exists((dir.path() / "dangling").string()));
    EXPECT_FALSE(cmd::path_exists((dir.path() / "nothing").string()));

    EXPECT_EQ(failure_of([&] { cmd::delete_file(dir.path().string()); }),
              "Failed to delete " + dir.path().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(failure_of([&] { cmd::delete_file((dir.path() / "nothing").string()); }),
              "Failed to delete " + (dir.path() / "nothing").string() + ": No such file or directory (os error 2)");
    cmd::delete_file(file.string());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(FileCommands, NoticesFromTheFirstReadablePlace) {
    corvane_test::TempDir res, fallback;
    const char* kUnavailable = "Third-party notices unavailable in this build.";
    auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    };
    EXPECT_EQ(cmd::read_notices(&res.path(), fallback.path()), kUnavailable);
    write(fallback.path() / "THIRD-PARTY-NOTICES.txt", "fallback");
    EXPECT_EQ(cmd::read_notices(&res.path(), fallback.path()), "fallback");
    write(res.path() / "THIRD-PARTY-NOTICES.txt", "beside");
    EXPECT_EQ(cmd::read_notices(&res.path(), fallback.path()), "beside");
    write(res.path() / "resources" / "THIRD-PARTY-NOTICES.txt", "in resources");
    EXPECT_EQ(cmd::read_notices(&res.path(), fallback.path()), "in resources");
    EXPECT_EQ(cmd::read_notices(nullptr, fallback.path()), "fallback") << "an unresolvable folder skips two places";
    write(res.path() / "resources" / "THIRD-PARTY-NOTICES.txt", "bad \xFF utf-8");
    EXPECT_EQ(cmd::read_notices(&res.path(), fallback.path()), "beside") << "invalid UTF-8 counts as not found";
}

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// A sparse file of `size` bytes whose last write is `age` seconds before a fixed instant.
void sparse(const std::filesystem::path& p, std::uint64_t size, int age) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    timespec times[2];
    times[0].tv_sec = 1700000000 - age;  // a fixed instant: equal ages give equal times
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

TEST(PruneArtifacts, DeletesOldestListedUntilWithinBudget) {
    corvane_test::TempDir dir;
    auto art = dir.path() / "artifacts";
    std::filesystem::create_directory(art);
    sparse(art / "two", 2 * GiB, 300);
    sparse(art / "three", 3 * GiB, 200);
    sparse(art / "four", 4 * GiB, 100);
    sparse(art / "unlisted", 1, 0);
    std::filesystem::create_directory(art / "sub");
    sparse(art / "sub" / "inner", 10, 0);
    std::vector<std::string> keep = {(art / "two").string(), (art / "three").string(), (art / "four").string(),
                                     (art / "four").string(), (art / "sub").string()};
    auto r = cmd::prune_artifacts_in(art, keep, 5 * GiB);
    EXPECT_EQ(r.deleted, 2u);
    EXPECT_EQ(r.freed_bytes, 5 * GiB);
    EXPECT_EQ(r.to_json(), (corvane_test::Json{{"deleted", 2}, {"freed_bytes", 5 * GiB}}));
    EXPECT_FALSE(std::filesystem::exists(art / "two"));
    EXPECT_FALSE(std::filesystem::exists(art / "three"));
    EXPECT_FALSE(std::filesystem::exists(art / "unlisted"));
    EXPECT_TRUE(std::filesystem::exists(art / "four"));
    EXPECT_TRUE(std::filesystem::exists(art / "sub" / "inner")) << "a sub-folder is never entered";
}

TEST(PruneArtifacts, EdgesOfTheBudgetAndTheKeepSet) {
    corvane_test::TempDir dir;
    auto art = dir.path() / "artifacts";
    // No folder yet: nothing to do and nothing created.
    auto none = cmd::prune_artifacts_in(art, {}, 0);
    EXPECT_EQ(none.deleted + none.freed_bytes, 0u);
    EXPECT_FALSE(std::filesystem::exists(art));

    std::filesystem::create_directory(art);
    sparse(art / "a", 3, 20);
    sparse(art / "b", 4, 10);
    sparse(art / "c", 5, 0);
    // Total equal to the budget: nothing listed goes; a listed path in other spelling is unlisted.
    auto r = cmd::prune_artifacts_in(art, {(art / "a").string(), (art / "b").string(), (art / "." / "c").string()}, 7);
    EXPECT_EQ(r.deleted, 0u);
    EXPECT_TRUE(std::filesystem::exists(art / "a"));
    EXPECT_TRUE(std::filesystem::exists(art / "b"));
    EXPECT_FALSE(std::filesystem::exists(art / "c"));
    // An empty keep list empties the folder, uncounted.
    r = cmd::prune_artifacts_in(art, {}, 0);
    EXPECT_EQ(r.deleted, 0u);
    EXPECT_EQ(r.freed_bytes, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(art));
}

TEST(PruneArtifacts, EqualTimesGoInListingOrder) {
    corvane_test::TempDir dir;
    auto art = dir.path() / "artifacts";
    std::filesystem::create_directory(art);
    for (const char* name : {"p", "q", "r", "s"}) sparse(art / name, 10, 50);
    std::vector<std::string> listed;  // the folder's own order
    for (const auto& e : std::filesystem::directory_iterator(art)) listed.push_back(e.path().string());
    auto r = cmd::prune_artifacts_in(art, listed, 25);
    EXPECT_EQ(r.deleted, 2u);
    EXPECT_EQ(r.freed_bytes, 20u);
    EXPECT_FALSE(std::filesystem::exists(listed[0]));
    EXPECT_FALSE(std::filesystem::exists(listed[1]));
    EXPECT_TRUE(std::filesystem::exists(listed[2]));
    EXPECT_TRUE(std::filesystem::exists(listed[3]));
}

}  // namespace
