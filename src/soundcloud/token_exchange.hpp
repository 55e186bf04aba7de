#pragma once
// The two calls to the token endpoint: the authorization-code exchange that ends a sign-in
// and the refresh that renews an access token. Neither touches the store or the cache.
#include "soundcloud/tokens.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace corvane_lib::soundcloud {

inline constexpr std::chrono::milliseconds kTokenRequestLimit = std::chrono::seconds(30);

/// Posts grant_type, client_id, client_secret, redirect_uri, code and, when `code_verifier`
/// is given (empty included), code_verifier to `endpoint`. Returns a record without
/// `username`; throws CommandError with the exchange's failure texts.
SoundcloudTokens exchange_code(const std::string& endpoint, const std::string& code,
                               const std::optional<std::string>& code_verifier,
                               std::chrono::milliseconds limit = kTokenRequestLimit);
/// Posts grant_type, client_id, client_secret and refresh_token; an answer without a
/// refresh token keeps the one sent. Any status outside 2xx is "REFRESH_FAILED".
SoundcloudTokens refresh_tokens(const std::string& endpoint, const std::string& refresh_token,
                                std::chrono::milliseconds limit = kTokenRequestLimit);

}  // namespace corvane_lib::soundcloud
