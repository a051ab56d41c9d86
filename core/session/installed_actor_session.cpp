#include "core/session/installed_actor_session.hpp"

#include <limits>

#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"

namespace quillmarsh::session {

std::string bootstrap_session_account_name(const DesktopLinkedSession& session) {
  return installed_session_entry_name(session.appInstanceId);
}

bool is_refreshable_linked_session(const DesktopLinkedSession& session) { return report_writer_readmission(session); }

Result<DesktopLinkedSession, services::CoreError> load_installed_actor_session(
    const custody::CredentialStore& store, std::string_view application_id, std::string_view app_instance_id,
    const services::VerifiedApplicationIdentity& caller) {
  auto read = custody::read_stored_credential(store, application_id, installed_session_entry_name(app_instance_id));
  if (!read.found()) return unexpected(services::CoreError(services::CoreErrorKind::StoredSessionInvalid));
  // The parsed credential clears its token when it goes; the read buffer is
  // a clearing buffer too.
  auto credential = parse_installed_session_credential(
      std::string_view(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()));
  if (!credential) return unexpected(credential.error());
  if (auto bound = verify_linked_session_binding(credential->session, application_id, app_instance_id, caller); !bound) {
    return unexpected(bound.error());
  }
  if (!is_refreshable_linked_session(credential->session)) {
    return unexpected(services::CoreError(services::CoreErrorKind::StoredSessionInvalid));
  }
  return std::move(credential->session);
}

Result<gateway::GatewayClient, services::CoreError> open_device_native_session(const DesktopLinkedSession& session,
                                                                              const custody::CredentialStore& store) {
  return gateway::open_existing_gateway_client(store, session.applicationId, session.appInstanceId);
}

UtcTime timestamp_after(UtcTime at, std::chrono::nanoseconds span) {
  constexpr auto kLargest = std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max());
  // Nanoseconds cannot hold the largest millisecond span, so any span they
  // hold is already below it.
  static_assert(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()) < kLargest);
  return at + span;
}

}  // namespace quillmarsh::session
