/*
 * Reads, writes and deletes one secret through libsecret's blocking calls, so the calling thread
 * waits for the store's answer. Each operation checks both names, builds a fresh attribute table,
 * makes its call and turns a GError into a KeyringFailure. Nothing is cached here between calls.
 */
#include "soundcloud/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace corvane_lib::soundcloud {
namespace {

// Items are stored with the two attributes alone (no schema name), so an entry is the same
// whichever program wrote it, and storing replaces it.
struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableFree>;

// The table has no free functions and holds bare pointers into both strings, so they must outlive
// it unchanged; the entry's own members do.
Attributes attributes_of(const std::string& service, const std::string& account) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `error` and copies its text before freeing it. Null is allowed: save() passes
// it when the store reports failure without an error, which gives the fallback text.
KeyringFailure failure_of(GError* error) {
    ErrorPtr owned(error);
    return KeyringFailure{owned && owned->message ? owned->message : "unknown credential store error"};
}

bool names_usable(const std::string& service, const std::string& account) {
    return !service.empty() && !account.empty() && g_utf8_validate(service.c_str(), -1, nullptr) &&
           g_utf8_validate(account.c_str(), -1, nullptr);
}

}  // namespace

std::variant<std::optional<std::string>, KeyringFailure, KeyringRefused> KeyringEntry::load() const {
    if (!names_usable(service_, account_)) return KeyringRefused{};
    GError* error = nullptr;
    auto attributes = attributes_of(service_, account_);
    SecretValue* value = secret_service_lookup_sync(nullptr, nullptr, attributes.get(), nullptr, &error);
    if (error) {
        if (value) secret_value_unref(value);
        return failure_of(error);
    }
    // Null without an error means no match; an empty stored secret comes back as an empty string
    // instead.
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to `value`, so they are copied before the unref; the explicit length keeps
    // embedded NUL bytes.
    std::string text(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(text)};
}

std::variant<std::monostate, KeyringFailure, KeyringRefused> KeyringEntry::save(const std::string& value) const {
    if (!names_usable(service_, account_)) return KeyringRefused{};
    // Display text only, such as "app (main)" for service "app" and account "main"; lookups go by
    // the attributes.
    const std::string label = service_ + " (" + account_ + ")";
    auto attributes = attributes_of(service_, account_);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_service_store_sync(nullptr, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret, nullptr, &error);
    // The reference is dropped before the result is checked, so both outcomes release it.
    secret_value_unref(secret);
    if (error || !ok) return failure_of(error);
    return std::monostate{};
}

std::variant<std::monostate, KeyringFailure, KeyringRefused> KeyringEntry::clear() const {
    if (!names_usable(service_, account_)) return KeyringRefused{};
    auto attributes = attributes_of(service_, account_);
    GError* error = nullptr;
    secret_service_clear_sync(nullptr, nullptr, attributes.get(), nullptr, &error);
    if (error) return failure_of(error);  // false without an error means nothing was stored
    return std::monostate{};
}

}  // namespace corvane_lib::soundcloud
