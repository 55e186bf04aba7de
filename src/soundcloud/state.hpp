#pragma once
// The SoundCloud managed state: the in-memory copy of the stored token record and the handle
// of the callback listener that is waiting, if any. Built empty at start-up.
#include "soundcloud/stop_signal.hpp"
#include "soundcloud/tokens.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib::soundcloud {

struct SoundcloudAuthState {
    static constexpr std::string_view kTypeName = "corvane_lib::soundcloud::SoundcloudAuthState";

    /// Held only to copy, replace or empty the record; never across a store or network call.
    std::mutex cached_tokens_mutex;
    std::optional<SoundcloudTokens> cached_tokens;

    /// The port of the listener that waits for the browser, and the signal that ends it.
    std::mutex callback_port_mutex;
    std::optional<std::uint16_t> callback_port;
    std::shared_ptr<StopSignal> callback_stop;
    /// The sign-in (its `state`) stopped last: a listener for it that binds only after the stop
    /// (its task had not started yet) ends at once instead of holding the port.
    std::optional<std::string> stopped_sign_in;
};

}  // namespace corvane_lib::soundcloud
