#pragma once
// The page's three token commands: the cached record in the managed state, backed by one
// credential-store entry ("studio.corvane.soundcloud", "soundcloud-tokens").
#include "soundcloud/keyring.hpp"
#include "soundcloud/state.hpp"

#include <optional>

namespace corvane_lib::soundcloud {

/// The entry that holds the record's JSON text.
KeyringEntry token_entry();

/// The cached record, else the stored one (then cached), else std::nullopt when no entry
/// exists. Throws CommandError: "keychain load failed: {}", "deserialize failed: {}" (the
/// entry is kept), "failed to create keychain entry for SoundCloud tokens".
std::optional<SoundcloudTokens> load_tokens(SoundcloudAuthState& state, const KeyringEntry& entry = token_entry());
/// Stores the record, then caches it. Throws "serialize failed: {}", "keychain save failed: {}"
/// (cache unchanged), or the entry failure.
void save_tokens(SoundcloudAuthState& state, const SoundcloudTokens& tokens, const KeyringEntry& entry = token_entry());
/// Deletes the entry (missing counts as done), then empties the cache. Throws "keychain clear
/// failed: {}" (cache unchanged) or the entry failure.
void clear_tokens(SoundcloudAuthState& state, const KeyringEntry& entry = token_entry());

}  // namespace corvane_lib::soundcloud
