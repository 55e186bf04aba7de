#pragma once
// The desktop program's one HTTP client, over libcurl. Every request follows the same rules:
// TLS peers and host names are verified, redirects are never followed, nothing is printed (a
// verbose transfer would print the Authorization header), no signal is used for time-outs, the
// whole request has a time limit, and no "Expect: 100-continue" pause precedes a body. A header
// line holding a carriage return or a line feed is refused before anything is sent.
#include "platform/form_encoding.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_lib::platform {

/// One part of a multipart/form-data body; a file part has a file name and a content type.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct NoBody {};  ///< a GET
struct FormBody {
    FormFields fields;
};  ///< a POST of a URL-encoded form
struct MultipartBody {
    std::vector<MultipartPart> parts;
};  ///< a POST of multipart/form-data

struct HttpRequest {
    std::string url;
    std::variant<NoBody, FormBody, MultipartBody> body;
    std::vector<std::string> headers;        ///< extra lines "Name: value"
    std::chrono::milliseconds limit{30000};  ///< the whole request, connection included
    std::optional<std::chrono::milliseconds> connect_limit;
    bool https_only = false;            ///< else "http" is allowed too (local test servers)
    bool fail_on_error_status = false;  ///< a status of 400 or more is a transfer failure
};

/// An answer of any status; `body` is what was received (empty when a sink took it).
struct HttpAnswer {
    long status = 0;
    std::string body;
};

/// Where a request failed and the library's text (never holding headers or bodies).
struct HttpFailure {
    enum class Step { client_build, mime, transfer } step;
    std::string text;
};

/// Takes the body as it arrives: `announced` is the announced length or -1, given with the first
/// chunk (and once with an empty chunk when the body is empty). False stops the transfer early;
/// the answer then still carries its status.
using BodySink = std::function<bool(std::string_view chunk, long long announced)>;

/// Sends the request; without a sink the body is collected into the answer.
std::variant<HttpAnswer, HttpFailure> send(const HttpRequest& request, const BodySink& sink = {});

/// The status as its number and standard reason phrase: "400 Bad Request"; an unlisted code
/// reads "599 <unknown status code>".
std::string status_text(long status);

}  // namespace corvane_lib::platform
