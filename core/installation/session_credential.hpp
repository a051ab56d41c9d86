#pragma once

// The stored session credential of one linked session: read from the
// credential store under the session's application and app instance, and
// accepted only while it still describes exactly that session, for this
// caller, and has not expired. A credential that fails a check stays in the
// store untouched.

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::installation {

// Nothing stored, an unavailable store or an expired credential:
// ActorAccountLinkRequired. A credential that cannot be read, is bound to
// another application, app instance or caller, or differs from the session
// in any member: StoredSessionInvalid (or the reader's own error).
Result<session::DesktopInstalledSessionCredential, services::CoreError> load_linked_session_credential_from(
    const custody::CredentialStore& store, const session::DesktopLinkedSession& linked,
    const services::VerifiedApplicationIdentity& identity, const Clock& clock = system_clock());

// The same through the process's default credential store; while the program
// has registered no store parts the store is unavailable, which reads as
// ActorAccountLinkRequired.
Result<session::DesktopInstalledSessionCredential, services::CoreError> load_linked_session_credential(
    const session::DesktopLinkedSession& linked, const services::VerifiedApplicationIdentity& identity,
    const Clock& clock = system_clock());

}  // namespace quillmarsh::installation
