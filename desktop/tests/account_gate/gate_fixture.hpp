#pragma once

// The account gate's commands against fakes: a scripted account service on
// a real pipe served by this test program (so the client's server check
// sees the installed file running), the fake authentication service for the
// device-native start through the real HTTP layer, and an in-memory
// credential store. Commands run through the program's command table.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/account_service/client.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/desktop_services.hpp"
#include "tests/support/account_service_pipe.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_native_account.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::desktop::testing {

inline constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kInstance = "inst-0001";
inline const std::string kActorUrl = "https://actor.example/";

struct CommandAnswer {
  bool ok = false;
  std::string text;  // the result's JSON text, or the error sentence
};

class GateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pipe = quillmarsh::testing::make_account_service_pipe(dir_.path(), std::chrono::milliseconds(3000));
    ASSERT_TRUE(pipe);
    pipe_name_ = pipe->pipe_name;
    client_ = std::make_shared<account_service::AccountServiceClient>(std::move(pipe->client));
    account_service_ = quillmarsh::testing::FakeAccountService::start(
        pipe_name_, [this](const quillmarsh::testing::FakeRequest& r) { return answer_account_service(r); });
    ASSERT_NE(account_service_, nullptr);
    caller_ = {"linux", std::string(kApp), std::string(kInstance), "signer.tarnwick"};

    auto services = std::make_shared<DesktopServices>();
    auto client_copy = client_;
    services->account_service = [client_copy]() -> Outcome<account_service::AccountServiceClient> {
      return *client_copy;
    };
    services->credential_store = [this] { return std::optional<custody::CredentialStore>(store_); };
    services->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
      if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(userauth_.base_url() + "/");
      if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(kActorUrl);
      return fail("Unsupported authority selection: " + std::string(key));
    };
    // The identity and the minute stay the same within a test, so one real
    // search serves every start of it; the fake service still checks each.
    services->device_native_start.solve_work = [this](const admission::AdmissionWorkIdentity& identity,
                                                      const Clock& clock, const crypto::FillRandom& random) {
      const std::string key = std::string(identity.appInstancePublicKey) + "\n" + std::string(identity.platform) +
                              "\n" + std::to_string(clock.now().unix_seconds() / 60);
      std::lock_guard lock(mutex_);
      auto found = solved_.find(key);
      if (found == solved_.end()) {
        auto work = admission::solve_admission_work(identity, clock, random);
        if (!work) return work;
        found = solved_.emplace(key, *work).first;
      }
      return Result<admission::AdmissionWork, services::CoreError>(found->second);
    };
    services_ = services;
  }

  void TearDown() override { account_service_.reset(); }

  CommandAnswer run(std::string command, json::Value::Object arguments = {}) {
    CommandEnvironment environment{nullptr, nullptr, nullptr, services_};
    Invocation invocation{std::move(command), json::Value(std::move(arguments)), "main", nullptr};
    const auto& table = command_table();
    const auto* entry = table.find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall call(invocation, environment);
    auto result = entry->body(call);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }

  static const CommandTable& command_table() {
    static const CommandTable table = backend_command_table();
    return table;
  }

  quillmarsh::testing::FakeAnswer answer_account_service(const quillmarsh::testing::FakeRequest& r) {
    std::lock_guard lock(mutex_);
    const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
    const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
    const std::string name = operation != nullptr && operation->is_string() ? operation->as_string().str() : "";
    operations_.push_back(name);
    if (request != nullptr) sent_.push_back(*request);
    if (more_answers_) {
      if (auto answered = more_answers_(r, name)) return std::move(*answered);
    }
    auto reply = [&](std::string_view kind, json::Value payload) {
      return quillmarsh::testing::FakeAnswer::frame(quillmarsh::testing::reply_with_response(
          r, json::Value(json::Value::Object{{"result", std::string(kind)}, {"payload", std::move(payload)}})));
    };
    if (name == "negotiate") {
      account_service::AccountServiceProtocol protocol{
          "quillmarsh.desktop.account-service.ipc.v3",
          3,
          3,
          "quillmarsh.device-account.registry-record.v3",
          {"account_discovery", "app_bootstrap_delivery", "app_bootstrap_coordination",
           "fresh_identity_logical_credential_slot"},
          "not_keystead_host"};
      return reply("protocol", json::to_value(account_service::kAccountServiceProtocol, protocol));
    }
    if (name == "list_accounts") {
      json::Value::Array list;
      for (const auto& account : accounts_) list.push_back(json::to_value(account_service::kDeviceAccountRecord, account));
      return reply("accounts", json::Value(std::move(list)));
    }
    if (name == "describe_caller") {
      return reply("caller", json::to_value(account_service::kLocalApplicationIdentity, caller_));
    }
    if (auto scripted = replies_.find(name); scripted != replies_.end()) {
      return reply(scripted->second.first, scripted->second.second);
    }
    if (name == "bootstrap_disposition") {
      return reply("bootstrap_disposition", json::to_value(account_service::kAccountBootstrapDisposition, disposition_));
    }
    return quillmarsh::testing::FakeAnswer::frame(quillmarsh::testing::reply_with_response(
        r, json::Value(json::Value::Object{{"result", "updated"}})));
  }

  std::size_t count_operation(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(operations_.begin(), operations_.end(), name));
  }

  account_service::DeviceAccountRecord account(std::string id, std::string label, bool selected = false,
                                               std::string alignment = "aligned") const {
    account_service::DeviceAccountRecord a;
    a.contract = "quillmarsh.device-account.registry-record.v3";
    a.deviceAccountId = std::move(id);
    a.actorRegistrationId = "reg-0001";
    a.actorAccountSpaceId = "as_0001";
    a.actorAccountSpaceRevision = 2;
    a.actorEndpointId = "endpoint-1";
    a.selected = selected;
    a.display.label = std::move(label);
    a.deviceFamilyId = "family-1";
    a.alignmentState = std::move(alignment);
    a.updatedAt = "2029-05-01T00:00:00Z";
    return a;
  }

  bool stored(std::string_view entry) const {
    return custody::read_stored_credential(store_, kApp, std::string(entry) + std::string(kInstance)).found();
  }

  quillmarsh::testing::TempDir dir_;
  std::string pipe_name_;
  std::shared_ptr<account_service::AccountServiceClient> client_;
  std::unique_ptr<quillmarsh::testing::FakeAccountService> account_service_;
  test_support::FakeNativeAccount userauth_;
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  std::shared_ptr<DesktopServices> services_;

  std::mutex mutex_;
  std::map<std::string, admission::AdmissionWork> solved_;
  std::vector<std::string> operations_;
  std::vector<json::Value> sent_;
  std::vector<account_service::DeviceAccountRecord> accounts_;
  account_service::LocalApplicationIdentity caller_;
  account_service::AccountBootstrapDisposition disposition_{"link_required", std::nullopt, std::nullopt};
  // Answers scripted by operation: the result kind and its payload.
  std::map<std::string, std::pair<std::string, json::Value>> replies_;
  // Another fake's answers, asked first (under `mutex_`) with the request
  // and its operation; nothing leaves the request to the answers above.
  std::function<std::optional<quillmarsh::testing::FakeAnswer>(const quillmarsh::testing::FakeRequest&,
                                                               const std::string& operation)>
      more_answers_;
};

}  // namespace quillmarsh::desktop::testing
