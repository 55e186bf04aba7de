#include "commands/crash_report.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvane_lib::commands {
namespace {

// The answer's status is all that matters: stop at the first byte of its body.
size_t stop_at_body(char*, size_t, size_t, void*) { return 0; }

} // namespace

std::string_view crash_report_endpoint() { return CORVANE_CRASH_REPORT_ENDPOINT; }

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string crash_report_body(const CrashReport& r) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"event_type", &r.event_type}, {"version", &r.version}, {"os", &r.os},
      {"log", &r.log},               {"note", &r.note},       {"email", &r.email},
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    body += form_encode(name);
    body += '=';
    body += form_encode(*value);
    body += '&';
  }
  body += "bot-field=";
  return body;
}

bool post_crash_report(const std::string& url, const CrashReport& report, std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string body = crash_report_body(report);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  // No "Expect: 100-continue" round trip for larger logs.
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (!next) return false;
    headers.release();
    headers.reset(next);
  }
  CURL* c = curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_at_body) == CURLE_OK;
  if (!ok) return false;
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status >= 200 && status <= 299;
}

} // namespace corvane_lib::commands
