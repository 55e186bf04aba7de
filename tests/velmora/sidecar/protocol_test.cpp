#include "velmora/sidecar/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using velmora::Json;
using namespace velmora::sidecar;

TEST(Protocol, DecodesRequestsAndIgnoresExtraKeys) {
    auto c = decode_command(R"({"id":"7","cmd":"ping","extra":[1,2]})");
    EXPECT_EQ(c.id, "7");
    EXPECT_EQ(c.cmd, "ping");
    EXPECT_TRUE(c.args.is_object());
    EXPECT_TRUE(c.args.empty());

    auto e = decode_command(R"({"id":"","cmd":"x","args":{"k":1}})");
    EXPECT_EQ(e.id, "");
    EXPECT_EQ(e.args["k"], 1);
}

TEST(Protocol, MalformedLinesGiveTheirExactMessages) {
    struct Case { const char* line; const char* message; };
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
            EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
        }
    }
}

TEST(Protocol, EventLinesHaveFixedKeyOrderAndCompactForm) {
    EXPECT_EQ(encode_ready("1.3.10"), "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n");
    EXPECT_EQ(encode_heartbeat("a"), "{\"id\":\"a\",\"event\":\"heartbeat\"}\n");
    EXPECT_EQ(encode_progress("a", "loading", std::nullopt, std::nullopt),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"loading\"}\n");
    EXPECT_EQ(encode_progress("a", "eq", 0.5, std::string("Bell")),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"eq\",\"percent\":0.5,\"detail\":\"Bell\"}\n");
    EXPECT_EQ(encode_progress("a", "s", 1, std::nullopt),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"s\",\"percent\":1.0}\n");
    EXPECT_EQ(encode_progress("a", "s", 0.123456, std::nullopt),
              "{\"id\":\"a\",\"event\":\"progress\",\"stage\":\"s\",\"percent\":0.1235}\n");
    EXPECT_EQ(encode_error("", "BAD_REQUEST", "x"),
              "{\"id\":\"\",\"event\":\"error\",\"code\":\"BAD_REQUEST\",\"message\":\"x\"}\n");
    EXPECT_EQ(encode_result("1", Json{{"pong", true}}), "{\"id\":\"1\",\"event\":\"result\",\"data\":{\"pong\":true}}\n");
}

TEST(Protocol, NumbersTextsAndNonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    Json data;
    data["lufs"] = -inf;
    data["nested"] = Json::array({Json::array({1.0, std::nan(""), inf}), -8.0});
    data["count"] = 3;
    data["peak"] = 0.1;
    data["name"] = "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5 / \"q\" \\ \n\t\x01";
    EXPECT_EQ(encode_result("r", data),
              "{\"id\":\"r\",\"event\":\"result\",\"data\":{\"lufs\":null,\"nested\":[[1.0,null,null],-8.0],"
              "\"count\":3,\"peak\":0.1,\"name\":\"caf\\u00e9 \\u2014 \\ud83c\\udfb5 / \\\"q\\\" \\\\ \\n\\t\\u0001\"}}\n");
}
