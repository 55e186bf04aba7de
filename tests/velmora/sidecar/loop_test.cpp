/*
 * Feeds the sidecar's request loop whole scripts of input lines through string streams and checks
 * the JSON events it writes back, one per line. The first event is the ready line, so answers are
 * checked from index 1 on. A dispatcher set in LoopOptions replaces the real commands where a case
 * needs one that throws, reports progress or sleeps. The heartbeat ticker and the interval parser
 * are also driven directly, without the loop.
 */
#include "velmora/sidecar/loop.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/heartbeat.hpp"
#include "velmora/sidecar/output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using velmora::Json;
using namespace velmora::sidecar;

namespace {

// Parsing throws on a line that is not JSON, so stray text in the output fails the calling test.
std::vector<Json> lines_of(const std::string& out) {
    std::vector<Json> events;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) events.push_back(Json::parse(line));
    return events;
}

std::string run_loop(const std::string& input, LoopOptions options = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    // An interval set by the test is kept. Otherwise five seconds far outlasts these commands, so
    // no heartbeat upsets the event counts.
    if (!options.heartbeat_seconds) options.heartbeat_seconds = 5.0;
    run(in, out, "1.3.10", options);
    return out.str();
}

}  // namespace

TEST(Loop, EmptyInputGivesReadyOnly) { EXPECT_EQ(run_loop(""), "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n"); }

TEST(Loop, AnswersPingSkipsBlankLinesAndSurvivesBadLines) {
    // Three blank lines give no event; the other five lines give one each, which with ready makes
    // six. The last request has no newline and must still be answered.
    const auto out = run_loop(
        "\n   \n\t\nnot json\n{\"id\":\"1\",\"cmd\":\"ping\"}\n"
        "{\"id\":\"9\",\"cmd\":\"ping\",\"args\":null}\n"
        "  {\"id\":\"2\",\"cmd\":\"Ping\"}  \n{\"id\":\"3\",\"cmd\":\"ping\",\"args\":{\"x\":1}}");
    const auto ev = lines_of(out);
    ASSERT_EQ(ev.size(), 6u) << out;
    EXPECT_EQ(ev[1]["id"], "");
    EXPECT_EQ(ev[1]["code"], "BAD_REQUEST");
    // rfind from position 0 is a prefix check, leaving the parser's own wording free.
    EXPECT_EQ(ev[1]["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
    EXPECT_EQ(ev[2].dump(), R"({"id":"1","event":"result","data":{"pong":true}})");
    // An explicit null counts as present but is no object. The error carries an empty id even
    // though the request sent "9".
    EXPECT_EQ(
        ev[3].dump(),
        R"({"id":"","event":"error","code":"BAD_REQUEST","message":"'args' must be a JSON object when present"})");
    EXPECT_EQ(ev[4].dump(), R"({"id":"2","event":"error","code":"BAD_REQUEST","message":"unknown cmd: 'Ping'"})");
    EXPECT_EQ(ev[5]["data"]["pong"], true);
}

TEST(Loop, HandlerFailuresBecomeErrorEvents) {
    LoopOptions o;
    o.dispatcher = [](const std::string& cmd, const Json&, const velmora::ProgressFn& progress) -> Json {
        if (cmd == "coded") throw velmora::HandlerError(velmora::ErrorCode::FileNotFound, "path does not exist: x");
        if (cmd == "value") throw velmora::ValueError("bad value");
        // at() on a missing key throws the JSON library's own exception, which must come out with
        // the "KeyError: " prefix.
        if (cmd == "key") return Json::object().at("missing");
        if (cmd == "progress") {
            progress("loading", std::nullopt, std::nullopt);
            progress("eq", 0.25, std::string("Bell"));
            return Json{{"ok", 1}};
        }
        throw std::runtime_error("boom");
    };
    const auto ev =
        lines_of(run_loop("{\"id\":\"a\",\"cmd\":\"coded\"}\n{\"id\":\"b\",\"cmd\":\"value\"}\n"
                          "{\"id\":\"c\",\"cmd\":\"key\"}\n{\"id\":\"d\",\"cmd\":\"other\"}\n"
                          "{\"id\":\"e\",\"cmd\":\"progress\"}\n",
                          o));
    // Ready, four errors, two progress events and one result.
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev[1].dump(), R"({"id":"a","event":"error","code":"FILE_NOT_FOUND","message":"path does not exist: x"})");
    EXPECT_EQ(ev[2]["message"], "ValueError: bad value");
    EXPECT_EQ(ev[2]["code"], "INTERNAL");
    EXPECT_EQ(ev[3]["message"].get<std::string>().rfind("KeyError: ", 0), 0u);
    EXPECT_EQ(ev[4]["message"], "RuntimeError: boom");
    // Percent and detail passed as nullopt are left out of the event, not written as null.
    EXPECT_EQ(ev[5].dump(), R"({"id":"e","event":"progress","stage":"loading"})");
    EXPECT_EQ(ev[6].dump(), R"({"id":"e","event":"progress","stage":"eq","percent":0.25,"detail":"Bell"})");
    EXPECT_EQ(ev[7].dump(), R"({"id":"e","event":"result","data":{"ok":1}})");
}

TEST(Loop, HeartbeatsWhileACommandRunsAndNoneAfterItsResult) {
    LoopOptions o;
    o.heartbeat_seconds = 0.5;
    o.dispatcher = [](const std::string& cmd, const Json&, const velmora::ProgressFn&) -> Json {
        // With a 0.5 s interval, beats fall at about 0.5 and 1.0 s; the next, at 1.5 s, would come
        // after the 1.2 s sleep ends, hence exactly two.
        if (cmd == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        return Json{{"done", true}};
    };
    const auto ev = lines_of(run_loop("{\"id\":\"s\",\"cmd\":\"slow\"}\n{\"id\":\"q\",\"cmd\":\"quick\"}\n", o));
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[1].dump(), R"({"id":"s","event":"heartbeat"})");
    EXPECT_EQ(ev[2].dump(), R"({"id":"s","event":"heartbeat"})");
    EXPECT_EQ(ev[3]["event"], "result");
    EXPECT_EQ(ev[4]["event"], "result");  // a quick command gets no heartbeat
}

TEST(Loop, HeartbeatThreadEndsQuietlyWhenItsWriteFails) {
    int calls = 0;
    HeartbeatTicker ticker(
        [&](const std::string&) {
            ++calls;
            throw velmora::OSError("broken pipe");
        },
        0.01);
    ticker.start("x");
    // Time for about ten beats, so a count of one shows that the first throw ended the ticking.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ticker.stop();
    EXPECT_EQ(calls, 1);
}

TEST(Loop, FailedMainThreadWriteEndsTheLoop) {
    std::istringstream in("{\"id\":\"1\",\"cmd\":\"ping\"}\n");
    std::ostringstream out;
    // The stream is broken before run starts, so its writes fail from the outset.
    out.setstate(std::ios::badbit);
    LoopOptions o;
    o.heartbeat_seconds = 5.0;
    EXPECT_THROW(run(in, out, "1.3.10", o), OutputClosed);
}

TEST(Heartbeat, IntervalTexts) {
    EXPECT_EQ(parse_heartbeat_interval("2.5"), 2.5);
    EXPECT_EQ(parse_heartbeat_interval(" 0.5 "), 0.5);
    EXPECT_EQ(parse_heartbeat_interval("1e1"), 10.0);
    // "nan", "inf" and "0x10" are texts strtod would accept, so a successful conversion alone is
    // not enough; "1.5s" checks trailing characters.
    for (const char* bad : {"", "abc", "0", "-1", "nan", "inf", "1.5s", "0x10"})
        EXPECT_THROW(parse_heartbeat_interval(bad), velmora::ValueError) << bad;
}
