#pragma once
// The crash report: six texts and an empty `bot-field`, posted as a URL-encoded form.
#include <chrono>
#include <string>
#include <string_view>

namespace corvane_lib::commands {

struct CrashReport {
    std::string event_type, version, os, log, note, email;
};

/// The report endpoint of this build (a build setting ending in "/api/crash-report").
std::string_view crash_report_endpoint();

/// The request body: event_type, version, os, log, note, email and bot-field (empty), joined
/// by "&", each name=value form-encoded (space as "+", every byte except ASCII letters, digits
/// and "*-._" as upper-case %XX).
std::string crash_report_body(const CrashReport& report);

/// POSTs the report to `url` within `timeout` (TLS verified, no redirects, nothing printed);
/// true only for a 2xx answer; any failure or time-out is false.
bool post_crash_report(const std::string& url, const CrashReport& report,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvane_lib::commands
