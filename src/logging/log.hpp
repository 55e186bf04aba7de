#pragma once
// The application log: one plain-text file, "corvane.log" in the log folder.
//
// Each line is the local time "YYYY-MM-DD HH:MM:SS.mmm", a blank, the caller's message byte for
// byte and a line feed. No levels; every failure to write is silent. Each line opens the file in
// append mode and reaches it in one write, so lines from concurrent writers never mix.
//
// The file holds the user's file paths: it is the user's alone (mode 0600). It cannot grow
// without end: once it reaches kRotateBytes it becomes "corvane.log.1" (replacing the one kept
// before) and a fresh file starts.
#include "shell/app.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane_lib::logging {

/// The text returned when the log cannot be read.
inline constexpr std::string_view kLogUnavailable = "(log unavailable)";
/// Bytes `read_log_tail` reads when no count is given.
inline constexpr std::uint64_t kDefaultTailBytes = 16384;
/// The most a tail holds, whatever count is asked for: it is read on the main thread.
inline constexpr std::uint64_t kMaxTailBytes = 1024 * 1024;
/// The size at which the log is set aside as "corvane.log.1".
inline constexpr std::uint64_t kRotateBytes = 8 * 1024 * 1024;

/// Appends one line to the log in the app's log folder (resolved anew on every call).
void append_log_line(const corvane_shell::App& app, std::string_view message);

/// The last part of the log (see read_tail); "(log unavailable)" on any failure.
std::string read_log_tail(const corvane_shell::App& app, std::uint64_t max_bytes);

// ---- the same, on an explicit folder (nullptr: the folder could not be resolved) ----

void append_line(const std::filesystem::path* log_dir, std::string_view message);

/// Reads at most `max_bytes` (at most kMaxTailBytes) from the end plus the byte before them; when the window does not
/// start the file and holds a line feed, the text after its first line feed. Invalid UTF-8
/// becomes U+FFFD. Never creates the folder or the file.
std::string read_tail(const std::filesystem::path* log_dir, std::uint64_t max_bytes);

/// "YYYY-MM-DD HH:MM:SS.mmm" in local time; milliseconds truncated. Falls back to UTC when the
/// local time cannot be computed.
std::string format_log_time(const std::timespec& when);

}  // namespace corvane_lib::logging
