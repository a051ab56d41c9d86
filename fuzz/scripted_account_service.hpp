#pragma once

// The account service a signed-in desktop's code asks in the targets that
// run it: the tests' scripted account service on a real pipe this process
// serves (so the client's check of the server finds this very program), the
// answers to the questions every such run asks first, and the session
// installed in a credential store with its gateway key.

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/hex.hpp"
#include "base/json/value.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/session/installed_session.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/session_refresh.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_account_service.hpp"

namespace quillmarsh::fuzz {

class ScriptedAccountService {
 public:
  // Serves `script` on a fresh pipe; `runtime` becomes the runtime folder
  // the pipes live in.
  ScriptedAccountService(const ScratchFolder& runtime, testing::FakeScript script) {
    std::filesystem::permissions(runtime.root(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
    const std::string pipe = std::string(account_service::kClientPipePrefix) + random_hex_token(system_random(), 16);
    const auto self = *platform::current_executable_path();
    const auto sha = lower_hex_encode(*platform::file_sha256(self, std::size_t{1} << 30, platform::Links::follow));
    auto client = account_service::validate_account_service_client(pipe, "quillmarsh-fuzz-installation", self, sha,
                                                                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    check(client.has_value());
    client_.emplace(client->with_bounds(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)}));
    service_ = testing::FakeAccountService::start(pipe, std::move(script));
    check(service_ != nullptr);
    // It answers the whole run: it keeps no record of the requests.
    service_->keep_no_requests();
  }

  const account_service::AccountServiceClient& client() const { return *client_; }

 private:
  std::optional<account_service::AccountServiceClient> client_;
  std::unique_ptr<testing::FakeAccountService> service_;
};

// The operation a request names.
inline std::string operation_of(const testing::FakeRequest& r) {
  const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
  const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
  return operation != nullptr && operation->is_string() ? operation->as_string().str() : "";
}

// An answer of the kind given.
inline json::Value account_response(std::string_view kind, json::Value payload) {
  return json::Value(json::Value::Object{{"result", std::string(kind)}, {"payload", std::move(payload)}});
}

// The answers for a desktop signed in with `session`: the protocol it
// negotiates, the caller (as the app instance given) and the session's
// selected account; none for any other operation.
inline std::optional<json::Value> signed_in_account_answer(const session::DesktopLinkedSession& session,
                                                           std::string_view operation,
                                                           std::string_view caller_instance) {
  if (operation == "negotiate") {
    const account_service::AccountServiceProtocol protocol{
        "quillmarsh.desktop.account-service.ipc.v3", 3, 3, "quillmarsh.device-account.registry-record.v3",
        {"account_discovery", "app_bootstrap_delivery", "app_bootstrap_coordination",
         "fresh_identity_logical_credential_slot"},
        "not_keystead_host"};
    return account_response("protocol", json::to_value(account_service::kAccountServiceProtocol, protocol));
  }
  if (operation == "describe_caller") {
    const account_service::LocalApplicationIdentity caller{session.platform, session.applicationId,
                                                           std::string(caller_instance), session.signerIdentity};
    return account_response("caller", json::to_value(account_service::kLocalApplicationIdentity, caller));
  }
  if (operation == "list_accounts") {
    return account_response("accounts", json::Value(json::Value::Array{json::to_value(
                                            account_service::desktop::kDeviceAccountSummary,
                                            refresh::selected_account_for(session))}));
  }
  return std::nullopt;
}

// The session's credential installed in `store`, under a gateway key made
// for its app instance.
inline void install_signed_in_session(const custody::CredentialStore& store, const session::DesktopLinkedSession& s,
                                      const Clock& clock) {
  auto gateway = gateway::open_gateway_client(store, s.applicationId, s.appInstanceId);
  check(gateway.has_value());
  const std::string token(refresh::kRefreshToken);
  check(session::store_installed_session_credential(*gateway, token, refresh::attestation_for(token), s, clock)
            .has_value());
}

}  // namespace quillmarsh::fuzz
