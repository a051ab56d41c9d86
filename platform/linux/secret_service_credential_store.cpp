// The credential store on the Secret Service of the session bus (through
// libsecret). An entry is one item of the default collection whose attributes
// are the service and the account, each matched exactly, so no two addresses
// can meet in one item. The label shows the entry as "account.service".

#include <libsecret/secret.h>

#include <memory>

#include "quillmarsh/platform/credential_store.hpp"

namespace quillmarsh::platform {
namespace {

// The schema is built on the first call and lives as long as the process, so the pointer stays
// valid for every call. get, set and remove all pass this one, so what set stores is what the
// other two match.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    // Zeroed first: the attribute list ends at the first entry without a name, here the third.
    SecretSchema s{};
    s.name = "com.tarnwick.desktop.quillmarsh.Credential";
    // Without flags the schema's name takes part in matching too, so an item of another schema
    // with the same service and account is not found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// unique_ptr calls these deleters only for a non-null pointer, so none of them tests for null.
struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The attributes point into the caller's strings, which outlive the call.
std::unique_ptr<GHashTable, HashTableFree> attributes(const std::string& service, const std::string& account) {
  // Made without free functions, the table owns neither keys nor values, and dropping it leaves
  // the strings alone.
  std::unique_ptr<GHashTable, HashTableFree> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

// Takes ownership of the error and frees it on every path. The domain is compared before the code,
// since codes are unique only within their domain.
CredentialStoreError from_gerror(GError* raw, const char* what) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return {CredentialStoreErrorKind::NoStorageAccess, {}};
  if (error && error->domain == G_DBUS_ERROR) return {CredentialStoreErrorKind::NoStorageAccess, {}};
  return CredentialStoreError::platform(what);
}

class SecretServiceCredentialStore final : public CredentialStoreClient {
 public:
  CredentialResult<SecretString> get(std::string_view service, std::string_view account) override {
    if (auto ok = check_credential_address(service, account); !ok) return unexpected(ok.error());
    // A string_view need not end in a NUL, which the attribute table's C strings need, hence the
    // copies.
    const std::string s(service), a(account);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_password_lookupv_binary_sync(credential_schema(), attributes(s, a).get(), nullptr, &error));
    if (error != nullptr) return unexpected(from_gerror(error, "the Secret Service could not read the credential"));
    // Reached only without an error, so a null value here means that no item matched.
    if (!value) return unexpected(CredentialStoreError::no_entry());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view text(bytes, length);
    if (auto ok = check_credential_text(text); !ok) {
      // Only a bad encoding fails the read. Text that set would refuse for another reason is still
      // returned.
      if (ok.error().kind == CredentialStoreErrorKind::BadEncoding) return unexpected(ok.error());
    }
    return SecretString(text);
  }

  CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view text) override {
    if (auto ok = check_credential_address(service, account); !ok) return ok;
    if (auto ok = check_credential_text(text); !ok) return ok;
    const std::string s(service), a(account);
    // For display only: account "a.b" with service "c" and account "a" with service "b.c" both
    // show "a.b.c", yet their attributes keep them two items.
    const std::string label = a + "." + s;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(credential_schema(), attributes(s, a).get(),
                                                               SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                               value.get(), nullptr, &error);
    if (error != nullptr) return unexpected(from_gerror(error, "the Secret Service could not store the credential"));
    // A refusal without an error is still a failure here, unlike in remove.
    if (!stored) return unexpected(CredentialStoreError::platform("the Secret Service could not store the credential"));
    return {};
  }

  CredentialResult<void> remove(std::string_view service, std::string_view account) override {
    if (auto ok = check_credential_address(service, account); !ok) return ok;
    const std::string s(service), a(account);
    GError* error = nullptr;
    // FALSE without an error means nothing matched: a missing entry counts
    // as removed.
    secret_password_clearv_sync(credential_schema(), attributes(s, a).get(), nullptr, &error);
    if (error != nullptr) return unexpected(from_gerror(error, "the Secret Service could not delete the credential"));
    return {};
  }
};

}  // namespace

// Creating the store does not contact the bus, so an unreachable service shows only when an
// operation runs.
std::unique_ptr<CredentialStoreClient> make_secret_service_credential_store() {
  return std::make_unique<SecretServiceCredentialStore>();
}

}  // namespace quillmarsh::platform
