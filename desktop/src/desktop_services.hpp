#pragma once

// The one place command bodies get the program's services from: the clock,
// the blocking pool, the native account operation lock, the installed
// account service, the credential store, the installed service authorities,
// the settings of the exchanges with the remote services and the browser.
// The program builds the installed set once at start; tests build their own
// with loopback fakes in place of the installation. Nothing here holds a
// connection or caches an answer: each use finds its service afresh.

#include <functional>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/worker_pool.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/account_service/client.hpp"
#include "core/authority/authority_binding.hpp"
#include "base/crypto/random.hpp"
#include "core/services/http_client.hpp"
#include <chrono>
#include "core/custody/stored_credentials.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/keystead/keystead_signer.hpp"
#include "core/services/core_error.hpp"
#include "core/session/device_native_start.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/custody_client/custody_host_context.hpp"

namespace quillmarsh::desktop {

struct DesktopServices {
  const Clock* clock = &system_clock();
  WorkerPool* blocking = &blocking_pool();
  NativeAccountOperationLock* native_operations = &native_account_operation_lock();

  // The installed account service's client, or the sentence of why there is
  // none. No process is started and no pipe opened.
  std::function<Outcome<account_service::AccountServiceClient>()> account_service;
  // The credential store the session, gateway key and pending records live
  // in; none while the program has no store.
  std::function<std::optional<custody::CredentialStore>()> credential_store;
  // The address of the service a selection key names, from the installed
  // authority binding only.
  std::function<Outcome<Url>(std::string_view selection_key)> service_endpoint;
  // The realm of the installed Actor authority.
  std::function<Outcome<std::string>()> actor_realm_id;
  // Opens a page in the person's browser; returns once it is started.
  std::function<Result<void, services::CoreError>(const Url&)> open_browser;
  // How the device-native start reaches the authentication service (its
  // clock is the one above).
  session::DeviceNativeStartEnvironment device_native_start;
  // Makes the account service hold the device account of a session linked
  // through the browser (the Actor service knows the app instance, the
  // device account is registered there, and the account service stores it).
  // Unset, the session stays linked and the next status check asks again.
  std::function<Outcome<void>(const session::DesktopLinkedSession&)> synchronize_device_account;
  // Whether this computer's protected Keystead host is ready for the
  // session, asked through the session's Actor client (built by the caller,
  // whose failure to build it is its own). Unset, no session is ever
  // reported "connected" by its host.
  std::function<Outcome<bool>(const services::ActorClient&, const session::DesktopLinkedSession&)> protected_host_ready;
  // The custody gate of the native Keystead host, awaited by every
  // portable-key command. Unset, each is refused with the activation sentence.
  CustodyGate custody_host_context;
  // The protected helper this computer's protected keys are used through
  // (its path and digest; purpose and scope are set per use).
  std::function<Outcome<keystead::ProtectedPresenceHelper>()> protected_helper;
  // The attestation keys of the installed Actor authority.
  std::function<Outcome<signing::TrustedAttestationKeys>()> actor_trust_keys;
  // The gateway of a linked session. Unset, it is built from the session's
  // installed credential and the account service.
  std::function<Outcome<keystead::ActorGateway>(const session::DesktopLinkedSession&)> actor_gateway;
  // The value of the chain network variable, when it is set.
  std::function<std::optional<std::string>()> chain_network_variable;
  // The Keystead signer key of this installation in the TPM (opened, or made
  // once), every use approved by the person; its handles close when the key
  // is dropped.
  std::function<Outcome<keystead::KeysteadSignerKey>()> keystead_signer_key;
  // The value of the device label variable, when it is set.
  std::function<std::optional<std::string>()> device_label_variable;
  // The installed authority binding read afresh (its recovery authorities
  // included). Unset, a session is served only at the installed Actor or
  // through a completed authority transition.
  std::function<Outcome<authority::InstalledAuthorities>()> installed_authorities;
  // The person's home folder (HOME, else USERPROFILE), where recovery
  // evidence is written; none when neither is set.
  std::function<std::optional<std::string>()> home_folder;
  // Fresh randomness for request nonces.
  crypto::FillRandom random = crypto::system_random;
  // The longest wait on one source-absent exchange.
  std::chrono::milliseconds source_absent_timeout = services::kExchangeClientTimeout;
};

// The services of the installed program.
DesktopServices installed_desktop_services();

}  // namespace quillmarsh::desktop
