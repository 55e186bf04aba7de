// Serving the embedded page: lookup rules, the fallback log line, decoding, media types.
// The streams are made by the brotli command-line tool, an encoder independent of ours.
#include "shell/assets.hpp"

#include "desktop/support/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using corvane_shell::AssetEntry;
using corvane_shell::AssetTable;

// Each test adds plain files, which are compressed and kept in memory, and then serves requests
// from a table built over them. The strings are held through unique_ptr, so their addresses stay
// the same while the vectors grow.
class AssetLookup : public testing::Test {
protected:
    void add(const std::string& key, const std::string& content) {
        // The file name comes from the number of assets stored so far, so it is unique and
        // independent of the key, which may hold slashes or spaces.
        fs::path raw = dir_.path() / ("f" + std::to_string(stored_.size()));
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the compressor reads it.
        std::ofstream(raw, std::ios::binary) << content;
        std::string cmd = "brotli -c -q 11 '" + raw.string() + "' > '" + raw.string() + ".br'";
        // A failed assertion leaves only this helper; the calling test goes on without the asset.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(raw.string() + ".br", std::ios::binary);
        stored_.push_back(
            std::make_unique<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        keys_.push_back(std::make_unique<std::string>(key));
        // This is the size before compression, which decoding has to match.
        sizes_.push_back(content.size());
    }
    AssetTable table() {
        // The entries are rebuilt on each call. A table or entry pointer from an earlier call must
        // not be used after a later one, and serve makes such a call too.
        entries_.clear();
        for (std::size_t i = 0; i < stored_.size(); ++i)
            entries_.push_back(
                {*keys_[i], reinterpret_cast<const unsigned char*>(stored_[i]->data()), stored_[i]->size(), sizes_[i]});
        // Sorting by key here lets a test add its files in any order.
        std::sort(entries_.begin(), entries_.end(),
                  [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
        return AssetTable{entries_.data(), entries_.size()};
    }
    std::optional<corvane_shell::ServedAsset> serve(const std::string& path) {
        // The log is cleared first, so it holds just the lines of the latest request.
        logged_.clear();
        auto t = table();
        return corvane_shell::serve_asset(t, path, [this](const std::string& l) { logged_.push_back(l); });
    }

    corvane_test::TempDir dir_;
    std::vector<std::unique_ptr<std::string>> stored_, keys_;
    std::vector<std::size_t> sizes_;
    std::vector<AssetEntry> entries_;
    std::vector<std::string> logged_;
};

TEST_F(AssetLookup, ResolvesPathsAndFallsBackToTheEntryPage) {
    add("/index.html", "<title>entry</title>");
    add("/about.html", "about page");
    add("/docs/index.html", "docs index");
    add("/a b.js", "spaced");
    add("/_app/version.json", R"({"version":"1790771796132"})");
    add("/empty.txt", "");

    struct Case {
        const char* request;
        const char* key;  // table key served
        const char* mime;
        bool fallback;  // the miss was logged
    };
    // A path may match as it stands, with ".html" added, or as a folder with an "index.html". An
    // empty file is a hit and not a miss. "%zz" is no valid escape, finds no asset and gets the
    // entry page.
    const Case cases[] = {
        {"/", "/index.html", "text/html", false},
        {"", "/index.html", "text/html", false},
        {"/index.html", "/index.html", "text/html", false},
        {"/about", "/about.html", "text/html", false},
        {"/docs", "/docs/index.html", "text/html", false},
        {"/docs/", "/docs/index.html", "text/html", false},
        {"/a%20b.js", "/a b.js", "text/javascript", false},
        {"/_app/version.json", "/_app/version.json", "application/json", false},
        {"/empty.txt", "/empty.txt", "text/plain", false},
        {"/_app/immutable/nodes/2.old.js", "/index.html", "text/html", true},
        {"/%zz", "/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve(c.request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->mime, c.mime);
        // A fallback logs exactly one line, and a direct hit logs none.
        EXPECT_EQ(logged_.size(), c.fallback ? 1u : 0u);
    }
    auto stamp = serve("/_app/version.json");
    EXPECT_EQ(std::string(stamp->bytes.begin(), stamp->bytes.end()), R"({"version":"1790771796132"})");

    serve("/_app/immutable/nodes/2.old.js");
    // The log names the asset without its leading slash.
    EXPECT_EQ(logged_,
              std::vector<std::string>{"Asset `_app/immutable/nodes/2.old.js` not found; fallback to index.html"});
    // Control characters in the decoded path cannot forge log lines.
    serve("/x%0A2025-01-01%20forged%1b[1m");
    // The escapes are decoded before logging: "%20" appears as a space, while the line feed from
    // "%0A" and the escape byte from "%1b" are written out as hex text.
    EXPECT_EQ(logged_,
              std::vector<std::string>{"Asset `x\\x0a2025-01-01 forged\\x1b[1m` not found; fallback to index.html"});
}

TEST_F(AssetLookup, DecodesStreamsLargerThanTheirFiles) {
    // The fixed seed gives the same bytes on each run, so the size comparison below cannot vary.
    std::mt19937 rng(17);
    std::string noise(14820, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng() & 0xff);
    add("/index.html", "x");
    add("/fonts/mono.woff2", noise);
    // The table is kept in a variable and the entry is used up before serve rebuilds the entries
    // at the end of the test.
    auto t = table();
    const AssetEntry* e = t.find("/fonts/mono.woff2");
    ASSERT_TRUE(e);
    EXPECT_GT(e->stored_size, e->size);  // incompressible: the stream is larger
    auto bytes = corvane_shell::decode_asset(*e);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), noise);
    EXPECT_EQ(serve("/fonts/mono.woff2")->mime, "font/woff2");
}

TEST_F(AssetLookup, FailsWithoutEntryPageOrOnADamagedStream) {
    // There is no entry page here, so a miss has nothing to fall back on and yields no asset. A
    // direct hit does not need one.
    add("/other.html", "other");
    EXPECT_FALSE(serve("/missing"));
    EXPECT_TRUE(serve("/other"));
    // A stream cut short does not decode, and neither does one whose size disagrees.
    AssetEntry cut = *table().find("/other.html");
    // The entry is a copy, so shortening it leaves the stored stream and the table as they were.
    cut.stored_size -= 1;
    EXPECT_FALSE(corvane_shell::decode_asset(cut));
    AssetEntry wrong = *table().find("/other.html");
    // The stream still decodes to the 5 bytes of "other", but the entry now claims 6.
    wrong.size += 1;
    EXPECT_FALSE(corvane_shell::decode_asset(wrong));
}

TEST(AssetText, PercentDecodingAndEscaping) {
    EXPECT_EQ(corvane_shell::percent_decode("a%20b%2Fc"), "a b/c");
    // A percent sign without two hex digits after it is kept as plain text, as is the "%4" below.
    EXPECT_EQ(corvane_shell::percent_decode("100%"), "100%");
    EXPECT_EQ(corvane_shell::percent_decode("%4"), "%4");
    EXPECT_EQ(corvane_shell::percent_decode("%e2%82%ac"), "\xe2\x82\xac");
    // The length of 6 is given because the text holds a zero byte, at which a plain C string would
    // end.
    EXPECT_EQ(corvane_shell::escape_controls(std::string("a\tb\x7f\0c", 6)), "a\\x09b\\x7f\\x00c");
    EXPECT_EQ(corvane_shell::escape_controls("caf\xc3\xa9"), "caf\xc3\xa9");  // UTF-8 stays as it is
}

}  // namespace
