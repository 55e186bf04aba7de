#pragma once
// The linked account's token record: its fields, its one JSON writer and its reading rules.
#include "shell/command_error.hpp"
#include "shell/json.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane_lib::soundcloud {

/// The linked account's tokens; `expires_at` is whole seconds since the Unix epoch.
struct SoundcloudTokens {
    std::string access_token;
    std::string refresh_token;  ///< may be empty
    std::uint64_t expires_at = 0;
    std::optional<std::string> username;  ///< never filled here; kept when a record carries it

    bool operator==(const SoundcloudTokens&) const = default;
};

/// True when `token` can stand in an Authorization header as it is: only the characters a
/// bearer token may hold (ASCII letters, digits, "-._~+/"), then any "=" padding; the empty text
/// too. Anything else (a line break, a blank, a control or non-ASCII byte) would change the request.
bool holds_only_token_characters(std::string_view token);

/// The record as a JSON object, keys in field order; `username` only when present.
corvane_shell::Json tokens_to_json(const SoundcloudTokens& tokens);
/// The compact JSON text of the record (no spaces, no line breaks). Throws CommandError
/// "serialize failed: {}" when a text is not valid UTF-8.
std::string tokens_to_text(const SoundcloudTokens& tokens);

/// Reads a record from an already parsed value: an object with the named fields (others are
/// ignored) or an array of exactly the four values in field order. Throws std::invalid_argument
/// holding the reader's message ("missing field `expires_at`", ...).
SoundcloudTokens tokens_from_json(const corvane_shell::Json& value);
/// Reads a record from stored text: exactly one JSON value with optional white space around
/// it; a known key given twice is "duplicate field `{}`". Throws std::invalid_argument.
SoundcloudTokens tokens_from_text(std::string_view text);

}  // namespace corvane_lib::soundcloud
