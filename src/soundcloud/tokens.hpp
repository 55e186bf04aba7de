#pragma once
// The linked account's token record: its fields, its one JSON writer and its reading rules.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace corvane_lib::soundcloud {

/// The linked account's tokens; `expires_at` is whole seconds since the Unix epoch.
struct SoundcloudTokens {
  std::string access_token;
  std::string refresh_token; ///< may be empty
  std::uint64_t expires_at = 0;
  std::optional<std::string> username; ///< never filled here; kept when a record carries it

  bool operator==(const SoundcloudTokens&) const = default;
};

/// A failure of a SoundCloud operation; `what()` is the text the page receives.
class SoundcloudError : public std::runtime_error {
public:
  explicit SoundcloudError(const std::string& text) : std::runtime_error(text) {}
};

/// The record as a JSON object, keys in field order; `username` only when present.
corvane_shell::Json tokens_to_json(const SoundcloudTokens& tokens);
/// The compact JSON text of the record (no spaces, no line breaks). Throws SoundcloudError
/// "serialize failed: {}" when a text is not valid UTF-8.
std::string tokens_to_text(const SoundcloudTokens& tokens);

/// Reads a record from an already parsed value: an object with the named fields (others are
/// ignored) or an array of exactly the four values in field order. Throws std::invalid_argument
/// holding the reader's message ("missing field `expires_at`", ...).
SoundcloudTokens tokens_from_json(const corvane_shell::Json& value);
/// Reads a record from stored text: exactly one JSON value with optional white space around
/// it; a known key given twice is "duplicate field `{}`". Throws std::invalid_argument.
SoundcloudTokens tokens_from_text(std::string_view text);

} // namespace corvane_lib::soundcloud
