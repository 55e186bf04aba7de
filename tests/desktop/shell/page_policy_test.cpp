// The page's Content-Security-Policy and the player-frame rule. Hashes were computed apart from
// this code (Python's hashlib, base64 of the SHA-256 digest).
#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvane_shell;

TEST(PagePolicy, InlineScriptsAreAllowedByTheirHashesOnly) {
    // Each expected value is the list of quoted CSP sources in document order, separated by one
    // space. A hash covers the exact text between the tags, so the line breaks and indentation in
    // the two-script case count.
    const struct {
        const char* name;
        std::string html;
        std::string hashes;
    } cases[] = {
        {"no scripts", "<p>x</p>", ""},
        {"a script from a file is no inline script", "<script type=\"module\" src=\"/app.js\"></script>", ""},
        {"an empty inline script", "<script></script>", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"tags in any case, attributes kept apart from the text",
         "<SCRIPT type=\"module\">var a = 1;</Script><script src=\"/x.js\"></script><script>\n  "
         "kit.start();\n</script>",
         "'sha256-+dZ6udsWxNVoGfScAq7t5IIF5UJb4F6RhjbN6oe1p4w=' 'sha256-UVJTeXkkEFf1q/WShtj5K0MslFDv+Iuv4gCKlaVDM2s='"},
        {"an unclosed script counts for nothing", "<script>var a = 1;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inline_script_hashes(c.html), c.hashes);
    }
}

TEST(PagePolicy, EveryResponseIsStrictAboutScriptsAndFrames) {
    const std::string page = content_security_policy("text/html", "<script>var a = 1;</script>");
    // The closing semicolon matters: it shows that the page's own origin and this one hash are the
    // whole list. The hash is the one expected above for the same script text.
    EXPECT_NE(page.find("script-src 'self' 'sha256-+dZ6udsWxNVoGfScAq7t5IIF5UJb4F6RhjbN6oe1p4w=';"), std::string::npos)
        << page;
    // The frame-src entry includes its semicolon, so no second frame source can follow. The
    // entries without one check only how the directive starts.
    for (const char* directive : {"default-src 'self'", "frame-src https://w.soundcloud.com;", "object-src 'none'",
                                  "base-uri 'self'", "form-action 'none'", "connect-src 'self'"})
        EXPECT_NE(page.find(directive), std::string::npos) << directive;
    // Only a page's own inline scripts count: a script file's text is not hashed.
    EXPECT_NE(content_security_policy("text/javascript", "<script>var a = 1;</script>").find("script-src 'self';"),
              std::string::npos);
    EXPECT_EQ(page.find("unsafe-eval"), std::string::npos);
    // This looks at the script directive alone and says nothing about inline styles.
    EXPECT_EQ(page.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(PagePolicy, OnlyThePlayerIsAFrameFromOutside) {
    // The scheme and the whole host have to match, and the path must be "/player" itself or go on
    // with a slash. That is why "/playerx", a longer host name and the player address inside
    // another site's query are all turned down.
    const std::pair<const char*, bool> cases[] = {
        {"https://w.soundcloud.com/player/?url=https%3A%2F%2Fsoundcloud.com%2Fa%2Fb&auto_play=false", true},
        {"https://w.soundcloud.com/player/", true},
        {"https://w.soundcloud.com/player", true},
        {"https://w.soundcloud.com/", false},
        {"https://w.soundcloud.com/playerx", false},
        {"https://w.soundcloud.com.evil.example/player/", false},
        {"http://w.soundcloud.com/player/", false},
        {"https://soundcloud.com/player/", false},
        {"https://evil.example/?https://w.soundcloud.com/player/", false},
    };
    // The address is printed on failure, since the loop has no other trace of the case.
    for (const auto& [uri, framed] : cases) EXPECT_EQ(is_player_frame_uri(uri), framed) << uri;
}

}  // namespace
