#include "commands/crash_report.hpp"

#include "platform/form_encoding.hpp"
#include "platform/http.hpp"

namespace corvane_lib::commands {

std::string_view crash_report_endpoint() { return CORVANE_CRASH_REPORT_ENDPOINT; }

namespace {

platform::FormFields crash_report_fields(const CrashReport& r) {
    return {{"event_type", r.event_type}, {"version", r.version}, {"os", r.os}, {"log", r.log}, {"note", r.note},
            {"email", r.email},           {"bot-field", ""}};
}

}  // namespace

std::string crash_report_body(const CrashReport& report) { return platform::form_body(crash_report_fields(report)); }

bool post_crash_report(const std::string& url, const CrashReport& report, std::chrono::milliseconds timeout) {
    platform::HttpRequest request;
    request.url = url;
    request.body = platform::FormBody{crash_report_fields(report)};
    request.limit = timeout;
    // The answer's status is all that matters: stop at the first byte of its body.
    auto result = platform::send(request, [](std::string_view, long long) { return false; });
    const auto* answer = std::get_if<platform::HttpAnswer>(&result);
    return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace corvane_lib::commands
