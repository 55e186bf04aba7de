#pragma once
// The engine's line protocol: JSON lines on standard input (requests) and standard output
// (events). Standard error carries diagnostics only.
//
// Request line, one JSON object:
//   id    text    required (the empty text too)   repeated in every event about the request
//   cmd   text    required                        command name
//   args  object  optional, absent = {}           the command's arguments; other keys ignored
//
// Event lines, compact, ASCII only (\u escapes with lower-case hex), one line feed, keys in
// this order:
//   ready      event, version
//   progress   id, event, stage, percent (only when given, rounded to 4 decimals), detail (only when given)
//   heartbeat  id, event
//   result     id, event, data
//   error      id, event, code, message
// Non-finite numbers at any depth are written as null; whole floats keep ".0".

#include "velmora/core/json.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::sidecar {

struct Command {
    std::string id;
    std::string cmd;
    Json args;  // always an object
};

/// A request line that cannot be decoded; code is always "BAD_REQUEST".
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    const char* code() const noexcept { return "BAD_REQUEST"; }
};

/// Decodes one request line (already trimmed); throws ProtocolError.
Command decode_command(const std::string& line);

std::string encode_ready(const std::string& version);
std::string encode_progress(const std::string& id, const std::string& stage, std::optional<double> percent,
                            const std::optional<std::string>& detail);
std::string encode_heartbeat(const std::string& id);
std::string encode_result(const std::string& id, const Json& data);
std::string encode_error(const std::string& id, const std::string& code, const std::string& message);

/// The result line of encode_result cut around the text value of `data`'s member `key`:
/// `head` ends with that member's opening quote and `tail` starts with its closing one, so
/// head + text + tail equals encode_result with that text in place (when the text needs no
/// escaping). Throws std::out_of_range when `data` is not an object holding `key`.
struct SplitLine {
    std::string head;
    std::string tail;
};
SplitLine encode_result_around(const std::string& id, const Json& data, const std::string& key);

/// Compact ASCII text of one event object followed by "\n"; non-finite numbers become null.
std::string encode_event(const Json& event);

}  // namespace velmora::sidecar
