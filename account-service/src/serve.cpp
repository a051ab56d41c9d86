#include "account-service/src/serve.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/installation_record.hpp"
#include "core/installation/installation_settings.hpp"
#include "account-service/src/pipe_server.hpp"
#include "account-service/src/operations/service_state.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault/cng_vault_key_provider.hpp"
#include "base/time/clock.hpp"
#include "account-service/src/vault_key_store.hpp"
#include "base/text/identifiers.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/installation/public_resources.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::account_service {

presence::DesktopCheck installed_desktop_check(PeerPolicy desktop_policy) {
  return [desktop_policy = std::move(desktop_policy)](const platform::PipeConnection& connection) {
    auto peer = verify_pipe_client(desktop_policy, connection);
    return peer && peer->applicationId == kDesktopApplicationId;
  };
}

Outcome<platform::KeyStorageSettings> installed_key_storage_settings(std::string_view installation_root,
                                                                     const PeerPolicy& desktop_policy, Random& random) {
  auto installed = installation::load_installation_settings(installation_root);
  if (!installed) return unexpected(installed.error());
  platform::KeyStorageSettings settings = installation::key_storage_settings(*installed);
  if (auto root = platform::local_app_data_or_default()) {
    const std::string parent = platform::join_path(*root, "Quillmarsh");
    // The key storage makes only its own folder; a failure here shows as the
    // key storage being unavailable.
    (void)platform::create_directories(parent);
    settings.key_folder = platform::join_path(parent, "AccountServiceKeys");
  }
  settings.presence = std::make_shared<presence::RelayPresenceApprover>(
      presence::current_presence_relay_pipe_name(), installed_desktop_check(desktop_policy), random);
  return settings;
}

Outcome<std::unique_ptr<platform::AuthenticationAgent>> answer_own_approvals_in_the_desktop(
    platform::KeyStorageSettings& settings, const PeerPolicy& desktop_policy, Random& random) {
  if (settings.key_guard_socket.empty()) return std::unique_ptr<platform::AuthenticationAgent>();
  presence::DesktopCheck is_desktop = installed_desktop_check(desktop_policy);
  const auto hand_over = [is_desktop = std::move(is_desktop), &random](const platform::HandedAuthentication& handed) {
        const bool answered =
            presence::hand_over_authentication(presence::current_presence_relay_pipe_name(), is_desktop, random, handed);
        if (!answered) std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoDesktopAnswered.size()), kNoDesktopAnswered.data());
        return answered;
  };
  const auto lost = [] {
    // The authority restarted and another program's agent took this
    // process before the service's could register again: whatever the
    // service asked now would be asked of it. The service stops at once
    // (its vault's writes survive an end at any point); its service
    // manager may start it again, in a new process.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kApprovalsTakenByAnotherProgram.size()),
                 kApprovalsTakenByAnotherProgram.data());
    std::_Exit(1);
  };
  // Until it is registered, the service serves nothing and so asks nothing:
  // an authority still starting, a system bus not yet there or any other
  // refusal but another program's agent is tried again, since a program of
  // the person's uid that registered meanwhile would word and answer the
  // service's approvals.
  for (bool told = false;; told = true) {
    auto agent = platform::AuthenticationAgent::start_for_own_process(hand_over, lost);
    if (agent) {
      // The authority the agent registered with, read as each use starts:
      // the guard asks that one alone. After an authority's restart the
      // agent registers again and from then on names the restarted one (or
      // ends the service where another program took its process first); a
      // use that started before names the old one and is refused. Empty
      // where the bus could not name it just after the registration; the
      // uses then go to the authority's name, as the agent's watch
      // registers again or ends the service when it changes hands.
      settings.approval_authority = (*agent)->authority_owner();
      settings.read_approval_authority = (*agent)->authority_owner_reader();
      return std::move(*agent);
    }
    if (agent.error().code == platform::PlatformErrc::busy) {
      return fail(std::string(kApprovalsTakenByAnotherProgram));
    }
    if (!told) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kWaitingForTheAuthority.size()), kWaitingForTheAuthority.data());
    }
    std::this_thread::sleep_for(kRegistrationRetry);
  }
}

namespace {

// The vault's folder holds the vault, its backup, its lock and the wrapped
// vault key: like the key and carrier folders it must be a real folder of
// this user (or root) that nobody else may write. Created private when
// missing. Empty when it may be used, else the failure's sentence.
std::string check_vault_folder(std::string_view vault_path) {
  const std::string folder(platform::path_parent(vault_path));
  if (folder.empty()) return "vault folder is invalid";
  if (auto status = platform::file_status(folder); !status) {
    if (status.error().code != platform::PlatformErrc::not_found) return "vault folder is unavailable";
    if (!platform::create_directories(folder, 0700)) return "vault folder is unavailable";
  }
  auto checked = platform::check_private_folder(folder);
  if (checked) return {};
  switch (checked.error().code) {
    case platform::PlatformErrc::untrusted_owner: return "vault folder owner is invalid";
    case platform::PlatformErrc::untrusted_write: return "vault folder grants untrusted write access";
    case platform::PlatformErrc::is_link:
    case platform::PlatformErrc::not_directory: return "vault folder is invalid";
    default: return "vault folder is unavailable";
  }
}

}  // namespace

std::string serve_installed(const std::vector<std::string>& args, const ServeSettings& settings) {
  using installation::as_text;
  using installation::read_pinned_release_resource;

  if (args.size() != 1 || args[0] != "--serve-installed") {
    return "Windows Account Service accepts only its sealed installed launch mode";
  }
  auto record = load_installed_installation();
  if (!record) return "installed policy validation failed: " + record.error().message;
  const std::string user = platform::current_user_identity();
  if (user.empty()) return "current-user identity validation failed: Windows custody user SID is unavailable";
  auto pipe_name = derive_account_service_pipe_name(user, record->installationIdentity, record->installationNonce);
  if (!pipe_name) return pipe_name.error().message;

  auto identities_bytes =
      read_pinned_release_resource(record->executableIdentitiesPath, record->executableIdentitiesSha256);
  if (!identities_bytes) return identities_bytes.error().message;
  auto identities = read_windows_executable_identities(as_text(*identities_bytes));
  if (!identities) return "invalid Windows executable policy: " + identities.error().sentence();
  auto actor_bytes = read_pinned_release_resource(record->actorTrustKeysPath, record->actorTrustKeysSha256);
  if (!actor_bytes) return actor_bytes.error().message;
  auto presence_bytes =
      read_pinned_release_resource(record->keysteadPresenceTrustKeysPath, record->keysteadPresenceTrustKeysSha256);
  if (!presence_bytes) return presence_bytes.error().message;
  auto binding_bytes = read_pinned_release_resource(record->authorityBindingPath, record->authorityBindingSha256);
  if (!binding_bytes) return binding_bytes.error().message;
  auto authorities = authority::validate_authority_binding(
      as_text(*binding_bytes), record->authorityBindingSha256, as_text(*actor_bytes), record->actorTrustKeysSha256,
      as_text(*presence_bytes), record->keysteadPresenceTrustKeysSha256);
  if (!authorities) return authorities.error().message;

  // Every Actor key is 32 bytes by its type; the map is taken whole.
  installation::TrustKeyMap actor_keys = authorities->actorKeys;
  installation::TrustKeyMap receipt_trust;
  receipt_trust.emplace(authorities->binding.userauth.receiptKeyId, authorities->userauthReceiptKey);
  for (const auto& [id, key] : receipt_trust) {
    if (!is_valid_bounded_opaque_id(id, 512)) return "installed authority has invalid Userauth receipt trust";
  }
  if (receipt_trust.empty()) return "installed authority has invalid Userauth receipt trust";

  CallerScope scope = installed_caller_scope(record->installationIdentity);
  auto policy = build_peer_policy(scope, std::move(*identities));
  if (!policy) return "peer policy validation failed: " + policy.error().message();
  remember_admitted_paths(*policy);

  for (const std::string* path : {&record->vaultPath, &record->legacyVaultPath}) {
    if (auto fault = check_vault_folder(*path); !fault.empty()) return "vault state initialization failed: " + fault;
  }

  if (!settings.makeKeyStorage || settings.random == nullptr) {
    return "vault credential initialization failed: protected vault credential is unavailable";
  }
  auto storage_settings =
      installed_key_storage_settings(platform::path_parent(record->servicePath), *policy, *settings.random);
  if (!storage_settings) return "installation settings validation failed: " + storage_settings.error().message;
  // Before the first key use, so no approval of this process is ever asked
  // of another program.
  auto own_approvals = answer_own_approvals_in_the_desktop(*storage_settings, *policy, *settings.random);
  if (!own_approvals) return "approval agent registration failed: " + own_approvals.error().message;
  const std::unique_ptr<platform::KeyStorage> storage = settings.makeKeyStorage(std::move(*storage_settings));
  if (!storage) return "vault credential initialization failed: protected vault credential is unavailable";
  auto key_store = CngVaultKeyStore::open(*record, *storage, *settings.random);
  if (!key_store) return "vault credential initialization failed: " + key_store.error().message();
  const auto key_failure = key_store->last_reported();

  VaultLocation locations{record->vaultPath, std::nullopt};
  if (!platform::same_path(record->vaultPath, record->legacyVaultPath)) locations.legacyVaultPath = record->legacyVaultPath;

  const std::string presence_name = presence_key_name(*record);
  if (presence_name.empty() || presence_name.size() > 128 || presence_name.find('\0') != std::string::npos) {
    return "Windows Keystead presence key policy is invalid";
  }
  CallerPolicy caller_policy{scope.platform, scope.installationIdentity, scope.acceptedApplicationIds};
  AccountServiceInputs inputs{
      std::move(locations),
      std::make_unique<CngVaultKeyProvider>(std::move(*key_store)),
      std::move(caller_policy),
      std::move(actor_keys),
      std::make_shared<HostPresenceProvider>(presence_name, *storage, system_clock(), *settings.random),
      std::move(receipt_trust),
      &system_clock(),
      settings.random};
  auto state = open_account_service_state(std::move(inputs));
  if (!state) {
    // A vault key the service could not reach says why in a line of its own
    // on standard error, which only the service's journal keeps. The start's
    // failure carries that line too, so the start-up log, which the window
    // shows the person when no service serves, says why the credential is
    // unavailable and what to do (an administrator's removal of keys the
    // guard keeps for an earlier account of the uid, a record written again).
    std::string text = "vault state initialization failed: " + state.error().message();
    if (state.error().kind() == AccountServiceErrorKind::CredentialUnavailable && !key_failure->empty()) {
      text += ": " + *key_failure;
    }
    return text;
  }

  auto binding = validate_pipe_binding(std::move(*pipe_name), record->installationIdentity, record->installationNonce);
  if (!binding) return "pipe binding validation failed: " + binding.error().message();

  AccountServiceState& served = **state;
  Dispatcher dispatch = [&served](IpcRequest request, const LocalApplicationIdentity& caller) {
    return dispatch_request(served, std::move(request), caller);
  };
  const AccountServiceError stopped = serve_account_service_pipe(*binding, *policy, dispatch);
  return "pipe listener initialization failed: " + stopped.message();
}

}  // namespace quillmarsh::account_service
