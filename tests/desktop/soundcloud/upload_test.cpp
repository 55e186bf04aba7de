// The track upload against a local fake tracks endpoint: the multipart body part by part,
// the file part's name and type, status handling and the one stderr line.
#include "soundcloud/upload.hpp"

#include "desktop/support/fake_http.hpp"
#include "desktop/support/harness.hpp"
#include "soundcloud/tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using namespace corvane_lib::soundcloud;
using corvane_test::FakeHttpServer;
using corvane_test::TempDir;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// One part as parts_of cuts it out of the body. The two header values are stored without their
// names and stay empty when the part has no such header, which is how the tests see that a plain
// field carries no type. The data may hold any bytes, NUL included.
struct Part {
    std::string disposition, type, data;
};

// The parts of a multipart/form-data body, by the boundary in its Content-Type.
std::vector<Part> parts_of(const corvane_test::RecordedRequest& req) {
    // at() throws when the request had no such header, so a body that is not multipart ends the
    // test here instead of giving an empty list.
    const std::string& type = req.headers.at("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_THAT(type, StartsWith(prefix));
    // In the body each boundary is preceded by two more dashes than in the header: boundary=abc is
    // looked for as "--abc".
    const std::string delimiter = "--" + type.substr(prefix.size());
    std::vector<Part> parts;
    const std::string& body = req.body;
    std::size_t pos = body.find(delimiter);
    // The last delimiter has two dashes after it ("--abc--") where the others have a line break,
    // and that ends the loop.
    while (pos != std::string::npos && body.compare(pos + delimiter.size(), 2, "--") != 0) {
        std::size_t head = pos + delimiter.size() + 2;
        std::size_t head_end = body.find("\r\n\r\n", head);
        // The line break before a delimiter belongs to the delimiter, not to the data, so it is
        // part of the search text. Without it every part would seem to end in two extra bytes.
        std::size_t next = body.find("\r\n" + delimiter, head_end);
        Part p;
        // The search for the blank line cut off the line break of the last header. Putting it back
        // means each header line ends the same way, so the find in the loop below succeeds for the
        // last one too.
        std::string headers = body.substr(head, head_end - head) + "\r\n";
        for (std::size_t at = 0; at < headers.size();) {
            std::size_t end = headers.find("\r\n", at);
            std::string line = headers.substr(at, end - at);
            // 21 is the length of "Content-Disposition: ", and 14 below that of "Content-Type: ".
            // The names are matched in exactly this letter case.
            if (line.starts_with("Content-Disposition: ")) p.disposition = line.substr(21);
            if (line.starts_with("Content-Type: ")) p.type = line.substr(14);
            at = end + 2;
        }
        // The four bytes skipped are the blank line after the headers. For an empty field next
        // equals head_end + 4, which gives a length of 0.
        p.data = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(p);
        // Steps over the line break only, so that pos is again at the dashes of a delimiter, as
        // the loop condition expects.
        pos = next + 2;
    }
    return parts;
}

class Upload : public testing::Test {
protected:
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // its statement, so the file is complete before its path is returned.
    std::string write_file(const std::string& name, const std::string& bytes) {
        auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // The title has outer spaces and a two-byte UTF-8 letter, so comparing it with the received
    // part shows any trimming or re-encoding. Genre, description and tags are not set here; tests
    // that need them add them.
    UploadRequest request(const std::string& path) {
        UploadRequest r;
        r.access_token = "tok-123";
        r.file_path = path;
        r.title = "  Title \xC3\xA9 ";
        r.sharing = "private";
        return r;
    }
    // Runs the upload and returns its failure text ("" on success) and what it wrote to stderr.
    std::pair<std::string, std::string> failure_and_log(const std::string& url, const UploadRequest& r,
                                                        std::chrono::milliseconds limit = kUploadLimit) {
        // The capture starts before the upload and is ended on both the success and the
        // CommandError path. An exception of another type is not caught and fails the test.
        testing::internal::CaptureStderr();
        std::string failure;
        try {
            upload_track(url, r, limit);
        } catch (const corvane_shell::CommandError& e) {
            failure = e.what();
        }
        return {failure, testing::internal::GetCapturedStderr()};
    }
    TempDir dir;
};

TEST_F(Upload, SendsTheFieldsAndTheFileAsMultipartParts) {
    // The explicit length carries the string past the NUL; built from the literal alone it would
    // stop after "RIFF".
    const std::string bytes("RIFF\0\x01\xff data", 11);
    std::string path = write_file("mix.wav", bytes);
    FakeHttpServer server(FakeHttpServer::answer("201 Created", R"({"id":7,"permalink_url":"https://x/y"})"));
    UploadRequest r = request(path);
    // A single space is not empty, so this field must still be sent, unlike the empty ones in the
    // next test.
    r.genre = " ";
    r.description = "line 1\nline 2";
    r.tags = "a,b";
    testing::internal::CaptureStderr();
    auto answer = upload_track(server.url("/tracks"), r);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(answer, corvane_shell::Json::parse(R"({"id":7,"permalink_url":"https://x/y"})"));
    const auto& req = server.request();
    EXPECT_EQ(req.request_line, "POST /tracks HTTP/1.1");
    EXPECT_EQ(req.headers.at("authorization"), "OAuth tok-123");
    auto parts = parts_of(req);
    ASSERT_EQ(parts.size(), 6u);
    // The order is checked as well: the file is the third part, after title and sharing and before
    // the optional fields. The size assertion above keeps the index within this table.
    const std::pair<std::string, std::string> want[] = {
        {"track[title]", r.title}, {"track[sharing]", "private"},         {"track[asset_data]", bytes},
        {"track[genre]", " "},     {"track[description]", r.description}, {"track[tag_list]", "a,b"},
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        std::string disposition = "form-data; name=\"" + want[i].first + "\"";
        if (i == 2) disposition += "; filename=\"mix.wav\"";
        EXPECT_EQ(parts[i].disposition, disposition);
        EXPECT_EQ(parts[i].data, want[i].second);
        EXPECT_EQ(parts[i].type, i == 2 ? "audio/wav" : "");
    }
    EXPECT_EQ(log, "[soundcloud] upload: file_path=" + path + "\n");
    EXPECT_THAT(log, Not(HasSubstr("tok-123")));
}

TEST_F(Upload, EmptyOptionalFieldsAreLeftOutAndLargeFilesArriveWhole) {
    // Larger than the fake server's 65536-byte receive buffer, so the body takes several reads to
    // arrive.
    std::string bytes(300001, '\0');
    // The cast keeps the low eight bits, so neighbouring bytes differ: the first three are 0, 221
    // and 187.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    std::string path = write_file("mix.flac", bytes);
    FakeHttpServer server(FakeHttpServer::answer("200 OK", "[]"));
    testing::internal::CaptureStderr();
    upload_track(server.url("/tracks"), request(path));
    testing::internal::GetCapturedStderr();
    auto parts = parts_of(server.request());
    // Title, sharing and file remain; the three optional fields were empty and have no part at
    // all.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].disposition, "form-data; name=\"track[asset_data]\"; filename=\"mix.flac\"");
    EXPECT_EQ(parts[2].type, "audio/flac");
    // Compared as a bool so that a mismatch does not print both 300001-byte strings.
    EXPECT_TRUE(parts[2].data == bytes);
}

TEST(UploadFileName, LastComponentOrTrackWav) {
    // Both slash kinds separate components, whatever the platform. A trailing separator or "."
    // falls back to the component before it, while ".." or nothing usable gives the default name.
    // Letter case is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"/music/mix.AIFF", "mix.AIFF"},
        {"C:\\music\\mix.wav", "mix.wav"},
        {"mix.mp3", "mix.mp3"},
        {"/music/sub/", "sub"},
        {"/music/a/.", "a"},
        {"/music/..", "track.wav"},
        {"/", "track.wav"},
        {"", "track.wav"},
        {"\\", "track.wav"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(upload_file_name(path), name) << path;
}

TEST(UploadContentType, ByLowerCaseExtensionOnly) {
    // Only the text after the last dot counts, and a leading dot does not start an extension.
    // Upper case is not matched, so "mix.AIFF", whose case upload_file_name keeps, goes out as
    // audio/wav.
    const std::pair<const char*, const char*> cases[] = {
        {"mix.aif", "audio/aiff"},  {"mix.aiff", "audio/aiff"}, {"mix.aifc", "audio/aiff"}, {"mix.mp3", "audio/mpeg"},
        {"mix.flac", "audio/flac"}, {"mix.wav", "audio/wav"},   {"mix.AIFF", "audio/wav"},  {"mix.Mp3", "audio/wav"},
        {"mix", "audio/wav"},       {".mp3", "audio/wav"},      {"a.b.flac", "audio/flac"}, {"mix.", "audio/wav"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(upload_content_type(name), type) << name;
}

TEST_F(Upload, FailuresNameTheirStep) {
    std::string file = write_file("mix.wav", "RIFF");
    struct Case {
        const char* name;
        std::string path;
        std::string answer;
        std::string text;  ///< whole text, or a prefix ending in ": "
    } cases[] = {
        {"missing file", (dir.path() / "none.wav").string(), FakeHttpServer::answer("200 OK", "{}"),
         "file not found: " + (dir.path() / "none.wav").string()},
        {"directory", dir.path().string(), FakeHttpServer::answer("200 OK", "{}"),
         "read file failed: '" + dir.path().string() + "' is not a regular file"},
        {"401 with body", file, FakeHttpServer::answer("401 Unauthorized", "{\"error\":\"expired\"}"),
         "upload failed (401 Unauthorized): {\"error\":\"expired\"}"},
        {"500 with a body that is not UTF-8", file, FakeHttpServer::answer("500 Internal Server Error", "bad \xff"),
         "upload failed (500 Internal Server Error): bad \xEF\xBF\xBD"},
        {"2xx with an empty body", file, FakeHttpServer::answer("200 OK", ""), "parse response failed: "},
        {"2xx not JSON", file, FakeHttpServer::answer("200 OK", "OK"), "parse response failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server handles one connection, so each case needs its own. Where nothing connects,
        // its destructor shuts the listener down to end the waiting thread.
        FakeHttpServer server(c.answer);
        auto [failure, log] = failure_and_log(server.url("/tracks"), request(c.path));
        // A text ending in ": " is only the fixed start of the message; the size check then
        // demands that some reason follows it.
        if (c.text.ends_with(": ")) {
            EXPECT_THAT(failure, StartsWith(c.text));
            EXPECT_GT(failure.size(), c.text.size());
        } else {
            EXPECT_EQ(failure, c.text);
        }
        // The line comes first, whatever happens after it.
        EXPECT_EQ(log, "[soundcloud] upload: file_path=" + c.path + "\n");
    }
}

// A token that would add or split header lines is refused before anything is sent.
TEST_F(Upload, TokensThatWouldInjectHeadersAreRefusedUnsent) {
    std::string file = write_file("mix.wav", "RIFF");
    // The message is fixed and does not repeat the token, so the refused value cannot show up in
    // it.
    const std::string refused = "upload refused: the access token holds characters that a token may not hold";
    // Equals signs are accepted only at the end: "tok=x" is refused and "a-Z.0_9~+/==" is sent. An
    // empty token is sent too.
    const struct {
        const char* token;
        bool sent;
    } cases[] = {
        {"tok\r\nX-Injected: yes", false},
        {"tok\nX-Injected: yes", false},
        {"tok\rX", false},
        {"tok en", false},
        {"tok\x01", false},
        {"t\xC3\xA9", false},
        {"tok=x", false},
        {"a-Z.0_9~+/==", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        FakeHttpServer server(FakeHttpServer::answer("200 OK", "{}"));
        UploadRequest r = request(file);
        r.access_token = c.token;
        auto [failure, log] = failure_and_log(server.url("/tracks"), r);
        // stop() and not request(): after a refusal no client ever connects, and request() would
        // wait for the server thread forever.
        const auto& received = server.stop();
        if (c.sent) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(received.headers.count("x-injected"), 0u);
        } else {
            EXPECT_EQ(failure, refused);
            EXPECT_EQ(received.request_line, "") << "nothing reaches the server";
        }
    }
}

TEST_F(Upload, TheWholeRequestLimitEndsASilentServer) {
    std::string file = write_file("mix.wav", std::string(1 << 16, 'x'));
    // An empty answer makes the server read until the client hangs up, so only the 300 ms limit
    // can end the upload.
    FakeHttpServer server("");
    auto [failure, log] = failure_and_log(server.url("/tracks"), request(file), std::chrono::milliseconds(300));
    // No status was received, so the message has no "(401 ...)" part before the colon.
    EXPECT_THAT(failure, StartsWith("upload failed: "));
    EXPECT_THAT(failure, Not(HasSubstr("tok-123")));
}

// Through the command table: arguments are all required text, and the stderr line goes out
// even for a path that does not exist.
TEST(UploadCommand, ReadsItsArgumentsAndLogsThePath) {
    TempDir data;
    // Shared by both calls, so that they differ only in tags: empty in the first, absent in the
    // second. Empty text is accepted, a missing key is an error.
    const std::string all =
        R"("accessToken":"t","filePath":"/no/such/file.wav","title":"T","genre":"","description":"","sharing":"public")";
    auto run =
        corvane_test::run_harness({R"({"id":1,"cmd":"soundcloud_upload_track","args":{)" + all + R"(,"tags":""}})",
                                   R"({"id":2,"cmd":"soundcloud_upload_track","args":{)" + all + R"(}})"},
                                  data.path());
    // A failed command is reported in its answer, found by id, and does not change the exit
    // status.
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.answers.at(1)["error"], "file not found: /no/such/file.wav");
    EXPECT_EQ(run.answers.at(2)["error"],
              "invalid args `tags` for command `soundcloud_upload_track`: command "
              "soundcloud_upload_track missing required key tags");
    EXPECT_THAT(run.stderr_text, HasSubstr("[soundcloud] upload: file_path=/no/such/file.wav\n"));
}

}  // namespace
