#pragma once
// The SoundCloud managed state and its token record. Minimal form: start-up builds it empty; the
// credential store, the callback listener and the HTTP exchanges come with publishing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib::soundcloud {

/// The linked account's tokens; `expires_at` is seconds since the Unix epoch.
struct SoundcloudTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::optional<std::string> username; ///< left out of the JSON when absent
};

struct SoundcloudAuthState {
  static constexpr std::string_view kTypeName = "corvane_lib::soundcloud::SoundcloudAuthState";

  std::mutex cached_tokens_mutex;
  std::optional<SoundcloudTokens> cached_tokens;
  std::mutex callback_port_mutex;
  std::optional<std::uint16_t> callback_port;
};

} // namespace corvane_lib::soundcloud
