#pragma once
// Reading one command's JSON arguments by key, one reader per kind.
//
// Each reader either returns the value or throws ArgRejection holding the full text the page
// receives: "invalid args `{key}` for command `{cmd}`: {reader's message}". Keys are exact,
// case-sensitive camelCase; keys that no reader asks for are ignored.
#include "shell/ipc.hpp"
#include "shell/json.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_shell {

/// A call rejected while its arguments were read; `what()` is the text for the page.
class ArgRejection : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The channel form "__CHANNEL__:<id>".
struct ChannelRef {
    std::uint64_t id = 0;
};

class ArgReader {
public:
    ArgReader(std::string_view command, const InvokeBody& body) : command_(command), body_(body) {}

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    std::optional<std::uint16_t> opt_u16(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    /// Any JSON number as a 64-bit float.
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    ChannelRef channel(std::string_view key) const;
    /// The raw JSON value under a required key, for record readers (not null, not missing).
    const Json& record(std::string_view key) const;
    /// Throws the invalid-args rejection for `key` with the reader's `message`.
    [[noreturn]] void fail(std::string_view key, const std::string& message) const;

    std::string_view command() const { return command_; }

private:
    // The value under `key`: nullptr when absent or null. Rejects a bytes payload.
    const Json* lookup(std::string_view key) const;
    const Json& required(std::string_view key) const;

    std::string_view command_;
    const InvokeBody& body_;
};

/// How a JSON value is named in reader messages: `null`, `true`, the integer `-1`, the
/// floating-point number `24.0`, the string "100", an array, an object.
std::string describe_json(const Json& v);

/// Checked conversions shared with record readers; `what` names the expected kind.
std::optional<std::uint64_t> as_u64(const Json& v);

}  // namespace corvane_shell
