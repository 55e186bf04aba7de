#pragma once
// One HTTP POST per call over libcurl: a whole-request time limit, no redirects followed,
// nothing printed. Failures are sorted by the step that failed so callers can name it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_lib::soundcloud {

/// An answer of any status; `body` is the whole body as received.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

/// Where a request failed and the library's text (never holding headers or bodies).
struct HttpFailure {
  enum class Step { client_build, mime, transfer } step;
  std::string text;
};

/// One part of a multipart/form-data body; a file part has a file name and a content type.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

/// POSTs `fields` as application/x-www-form-urlencoded, in order.
std::variant<HttpAnswer, HttpFailure> post_form(const std::string& url, const FormFields& fields,
                                                std::chrono::milliseconds limit);
/// POSTs `parts` as multipart/form-data (boundary chosen by the library) with one extra
/// header line `header` ("Name: value"). The parts' bytes are sent from `parts` in place.
std::variant<HttpAnswer, HttpFailure> post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                                     const std::string& header, std::chrono::milliseconds limit);

/// The status as its number and standard reason phrase: "400 Bad Request"; an unlisted code
/// reads "599 <unknown status code>".
std::string status_text(long status);

/// `bytes` as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace corvane_lib::soundcloud
