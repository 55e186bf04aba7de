#include "soundcloud/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace corvane_lib::soundcloud {
namespace {

// Entries are found by their two attributes alone, whichever program wrote them.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[2].name = nullptr;
    return s;
  }();
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

KeyringFailure failure_of(GError* error) {
  ErrorPtr owned(error);
  return KeyringFailure{owned && owned->message ? owned->message : "unknown credential store error"};
}

bool names_usable(const std::string& service, const std::string& account) {
  return !service.empty() && !account.empty() && g_utf8_validate(service.c_str(), -1, nullptr) &&
         g_utf8_validate(account.c_str(), -1, nullptr);
}

} // namespace

std::variant<std::optional<std::string>, KeyringFailure, KeyringRefused> KeyringEntry::load() const {
  if (!names_usable(service_, account_)) return KeyringRefused{};
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service", service_.c_str(), "account",
                                             account_.c_str(), nullptr);
  if (error) {
    if (value) secret_password_free(value);
    return failure_of(error);
  }
  if (!value) return std::optional<std::string>{};
  std::string text(value);
  secret_password_free(value); // wipes the copy held by the library
  return std::optional<std::string>{std::move(text)};
}

std::variant<std::monostate, KeyringFailure, KeyringRefused> KeyringEntry::save(const std::string& value) const {
  if (!names_usable(service_, account_)) return KeyringRefused{};
  const std::string label = service_ + " (" + account_ + ")";
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           nullptr, &error, "service", service_.c_str(), "account", account_.c_str(),
                                           nullptr);
  if (error || !ok) return failure_of(error);
  return std::monostate{};
}

std::variant<std::monostate, KeyringFailure, KeyringRefused> KeyringEntry::clear() const {
  if (!names_usable(service_, account_)) return KeyringRefused{};
  GError* error = nullptr;
  secret_password_clear_sync(generic_schema(), nullptr, &error, "service", service_.c_str(), "account",
                             account_.c_str(), nullptr);
  if (error) return failure_of(error); // false without an error means nothing was stored
  return std::monostate{};
}

} // namespace corvane_lib::soundcloud
