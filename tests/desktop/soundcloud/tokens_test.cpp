// The token record's one writer and its reading rules, for command arguments (parsed JSON)
// and for the stored text.
#include "soundcloud/tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace corvane_lib::soundcloud;
using corvane_shell::Json;

// Runs a reader and returns the message of its std::invalid_argument, or "(no failure)" if it
// returns normally. Failures of the writer are CommandErrors and are caught in their own test.
std::string reading_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(TokenRecord, WritesCompactJsonInFieldOrder) {
    // The access token is a"é and the expiry is the largest 64-bit value. The quote must be
    // escaped, é must stay as its two UTF-8 bytes, and the number must keep all its digits, which
    // a detour through a double would lose.
    SoundcloudTokens t{"a\"\xC3\xA9", "", 18446744073709551615ull, std::nullopt};
    EXPECT_EQ(tokens_to_text(t),
              "{\"access_token\":\"a\\\"\xC3\xA9\",\"refresh_token\":\"\",\"expires_at\":18446744073709551615}");
    // Without a username the member is left out, not written as null; with one it comes last.
    t.username = "dj";
    EXPECT_EQ(tokens_to_text(t),
              "{\"access_token\":\"a\\\"\xC3\xA9\",\"refresh_token\":\"\",\"expires_at\":18446744073709551615,"
              "\"username\":\"dj\"}");
    EXPECT_EQ(tokens_from_text(tokens_to_text(t)), t);
    // Both writers must agree byte for byte, so the Json value has to keep the member order as
    // well.
    EXPECT_EQ(tokens_to_json(t).dump(), tokens_to_text(t));
}

TEST(TokenRecord, TextThatIsNotUtf8CannotBeWritten) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so the text cannot be put into JSON.
    SoundcloudTokens t{"\xff", "r", 1, std::nullopt};
    try {
        tokens_to_text(t);
        FAIL() << "written";
    } catch (const corvane_shell::CommandError& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("serialize failed: "));
    }
}

// An object may list its members in any order and carry unknown ones such as "x", and its username
// may be null or absent. An array goes by position: access token, refresh token, expiry, username,
// where null stands for no username.
TEST(TokenRecord, ReadsObjectsAndFourElementArrays) {
    struct Case {
        const char* json;
        SoundcloudTokens want;
    } cases[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_at":5})", {"a", "r", 5, std::nullopt}},
        {R"({"expires_at":0,"username":null,"refresh_token":"","access_token":""})", {"", "", 0, std::nullopt}},
        {R"({"access_token":"a","refresh_token":"r","expires_at":18446744073709551615,"username":"u","x":[1]})",
         {"a", "r", 18446744073709551615ull, "u"}},
        {R"(["a","r",7,null])", {"a", "r", 7, std::nullopt}},
        {R"(["a","r",7,"u"])", {"a", "r", 7, "u"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(tokens_from_json(Json::parse(c.json)), c.want);
        // The stored text may have JSON white space around the value.
        EXPECT_EQ(tokens_from_text(std::string(" \n") + c.json + "\t "), c.want);
    }
}

TEST(TokenRecord, RefusesWhatBreaksTheRules) {
    // Some rows show which rule wins. {"expires_at":1} lacks both tokens but names access_token,
    // and ["a",2] reports the wrong type of its second element before its length. 1e3 is refused
    // although it equals 1000, and 18446744073709551616, one above the largest value, is already a
    // floating-point number once parsed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"access_token":"a","refresh_token":"r"})", "missing field `expires_at`"},
        {R"({"expires_at":1})", "missing field `access_token`"},
        {R"({"access_token":"a","expires_at":1})", "missing field `refresh_token`"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":-1})",
         "expected an unsigned 64-bit integer for `expires_at`, found the integer `-1`"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":1.5})",
         "expected an unsigned 64-bit integer for `expires_at`, found the floating-point number `1.5`"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":1e3})",
         "expected an unsigned 64-bit integer for `expires_at`, found the floating-point number `1000.0`"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":18446744073709551616})",
         "expected an unsigned 64-bit integer for `expires_at`, found the floating-point number "
         "`1.8446744073709552e+19`"},
        {R"({"access_token":1,"refresh_token":"r","expires_at":1})",
         "expected a string for `access_token`, found the integer `1`"},
        {R"({"access_token":"a","refresh_token":null,"expires_at":1})",
         "expected a string for `refresh_token`, found null"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":1,"username":2})",
         "expected a string for `username`, found the integer `2`"},
        {R"(["a","r",1])", "invalid length 3, expected struct SoundcloudTokens with 4 elements"},
        {R"([])", "invalid length 0, expected struct SoundcloudTokens with 4 elements"},
        {R"(["a","r",1,null,5])", "invalid length 5, expected fewer elements in array"},
        {R"(["a",2])", "expected a string for `refresh_token`, found the integer `2`"},
        {R"("tokens")", "invalid type: the string \"tokens\", expected struct SoundcloudTokens"},
        {R"(null)", "invalid type: null, expected struct SoundcloudTokens"},
    };
    for (const auto& [json, text] : cases) {
        SCOPED_TRACE(json);
        // Both readers must give the same message for the same input.
        EXPECT_EQ(reading_failure([&] { tokens_from_json(Json::parse(json)); }), text);
        EXPECT_EQ(reading_failure([&] { tokens_from_text(json); }), text);
    }
}

TEST(TokenRecord, StoredTextHoldsExactlyOneValue) {
    // Tried on the text reader alone, since a parsed Json object holds each name once and can no
    // longer show the repetition.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1})",
         "duplicate field `access_token`"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":1,"expires_at":2})", "duplicate field `expires_at`"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(reading_failure([&] { tokens_from_text(text); }), message);
    // Repeated unknown keys, and repeated names inside nested values, are no concern.
    EXPECT_EQ(
        tokens_from_text(
            R"({"x":{"access_token":1,"access_token":2},"x":0,"access_token":"a","refresh_token":"r","expires_at":1})"),
        (SoundcloudTokens{"a", "r", 1, std::nullopt}));
    // The first two start with a valid array, so it is what follows it that must be refused.
    for (const char* text : {R"(["a","r",1,null] x)", R"(["a","r",1,null][])", "", "not json", "\xff"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT(reading_failure([&] { tokens_from_text(text); }), testing::HasSubstr("parse error"));
    }
}

}  // namespace
