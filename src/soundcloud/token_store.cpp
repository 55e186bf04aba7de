/*
 * Keeps the token record in two places, the credential-store entry and the cache in
 * SoundcloudAuthState. Saving and clearing go to the entry first and touch the cache only once
 * that step has succeeded, while loading asks the cache first. The mutex is taken just for the
 * cache access, after the store call has returned.
 */
#include "soundcloud/token_store.hpp"

namespace corvane_lib::soundcloud {

using corvane_shell::CommandError;
namespace {

[[noreturn]] void entry_refused() { throw CommandError("failed to create keychain entry for SoundCloud tokens"); }

// Throws for a failed store step with `prefix` before the store's text.
template <class Result>
void check(const Result& result, const char* prefix) {
    // Only the two failure alternatives are looked at, so once this returns the caller can take
    // the success value.
    if (const auto* f = std::get_if<KeyringFailure>(&result)) throw CommandError(prefix + f->text);
    if (std::holds_alternative<KeyringRefused>(result)) entry_refused();
}

}  // namespace

KeyringEntry token_entry() { return KeyringEntry("studio.corvane.soundcloud", "soundcloud-tokens"); }

std::optional<SoundcloudTokens> load_tokens(SoundcloudAuthState& state, const KeyringEntry& entry) {
    {
        std::lock_guard lock(state.cached_tokens_mutex);
        if (state.cached_tokens) return state.cached_tokens;
    }
    auto stored = entry.load();
    check(stored, "keychain load failed: ");
    const auto& text = std::get<std::optional<std::string>>(stored);
    // A missing entry is not cached, so the next load asks the store again.
    if (!text) return std::nullopt;
    SoundcloudTokens tokens;
    try {
        tokens = tokens_from_text(*text);
    } catch (const std::invalid_argument& e) {
        throw CommandError(std::string("deserialize failed: ") + e.what());
    }
    std::lock_guard lock(state.cached_tokens_mutex);
    state.cached_tokens = tokens;
    return tokens;
}

void save_tokens(SoundcloudAuthState& state, const SoundcloudTokens& tokens, const KeyringEntry& entry) {
    // Serializing comes first: a record that cannot become text throws before the entry or the
    // cache is touched.
    std::string text = tokens_to_text(tokens);
    check(entry.save(text), "keychain save failed: ");
    std::lock_guard lock(state.cached_tokens_mutex);
    state.cached_tokens = tokens;
}

void clear_tokens(SoundcloudAuthState& state, const KeyringEntry& entry) {
    check(entry.clear(), "keychain clear failed: ");
    std::lock_guard lock(state.cached_tokens_mutex);
    state.cached_tokens.reset();
}

}  // namespace corvane_lib::soundcloud
