// The application log: line format, the tail reader's window rules, concurrent writers, and
// silence on every failure.
#include "logging/log.hpp"

#include "desktop/support/harness.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using corvane_lib::logging::append_line;
using corvane_lib::logging::read_tail;

// The temporary stream closes at the end of the statement, so the bytes can be read back by the
// next one. Existing content is replaced.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A missing file reads as an empty string, so callers see a failed comparison, not an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LogLine, TimeIsLocalWithTruncatedMilliseconds) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old_tz only tells
    // whether the variable was set at all.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 42,700,000 ns is 42.7 ms, which is cut to 42 and padded to three digits.
    EXPECT_EQ(corvane_lib::logging::format_log_time({1741356309, 42700000}), "2025-03-07 14:05:09.042");
    // 999.9 ms stays at .999; rounding up would give 1000 and need a carry into the seconds.
    EXPECT_EQ(corvane_lib::logging::format_log_time({1741356309, 999900000}), "2025-03-07 14:05:09.999");
    EXPECT_EQ(corvane_lib::logging::format_log_time({0, 0}), "1970-01-01 00:00:00.000");
    // POSIX counts hours west of UTC as positive, so EST5 turns 14:05 into 09:05. It names no
    // daylight rule, so the date makes no difference.
    setenv("TZ", "EST5", 1);  // a fixed offset: five hours behind
    tzset();
    EXPECT_EQ(corvane_lib::logging::format_log_time({1741356309, 0}), "2025-03-07 09:05:09.000");
    // The time zone belongs to the whole process, so later tests would inherit it. A variable that
    // was unset must be unset again, not left empty.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(LogLine, AppendWritesTimeBlankMessageLineFeed) {
    corvane_test::TempDir dir;
    // Neither "a" nor "logs" exists yet, so the first append has to create both levels.
    fs::path logs = dir.path() / "a" / "logs";
    append_line(&logs, "[shell] first");
    append_line(&logs, "[shell] two\nlines");
    std::string text = read_file(logs / "corvane.log");
    // The match must cover the whole file. A line feed inside a message is written as it is, so
    // "lines" stands on a line of its own without a time.
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[shell\] first\n)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[shell\] two\nlines\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogLine, FailuresAreSilent) {
    corvane_test::TempDir dir;
    append_line(nullptr, "no folder");  // unresolvable folder
    // A plain file where a folder is needed makes the creation fail for any user, which removed
    // permissions would not do for root.
    write_file(dir.path() / "file", "x");
    fs::path under_file = dir.path() / "file" / "logs";
    EXPECT_NO_THROW(append_line(&under_file, "cannot create"));
    EXPECT_FALSE(fs::exists(under_file));
    // A log folder removed while running comes back with the next line.
    fs::path logs = dir.path() / "logs";
    append_line(&logs, "one");
    // The folder goes along with the file, so the next append has to create both. Writing through
    // a handle kept from the first append would leave nothing here to read.
    fs::remove_all(logs);
    append_line(&logs, "two");
    EXPECT_NE(read_file(logs / "corvane.log").find(" two\n"), std::string::npos);
}

TEST(LogLine, ConcurrentWritersNeverMixLines) {
    corvane_test::TempDir dir;
    fs::path logs = dir.path() / "logs";
    // A line takes at most 220 bytes, so the 8,000 lines come to about 1.76 MB. This must stay
    // below kRotateBytes, or early lines would move to corvane.log.1 and the count would fall
    // short.
    constexpr int kThreads = 8, kLines = 1000;
    const std::string payload(180, 'x');  // long lines make a torn write visible
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                append_line(&logs, "[test] t" + std::to_string(t) + " n" + std::to_string(i) + " " + payload);
        });
    for (auto& th : threads) th.join();

    std::istringstream in(read_file(logs / "corvane.log"));
    // The single digit after t covers threads 0 to 9 and needs widening for more. The exact run of
    // 180 makes a shortened or interleaved line fail.
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[test\] t(\d) n(\d+) x{180})");
    std::set<std::pair<int, int>> seen;
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // The insertion reports false for a pair already seen, so a line written twice is caught
        // here.
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << l;
    }
    // The right count together with as many distinct pairs shows that no line was lost or doubled.
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// One log content, the window asked for in bytes, and the text the reader must return for them.
struct TailCase {
    const char* name;
    std::string file;
    std::uint64_t max_bytes;
    std::string expected;
};

TEST(LogTail, WindowRules) {
    // When the file is longer than the window, the cases fit one rule: take the window plus the
    // byte before it, then drop everything through the first line feed, if there is one. For
    // "hello\nworld\n" and 8, the last 9 bytes are "lo\nworld\n", which leaves "world\n". For
    // "\nabc\n" and 4, the extra byte is itself the line feed, so the whole line survives.
    const TailCase cases[] = {
        {"shorter than the window: whole, first line included", "first\nsecond\n", 100, "first\nsecond\n"},
        {"exactly the window: whole", "ab\ncd\n", 6, "ab\ncd\n"},
        {"line ends right before the window: kept whole", "\nabc\n", 4, "abc\n"},
        {"partial head line dropped", "hello\nworld\n", 8, "world\n"},
        {"zero bytes, final line feed: empty", "abc\n", 0, ""},
        {"zero bytes, no final line feed: last byte", "abc", 0, "c"},
        {"no line feed in the window: window plus one byte", "abcdefghij", 4, "fghij"},
        {"invalid UTF-8 becomes U+FFFD", "ok\xff\n", 100, "ok\xEF\xBF\xBD\n"},
        {"window starts inside a character", "\xC3\xA9tt", 2, "\xEF\xBF\xBDtt"},
        {"empty file", "", 10, ""},
    };
    corvane_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path() / "corvane.log", c.file);
        EXPECT_EQ(read_tail(&dir.path(), c.max_bytes), c.expected);
    }
}

TEST(LogTail, UnavailableWithoutFolderOrFile) {
    corvane_test::TempDir dir;
    // A null folder and a missing file give the same text, so a caller cannot tell them apart.
    EXPECT_EQ(read_tail(nullptr, 10), "(log unavailable)");
    EXPECT_EQ(read_tail(&dir.path(), 10), "(log unavailable)");
    EXPECT_FALSE(fs::exists(dir.path() / "corvane.log"));  // the tail never creates it
}

TEST(LogTail, LossyDecodingReplacesMaximalSubparts) {
    using corvane_lib::platform::utf8_lossy;
    const std::string r = "\xEF\xBF\xBD";
    // A cut-off but valid beginning such as E2 82 is replaced as one unit. C0 can begin no
    // character, and A0 cannot follow ED nor 90 follow F4, so in those cases each byte is replaced
    // separately.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte character
        {"a\x80z", "a" + r + "z"},                 // stray continuation byte
        {"\xE2\x82", r},                           // truncated sequence: one replacement
        {"\xE2\x82z", r + "z"},
        {"\xC0\xAF", r + r},                  // overlong form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(LogTail, HarnessReadsTheStartLineAndDefaultsTo16384) {
    corvane_test::TempDir data;
    fs::path logs = data.path() / "com.corvane.studio" / "logs";
    // The log must exist before the harness starts, so that its start line is appended after the
    // old ones.
    fs::create_directories(logs);
    // 20,000 bytes of older lines: the default window drops the head.
    std::string old;
    for (int i = 0; old.size() < 20000; ++i) old += "[old] line " + std::to_string(i) + "\n";
    write_file(logs / "corvane.log", old);
    auto run = corvane_test::run_harness(
        {R"({"id":1,"cmd":"read_log_tail"})", R"({"id":2,"cmd":"read_log_tail","args":{"maxBytes":60}})"}, data.path());
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    std::string tail = run.answers[1]["value"].get<std::string>();
    // The old lines are at most 16 bytes long, so dropping the partial head line costs little and
    // the result stays just under the full window.
    EXPECT_LE(tail.size(), 16384u);
    EXPECT_GT(tail.size(), 16300u);
    EXPECT_EQ(tail.find("[old] line 0\n"), std::string::npos);
    EXPECT_NE(tail.find(" [shell] app start v1.3.10\n"), std::string::npos);
    // The engine supervisor writes on after the start line: 60 bytes hold whole last lines only.
    std::string last = run.answers[2]["value"].get<std::string>();
    EXPECT_LE(last.size(), 60u);
    // A last line longer than the window leaves only its closing line feed inside, and dropping
    // through that gives an empty answer.
    EXPECT_TRUE(last.empty() || last.back() == '\n') << last;
}

TEST(LogTail, FirstLineOfARunIsTheStartLine) {
    corvane_test::TempDir data;
    auto run = corvane_test::run_harness({R"({"id":1,"cmd":"player_play"})"}, data.path());
    ASSERT_EQ(run.status, 0);
    std::string text = read_file(data.path() / "com.corvane.studio" / "logs" / "corvane.log");
    // Before any line of the engine supervisor.
    std::regex start(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[shell\] app start v1\.3\.10\n)");
    // Without a line feed, npos + 1 wraps to 0 and the empty string fails the match.
    EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n') + 1), start)) << text;
}

}  // namespace

namespace {

// A huge count reads only the capped window from the end, never the whole file.
TEST(LogTail, AHugeCountReadsOnlyTheCappedWindow) {
    corvane_test::TempDir dir;
    const fs::path file = dir.path() / "corvane.log";
    {
        std::ofstream out(file, std::ios::binary);
        out << "first line\n";
    }
    // Growing the file fills it with zero bytes that take up hardly any disk space.
    fs::resize_file(file, 64ull * 1024 * 1024);  // a sparse 64 MiB log
    {
        // Append mode keeps the 64 MiB; a plain open would truncate them. The leading line feed
        // ends the run of zeros, so the reader drops them as a partial head line.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "\nlast line\n";
    }
    const fs::path dir_path = dir.path();
    // With UINT64_MAX, adding the one extra byte before applying the cap would wrap to 0.
    for (std::uint64_t asked : {std::uint64_t(2) * 1024 * 1024, UINT64_MAX}) {
        std::string tail = read_tail(&dir_path, asked);
        EXPECT_LE(tail.size(), corvane_lib::logging::kMaxTailBytes) << asked;
        EXPECT_EQ(tail, "last line\n") << asked;  // the window (all zero bytes but these) after its first line feed
        EXPECT_EQ(tail.find("first line"), std::string::npos) << asked;
    }
}

// The log is the user's alone, and a full log is set aside once, keeping one previous file.
TEST(LogLine, PrivateAndRotatedAtItsLimit) {
    corvane_test::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    append_line(&logs, "[shell] one");
    EXPECT_EQ(fs::status(logs / "corvane.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // An older, readable log becomes private at the next line.
    fs::permissions(logs / "corvane.log",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    append_line(&logs, "[shell] two");
    EXPECT_EQ(fs::status(logs / "corvane.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The size is checked before the new line is written, and the limit itself already rotates.
    // One byte less does not, so that append carries the file past the limit.
    const struct {
        const char* name;
        std::uint64_t size_before;
        bool rotates;
    } cases[] = {
        {"one byte under the limit", corvane_lib::logging::kRotateBytes - 1, false},
        {"at the limit", corvane_lib::logging::kRotateBytes, true},
        {"far past it", corvane_lib::logging::kRotateBytes * 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case set aside, so a corvane.log.1 found below comes from this
        // round. Removing a missing file is no error.
        fs::remove(logs / "corvane.log.1");
        write_file(logs / "corvane.log", "old\n");
        // Pads with zeros to the exact size, to hit the boundary to the byte.
        fs::resize_file(logs / "corvane.log", c.size_before);
        append_line(&logs, "[shell] next");
        const auto size = fs::file_size(logs / "corvane.log");
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(logs / "corvane.log.1"), c.size_before);
            EXPECT_TRUE(read_file(logs / "corvane.log").ends_with(" [shell] next\n"));
            // The new log holds just the one line: 23 bytes of time, a blank, 12 of message and a
            // line feed make 37.
            EXPECT_LT(size, 64u);
        } else {
            EXPECT_FALSE(fs::exists(logs / "corvane.log.1"));
            EXPECT_GT(size, c.size_before);
        }
    }
    // Rotation keeps one previous file only.
    write_file(logs / "corvane.log", std::string(corvane_lib::logging::kRotateBytes, 'z'));
    append_line(&logs, "[shell] again");
    EXPECT_EQ(read_file(logs / "corvane.log.1"), std::string(corvane_lib::logging::kRotateBytes, 'z'));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) names.insert(e.path().filename().string());
    // Also fails if rotation leaves a second old log or a temporary file in the folder.
    EXPECT_EQ(names, (std::set<std::string>{"corvane.log", "corvane.log.1"}));
}

}  // namespace
