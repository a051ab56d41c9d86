#include "core/installation/session_credential.hpp"

#include "core/custody/default_credential_store.hpp"

namespace quillmarsh::installation {

using services::CoreError;
using services::CoreErrorKind;

Result<session::DesktopInstalledSessionCredential, CoreError> load_linked_session_credential_from(
    const custody::CredentialStore& store, const session::DesktopLinkedSession& linked,
    const services::VerifiedApplicationIdentity& identity, const Clock& clock) {
  auto read = custody::read_stored_credential(store, linked.applicationId,
                                              session::installed_session_entry_name(linked.appInstanceId));
  if (!read.found()) return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired));
  const auto& bytes = read.bytes();
  auto credential = session::parse_installed_session_credential(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!credential) return unexpected(credential.error());
  if (auto bound = session::verify_linked_session_binding(credential->session, linked.applicationId,
                                                          linked.appInstanceId, identity);
      !bound) {
    return unexpected(bound.error());
  }
  if (auto current = session::check_linked_session_expiry(credential->session, clock.now()); !current) {
    return unexpected(current.error());
  }
  if (!(credential->session == linked)) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  return credential;
}

Result<session::DesktopInstalledSessionCredential, CoreError> load_linked_session_credential(
    const session::DesktopLinkedSession& linked, const services::VerifiedApplicationIdentity& identity,
    const Clock& clock) {
  auto store = custody::default_credential_store();
  if (!store) return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired));
  return load_linked_session_credential_from(*store, linked, identity, clock);
}

}  // namespace quillmarsh::installation
