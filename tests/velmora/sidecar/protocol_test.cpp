/*
 * Pins the sidecar's line protocol as exact text, in both directions. Request lines go through
 * `decode_command`, and either the decoded fields or the text of the `ProtocolError` are compared.
 * Events go the other way: what the encode functions return is compared byte for byte, including
 * the newline that ends each line. No engine or stream takes part and the tests share no state, so
 * they can run in any order.
 */
#include "velmora/sidecar/protocol.hpp"

#include "velmora/core/numfmt.hpp"
#include "velmora/sidecar/nesting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using velmora::Json;
using namespace velmora::sidecar;

TEST(Protocol, DecodesRequestsAndIgnoresExtraKeys) {
    // A request without `args` decodes to an empty object, not null, so code that reads arguments
    // need not tell the two apart.
    auto c = decode_command(R"({"id":"7","cmd":"ping","extra":[1,2]})");
    EXPECT_EQ(c.id, "7");
    EXPECT_EQ(c.cmd, "ping");
    EXPECT_TRUE(c.args.is_object());
    EXPECT_TRUE(c.args.empty());

    // An empty `id` is still a string and is accepted; the rule is about type, not content.
    auto e = decode_command(R"({"id":"","cmd":"x","args":{"k":1}})");
    EXPECT_EQ(e.id, "");
    EXPECT_EQ(e.args["k"], 1);
}

TEST(Protocol, MalformedLinesGiveTheirExactMessages) {
    struct Case {
        const char* line;
        const char* message;
    };
    // Absent `args` are fine but an explicit null is not, unlike the optional values inside
    // `args`, where a handler may take null as not given.
    const Case cases[] = {
        {"[1,2]", "command must be a JSON object"},
        {"\"text\"", "command must be a JSON object"},
        {R"({"cmd":"ping"})", "command is missing a string 'id'"},
        {R"({"id":1,"cmd":"ping"})", "command is missing a string 'id'"},
        {R"({"id":null,"cmd":"ping"})", "command is missing a string 'id'"},
        {R"({"id":"1"})", "command is missing a string 'cmd'"},
        {R"({"id":"1","cmd":5})", "command is missing a string 'cmd'"},
        {R"({"id":"1","cmd":"ping","args":null})", "'args' must be a JSON object when present"},
        {R"({"id":"1","cmd":"ping","args":[]})", "'args' must be a JSON object when present"},
    };
    for (const auto& c : cases) {
        try {
            decode_command(c.line);
            // Reached only when nothing was thrown. It records a failure without leaving the test,
            // so the remaining lines are still tried.
            ADD_FAILURE() << "accepted " << c.line;
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.line;
            EXPECT_STREQ(e.code(), "BAD_REQUEST");
        }
    }
    for (const char* bad : {"not json", "{", "{\"id\":\"1\",}", "NaN"}) {
        try {
            decode_command(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ProtocolError& e) {
            // The rest of the message describes the particular parse error, so only the start is
            // fixed. `rfind` with position 0 can match nowhere but at the start.
            EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
        }
    }
}

TEST(Protocol, EventLinesHaveFixedKeyOrderAndCompactForm) {
    EXPECT_EQ(encode_ready("1.3.10"), "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n");
    EXPECT_EQ(encode_heartbeat("a"), "{\"id\":\"a\",\"event\":\"heartbeat\"}\n");
    // A missing percent or detail leaves its key out; it is not written as null.
    EXPECT_EQ(encode_progress("a", "loading", std::nullopt, std::nullopt),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"loading\"}\n");
    EXPECT_EQ(encode_progress("a", "eq", 0.5, std::string("Bell")),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"eq\",\"percent\":0.5,\"detail\":\"Bell\"}\n");
    EXPECT_EQ(encode_progress("a", "s", 1, std::nullopt),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"s\",\"percent\":1.0}\n");
    // Percent is rounded to four decimals, 0.123456 to 0.1235, while a whole 1 above still prints
    // as "1.0".
    EXPECT_EQ(encode_progress("a", "s", 0.123456, std::nullopt),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"s\",\"percent\":0.1235}\n");
    EXPECT_EQ(encode_error("", "BAD_REQUEST", "x"),
              "{\"id\":\"\",\"event\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"x\"}\n");
    EXPECT_EQ(encode_result("1", Json{{"pong", true}}),
              "{\"id\":\"1\",\"event\":\"result\",\"data\":{\"pong\":true}}\n");
}

TEST(Protocol, NumbersTextsAndNonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    Json data;
    data["lufs"] = -inf;
    // JSON has no text for NaN or infinity, so they become null, and the nested array checks that
    // this reaches every depth and not just top-level values.
    data["nested"] = Json::array({Json::array({1.0, std::nan(""), inf}), -8.0});
    data["count"] = 3;
    data["peak"] = 0.1;
    data["name"] = "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5 / \"q\" \\ \n\t\x01";
    EXPECT_EQ(
        encode_result("r", data),
        "{\"id\":\"r\",\"event\":\"result\",\"data\":{\"lufs\":null,\"nested\":[[1.0,null,null],-8.0],"
        "\"count\":3,\"peak\":0.1,\"name\":\"caf\\u00e9 \\u2014 \\ud83c\\udfb5 / \\\"q\\\" \\\\ \\n\\t\\u0001\"}}\n");
}

namespace {

using velmora::testing::nested;

}  // namespace

TEST(Protocol, UndecodableLinesAreBadRequestsNotCrashes) {
    struct Case {
        std::string line;
        std::string message_start;
    };
    // 1e400 is beyond the largest double, about 1.8e308, and must be refused, not turned into
    // infinity. The very deep rows check that nesting ends in an error and not in an exhausted
    // stack, for arrays and objects alike.
    const Case cases[] = {
        {R"({"id":"a","cmd":"ping","args":{"x":1e400}})", "invalid JSON: number overflow"},
        {R"({"id":"a","cmd":"ping","args":{"x":-1e400}})", "invalid JSON: number overflow"},
        {R"({"id":"a","cmd":"ping","args":{"x":[1,2,123e99999]}})", "invalid JSON: number overflow"},
        {R"({"id":"a","cmd":"analyze","args":{"mode":)" + nested("[", "1", "]", 10000) + "}}",
         "invalid JSON: nested deeper than 128 levels"},
        {R"({"id":"a","cmd":"master","args":{"report":)" + nested("{\"a\":", "1", "}", 100000) + "}}",
         "invalid JSON: nested deeper than 128 levels"},
        // Brackets inside texts are no nesting.
        {R"({"id":"a","cmd":"ping","args":{"x":")" + std::string(1000, '[') + R"(",)" + nested("[", "", "]", 129) +
             "}}",
         "invalid JSON: nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        try {
            decode_command(c.line);
            ADD_FAILURE() << "accepted " << c.line.substr(0, 80);
        } catch (const ProtocolError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
    // Up to the bound, and with brackets in texts, lines decode.
    const auto deep = decode_command(R"({"id":"a","cmd":"ping","args":{"x":)" + nested("[", "", "]", 126) + "}}");
    EXPECT_TRUE(deep.args["x"].is_array());
    const auto texts = decode_command(R"({"id":"a","cmd":"ping","args":{"x":")" + std::string(5000, '{') + "\"}}");
    EXPECT_EQ(texts.args["x"].get<std::string>().size(), 5000u);
}

TEST(Protocol, EventNumbersAreTheShortestRoundTripText) {
    // Doubles the JSON library prints one digit too long, and a spread of others.
    std::vector<double> values = {40.9133422947023, 0.1,        -8.0,   1e16,
                                  1.5e-05,          123456.789, 5e-324, 1.7976931348623157e308};
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        double x;
        const std::uint64_t bits = rng();
        // Random bit patterns reach all magnitudes, tiny and huge, where uniform draws would
        // hardly ever go. NaN and infinity are dropped because they would be encoded as null.
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x)) values.push_back(x);
        values.push_back(std::uniform_real_distribution<double>(-200.0, 200.0)(rng));
    }
    for (double x : values) {
        const std::string line = encode_result("r", Json{{"v", x}});
        const std::string prefix = "{\"id\":\"r\",\"event\":\"result\",\"data\":{\"v\":";
        ASSERT_EQ(line.rfind(prefix, 0), 0u);
        // The 3 taken off the length is the closing "}}" and the newline, which leaves just the
        // number's text.
        const std::string text = line.substr(prefix.size(), line.size() - prefix.size() - 3);
        ASSERT_EQ(text, velmora::numfmt::float_repr(x)) << line;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    }
    // The same value is rounded in a progress event but keeps all its digits in a result.
    EXPECT_EQ(encode_progress("p", "s", 40.9133422947023, std::nullopt),
              "{\"id\":\"p\",\"event\":\"progress\",\"stage\":\"s\",\"percent\":40.9133}\n");
    EXPECT_EQ(encode_result("r", Json{{"v", 40.9133422947023}}),
              "{\"id\":\"r\",\"event\":\"result\",\"data\":{\"v\":40.9133422947023}}\n");
}
