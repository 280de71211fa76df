#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace tolvane::keyring {

namespace {

// Entries are found by their two attributes alone, not by the schema name,
// so that entries written by other keyring clients with the same
// attributes (secret-tool, the usual language bindings) are the same entries.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.tolvane.Keyring",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct SecretDeleter {
  void operator()(gchar* p) const { secret_password_free(p); }  // wipes the memory
};
using SecretPtr = std::unique_ptr<gchar, SecretDeleter>;

std::string message_of(GError* e, const char* what) {
  return std::string("keyring ") + what + " failed: " + (e && e->message ? e->message : "unknown error");
}

}  // namespace

Result<std::optional<std::string>> read(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  SecretPtr secret(secret_password_lookup_sync(schema(), nullptr, &raw, "service", service.c_str(), "username",
                                               account.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return fail(message_of(error.get(), "read"));
  if (!secret) return std::optional<std::string>();
  return std::optional<std::string>(std::string(secret.get()));
}

Status write(const std::string& service, const std::string& account, const std::string& secret) {
  GError* raw = nullptr;
  const std::string label = service + " " + account;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                           &raw, "service", service.c_str(), "username", account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return fail(message_of(error.get(), "write"));
  if (!ok) return fail(message_of(nullptr, "write"));
  return {};
}

Status remove(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  // Returns false both for "nothing was there" and for an error; only the
  // error counts.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", service.c_str(), "username", account.c_str(),
                             nullptr);
  ErrorPtr error(raw);
  if (error) return fail(message_of(error.get(), "remove"));
  return {};
}

}  // namespace tolvane::keyring
