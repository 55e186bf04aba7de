#pragma once
// One generic secret entry of the platform credential store (Secret Service), named by a
// service and an account. The value is stored as given.
#include <optional>
#include <string>
#include <variant>

namespace corvane_lib::soundcloud {

/// A store failure other than "no entry"; `text` is the store's own message.
struct KeyringFailure {
    std::string text;
};
/// The entry's handle could not be made (the names were refused).
struct KeyringRefused {};

class KeyringEntry {
public:
    KeyringEntry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    /// The stored text, std::nullopt when there is no entry.
    std::variant<std::optional<std::string>, KeyringFailure, KeyringRefused> load() const;
    /// Creates or replaces the entry.
    std::variant<std::monostate, KeyringFailure, KeyringRefused> save(const std::string& value) const;
    /// Deletes the entry; a missing entry is success.
    std::variant<std::monostate, KeyringFailure, KeyringRefused> clear() const;

private:
    std::string service_;
    std::string account_;
};

}  // namespace corvane_lib::soundcloud
