/*
 * Sets up everything a session refresh talks to and lets a test change the answers between or
 * during requests. SetUp makes the account-service client and its fake first, then opens the
 * gateway over store_ and installs a credential for session_ through it, and last fills
 * environment_. A test then calls refresh(), which reaches fake_ over HTTP and the account service
 * over the pipe, and compares stored_text() before and after. The account-service answers and the
 * work cache share mutex_.
 */
#pragma once

// A session refresh against fakes on loopback: the fake authentication
// service through the real HTTP layer, a fake account service on a real pipe
// served by this test program (so the client's server verification sees the
// installed file running), an in-memory credential store holding the gateway
// key and the installed session, and a manual clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "core/account_service/client.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
#include "core/tests/session/refresh_records.hpp"
#include "core/tests/session/session_test_support.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_session_refresh.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::session::testing {

// GoogleTest makes a new object for each test, so the store, clock, pipe name and counters start
// afresh.
class RefreshFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "runtime");
    // Replaces the permissions instead of adding to them, which leaves mode 0700, what the XDG
    // specification asks of a runtime directory.
    std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    // A random ending keeps tests that run at the same time off each other's pipe.
    pipe_name_ = std::string(account_service::kClientPipePrefix) + random_hex_token(system_random(), 16);
    // This program serves the pipe, so its own path and hash are what the client must be told to
    // expect.
    const auto self = *platform::current_executable_path();
    const auto sha = lower_hex_encode(*platform::file_sha256(self, std::size_t{1} << 30, platform::Links::follow));
    auto client = account_service::validate_account_service_client(pipe_name_, "quillmarsh-test-installation", self,
                                                                   sha, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the pointers below are not
    // used unset.
    ASSERT_TRUE(client);
    accounts_ = std::make_unique<account_service::AccountServiceClient>(client->with_bounds(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)}));
    account_service_ = quillmarsh::testing::FakeAccountService::start(
        pipe_name_, [this](const quillmarsh::testing::FakeRequest& r) { return answer_account_service(r); });
    ASSERT_NE(account_service_, nullptr);

    // Opened over the same store_ that refresh() is given, so a refresh finds this key there and
    // its scope names this public key.
    gateway_ = std::make_unique<gateway::GatewayClient>(*gateway::open_gateway_client(store_, kApp, kInstance));
    session_ = refreshable_session();
    ASSERT_TRUE(store_installed_session_credential(*gateway_, kRefreshToken, attestation_for(kRefreshToken), session_,
                                                   clock_));
    // Filled by position, and equal to the session's own values: a caller of another app instance
    // makes the refresh refuse.
    caller_ = {session_.platform, session_.applicationId, session_.appInstanceId, session_.signerIdentity};
    fake_.set_session_answer(good_answer());
    // Two minutes after kNow, inside the 125 seconds a refresh accepts.
    fake_.set_challenge_expiry("2029-06-01T00:02:00Z");
    environment_.clock = &clock_;
    // The identity and the minute stay the same within a test, so one real
    // search serves every refresh of it; the fake service still checks each.
    environment_.solve_work = [this](const admission::AdmissionWorkIdentity& identity, const Clock& clock,
                                     const crypto::FillRandom& random) {
      // Line feeds keep neighbouring fields from running together. Dividing by 60 gives the
      // minute, so moving the clock into the next minute leads to a new search.
      const std::string key = std::string(identity.platform) + "\n" + std::string(identity.applicationId) + "\n" +
                              std::string(identity.signerIdentity) + "\n" + std::string(identity.appInstanceId) +
                              "\n" + std::string(identity.appInstancePublicKey) + "\n" +
                              std::to_string(clock.now().unix_seconds() / 60);
      // Held during the search too, so a second caller with the same key waits and then finds the
      // result. Account-service answers wait for it as well.
      std::lock_guard lock(mutex_);
      auto found = solved_.find(key);
      if (found == solved_.end()) {
        auto work = admission::solve_admission_work(identity, clock, random);
        // A failure is returned without being kept, so the next call searches again.
        if (!work) return work;
        found = solved_.emplace(key, *work).first;
      }
      return Result<admission::AdmissionWork, services::CoreError>(found->second);
    };
  }

  // Ends the fake service while the members its handler uses still exist. mutex_, caller_ and
  // accounts_list_ are declared after account_service_ and would otherwise be destroyed before it.
  void TearDown() override { account_service_.reset(); }

  // What the account service answers; tests change the accounts or the
  // caller between requests.
  quillmarsh::testing::FakeAnswer answer_account_service(const quillmarsh::testing::FakeRequest& r) {
    std::lock_guard lock(mutex_);
    // Stays null when the envelope is not an object; such a request ends in the last branch and is
    // answered "updated".
    const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
    const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
    ++account_requests_;
    // The count has already gone up, so with {1, change} the first request is answered from the
    // old state and the change runs before the second and later answers. It runs with mutex_ held
    // and must not lock it again.
    if (after_requests_ && account_requests_ > after_requests_->first) after_requests_->second();
    json::Value response;
    if (operation != nullptr && operation->is_string() && operation->as_string() == "list_accounts") {
      json::Value::Array list;
      for (const auto& account : accounts_list_) list.push_back(json::to_value(account_service::desktop::kDeviceAccountSummary, account));
      response = json::Value(json::Value::Object{{"result", "accounts"}, {"payload", json::Value(std::move(list))}});
    } else if (operation != nullptr && operation->is_string() && operation->as_string() == "describe_caller") {
      // "updated" comes as the service writes it: without a payload.
      response = answer_updated_ ? json::Value(json::Value::Object{{"result", "updated"}})
                                 : json::Value(json::Value::Object{
                                       {"result", "caller"},
                                       {"payload", json::to_value(account_service::kLocalApplicationIdentity, caller_)}});
    } else {
      response = json::Value(json::Value::Object{{"result", "updated"}});
    }
    return quillmarsh::testing::FakeAnswer::frame(quillmarsh::testing::reply_with_response(r, response));
  }

  // The completion answer for the session in use, as the service sends it.
  json::Value::Object good_answer() const { return refreshed_answer(session_); }

  account_service::desktop::DeviceAccountSummary selected_account() const { return selected_account_for(session_); }

  Url base() const { return *Url::parse(fake_.base_url() + "/"); }

  Result<DesktopLinkedSession, services::CoreError> refresh() {
    // session_ is left as it was, while a successful refresh installs a renewed credential. A test
    // that refreshes again must first put the old credential back.
    return refresh_installed_session(base(), session_, *accounts_, store_, environment_);
  }

  std::string stored_text() const {
    // Gives an empty text when there is no entry.
    auto read = custody::read_stored_credential(store_, kApp, installed_session_entry_name(kInstance));
    if (!read.found()) return {};
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }

  // Writes the text unchecked, so tests can store things that are not a credential. A failed
  // assertion leaves this helper, not the test that called it.
  void write_stored_text(std::string_view text) {
    SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(custody::write_stored_credential(store_, kApp, installed_session_entry_name(kInstance),
                                                 std::move(value)));
  }

  quillmarsh::testing::TempDir dir_;
  std::string pipe_name_;
  std::unique_ptr<account_service::AccountServiceClient> accounts_;
  std::unique_ptr<quillmarsh::testing::FakeAccountService> account_service_;
  custody::CredentialStore store_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  ManualClock clock_{at(kNow)};
  std::unique_ptr<gateway::GatewayClient> gateway_;
  DesktopLinkedSession session_;
  test_support::FakeSessionRefresh fake_;
  SessionRefreshEnvironment environment_;

  std::mutex mutex_;
  std::map<std::string, admission::AdmissionWork> solved_;
  // Empty at first, which a refresh accepts; once accounts are listed, one must be selected.
  std::vector<account_service::desktop::DeviceAccountSummary> accounts_list_;
  account_service::LocalApplicationIdentity caller_;
  bool answer_updated_ = false;
  int account_requests_ = 0;
  // After this many account-service requests, run the change once per request.
  std::optional<std::pair<int, std::function<void()>>> after_requests_;
};

}  // namespace quillmarsh::session::testing
