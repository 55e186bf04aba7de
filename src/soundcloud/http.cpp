/*
 * Sends blocking POST requests through libcurl, as a URL-encoded form or as a multipart body, and
 * turns bytes and status codes into readable text. Both senders take the same path: `open_request`
 * configures a fresh handle, the body and headers are attached, and `perform` runs the transfer. A
 * failure at any step ends the call with an `HttpFailure` naming that step. An HTTP error status
 * is no failure: it comes back as an `HttpAnswer` with its body.
 */
#include "soundcloud/http.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "commands/crash_report.hpp"

namespace corvane_lib::soundcloud {
namespace {

// One deleter for the three curl types; the pointer type picks the matching release function, so
// early returns free what was built so far.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Called once for each piece of the answer, so it appends. Returning fewer bytes than it was given
// would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// A configured handle: the URL, the limit, no redirects, no verbose output, TLS verified.
struct Request {
  // A `Request` must stay at the same address from `open_request` to the end of `perform`: the
  // handle keeps raw pointers to `body` and `error`.
  std::unique_ptr<CURL, CurlFree> curl;
  std::unique_ptr<curl_slist, CurlFree> headers;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
};

// `limit` covers the whole transfer, connecting and uploading included. To curl a limit of 0 means
// no time limit at all.
std::optional<HttpFailure> open_request(Request& r, const std::string& url, std::chrono::milliseconds limit) {
  static std::once_flag init;
  // curl's global set-up must happen once before any handle is used; `call_once` makes other
  // threads wait until the first has finished it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  r.curl.reset(curl_easy_init());
  if (!r.curl) return HttpFailure{HttpFailure::Step::client_build, "could not create an HTTP handle"};
  CURL* c = r.curl.get();
  CURLcode rc = CURLE_OK;
  // The first failure sticks: later options are skipped and `rc` still names the original cause.
  // Values go through curl's variadic call unconverted, so numbers must already be long, hence 0L
  // and the cast of the limit.
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https,http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_VERBOSE, 0L); // it would print the Authorization header
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  set(CURLOPT_ERRORBUFFER, r.error);
  set(CURLOPT_WRITEFUNCTION, collect);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&r.body));
  if (rc != CURLE_OK) return HttpFailure{HttpFailure::Step::client_build, curl_easy_strerror(rc)};
  return std::nullopt;
}

// Appends a header line, which curl copies. On failure the list built so far still belongs to `r`.
std::optional<HttpFailure> add_header(Request& r, const char* line) {
  curl_slist* next = curl_slist_append(r.headers.get(), line);
  if (!next) return HttpFailure{HttpFailure::Step::client_build, "out of memory"};
  (void)r.headers.release();
  // Appending to an existing list returns the same head, so a plain `reset` would free the list
  // and keep a dangling pointer. The old pointer is therefore released first.
  r.headers.reset(next);
  return std::nullopt;
}

// Runs the transfer and blocks until it ends. It moves the body out of `r`, so a `Request` serves
// for one call.
std::variant<HttpAnswer, HttpFailure> perform(Request& r) {
  CURL* c = r.curl.get();
  if (r.headers && curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get()) != CURLE_OK)
    return HttpFailure{HttpFailure::Step::client_build, "could not set the request headers"};
  CURLcode rc = curl_easy_perform(c);
  // curl's buffer holds the more detailed message but can be left empty, in which case the general
  // text for the code is used.
  if (rc != CURLE_OK) return HttpFailure{HttpFailure::Step::transfer, r.error[0] ? r.error : curl_easy_strerror(rc)};
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(r.body);
  return answer;
}

// Streams one part's bytes from the caller's buffer (which outlives the transfer), so a whole
// file is not copied a second time.
struct PartReader {
  const std::string* data;
  // Number of bytes already handed to curl; never above the size of `data`.
  std::size_t at = 0;
};

// Copies what fits and advances. A 10-byte part read through a 4-byte buffer gives 4, 4, 2 and
// then 0, which tells curl that the part has ended.
size_t read_part(char* buffer, size_t size, size_t count, void* arg) {
  auto* r = static_cast<PartReader*>(arg);
  std::size_t n = std::min(size * count, r->data->size() - r->at);
  r->data->copy(buffer, n, r->at);
  r->at += n;
  return n;
}

// Lets curl rewind a part when it has to send the body again. Only absolute offsets are accepted;
// one equal to the size is valid and leaves nothing to read.
int seek_part(void* arg, curl_off_t offset, int origin) {
  auto* r = static_cast<PartReader*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->data->size()) return CURL_SEEKFUNC_FAIL;
  r->at = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

} // namespace

// Joins the encoded pairs in the order given: a=1 and b=2 become "a=1&b=2". No fields give an
// empty body, still sent as a POST.
std::variant<HttpAnswer, HttpFailure> post_form(const std::string& url, const FormFields& fields,
                                                std::chrono::milliseconds limit) {
  Request r;
  if (auto f = open_request(r, url, limit)) return *f;
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    form += commands::form_encode(name);
    form += '=';
    form += commands::form_encode(value);
  }
  CURL* c = r.curl.get();
  // The size has to be set before the copy, because curl uses it to know how many bytes to take.
  // After that `form` is no longer needed.
  if (curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, form.c_str()) != CURLE_OK)
    return HttpFailure{HttpFailure::Step::client_build, "could not set the request body"};
  // No "Expect: 100-continue" pause before the body.
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded", "Expect:"})
    if (auto f = add_header(r, h)) return *f;
  return perform(r);
}

// `header` is one complete header line. The strings in `parts` are read during the transfer and
// must stay unchanged until the call returns; curl adds the multipart content type and its
// boundary itself.
std::variant<HttpAnswer, HttpFailure> post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                                     const std::string& header, std::chrono::milliseconds limit) {
  Request r;
  if (auto f = open_request(r, url, limit)) return *f;
  std::unique_ptr<curl_mime, CurlFree> mime(curl_mime_init(r.curl.get()));
  if (!mime) return HttpFailure{HttpFailure::Step::client_build, "could not create a multipart body"};
  std::vector<PartReader> readers;
  readers.reserve(parts.size()); // never reallocated: curl holds pointers into it
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    readers.push_back(PartReader{&p.data});
    // Giving the exact size lets curl work out the length of the body in advance; the seek
    // callback lets it rewind the part.
    if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), read_part, seek_part, nullptr,
                          &readers.back()) != CURLE_OK)
      return HttpFailure{HttpFailure::Step::client_build, "could not build the multipart body"};
    if (p.file_name && curl_mime_filename(part, p.file_name->c_str()) != CURLE_OK)
      return HttpFailure{HttpFailure::Step::client_build, "could not set the file name"};
    if (p.content_type) {
      CURLcode rc = curl_mime_type(part, p.content_type->c_str());
      // A refused content type is reported under its own step, so callers can tell it from the
      // other set-up failures.
      if (rc != CURLE_OK) return HttpFailure{HttpFailure::Step::mime, curl_easy_strerror(rc)};
    }
  }
  if (curl_easy_setopt(r.curl.get(), CURLOPT_MIMEPOST, mime.get()) != CURLE_OK)
    return HttpFailure{HttpFailure::Step::client_build, "could not set the multipart body"};
  for (const char* h : {header.c_str(), "Expect:"})
    if (auto f = add_header(r, h)) return *f;
  return perform(r);
}

// Returns valid text as it is and otherwise puts U+FFFD in place of invalid bytes. The length is
// passed explicitly, so `bytes` needs no terminating zero, and a zero byte inside it counts as
// invalid.
std::string lossy_utf8(std::string_view bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return std::string(bytes);
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  // GLib allocated this copy, so it must go back through `g_free`.
  g_free(valid);
  return text;
}

std::string status_text(long status) {
  static const std::map<long, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
  // code>".
  auto it = kReasons.find(status);
  return std::to_string(status) + " " + (it == kReasons.end() ? "<unknown status code>" : it->second);
}

} // namespace corvane_lib::soundcloud
