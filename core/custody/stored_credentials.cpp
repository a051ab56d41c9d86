#include "core/custody/stored_credentials.hpp"

#include "core/custody/sealed_credential_store.hpp"

namespace quillmarsh::custody {
namespace {

unexpected<services::CoreError> gateway_proof_unavailable() {
  return unexpected(services::CoreError(services::CoreErrorKind::GatewayProofUnavailable));
}

}  // namespace

Result<void, services::CoreError> write_stored_credential(const CredentialStore& store, std::string_view service,
                                                          std::string_view account, SecretBytes secret) {
  if (store.map()) {
    auto guard = store.map()->lock();
    if (!guard) return gateway_proof_unavailable();
    // The replaced value is a SecretBytes: cleared as it is assigned over.
    (**guard).insert_or_assign({std::string(service), std::string(account)}, std::move(secret));
    return {};
  }
  auto identity = derive_cng_credential_name(service, account);
  if (!identity) return gateway_proof_unavailable();
  if (!seal_and_store_credential(*store.platform(), *identity, secret.span())) return gateway_proof_unavailable();
  return {};
}

StoredCredentialRead read_stored_credential(const CredentialStore& store, std::string_view service,
                                            std::string_view account) {
  if (store.map()) {
    auto guard = store.map()->lock();
    if (!guard) return {StoredCredentialRead::Unavailable{}};
    auto it = (**guard).find({std::string(service), std::string(account)});
    if (it == (**guard).end()) return {StoredCredentialRead::NotFound{}};
    return {StoredCredentialRead::Found{it->second}};
  }
  auto identity = derive_cng_credential_name(service, account);
  if (!identity) return {StoredCredentialRead::Unavailable{}};
  auto text = load_sealed_credential(*store.platform(), *identity);
  if (!text) {
    if (text.error().is_no_entry()) return {StoredCredentialRead::NotFound{}};
    return {StoredCredentialRead::Unavailable{}};
  }
  return {StoredCredentialRead::Found{SecretBytes(text->bytes())}};
}

Result<void, services::CoreError> delete_stored_credential(const CredentialStore& store, std::string_view service,
                                                           std::string_view account) {
  if (store.map()) {
    auto guard = store.map()->lock();
    if (!guard) return gateway_proof_unavailable();
    (**guard).erase({std::string(service), std::string(account)});
    return {};
  }
  auto identity = derive_cng_credential_name(service, account);
  if (!identity) return gateway_proof_unavailable();
  auto deleted = delete_sealed_credential(*store.platform(), *identity);
  if (!deleted && !deleted.error().is_no_entry()) return gateway_proof_unavailable();
  return {};
}

}  // namespace quillmarsh::custody
