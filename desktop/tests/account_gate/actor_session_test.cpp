// The actor client of the current session and the account synchronization
// through the account service, against the scripted account service on a
// real pipe and the fake services on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json/writer.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::desktop::testing {
namespace {

class ActorSessionTest : public LinkedFixture {
 protected:
  services::ActorRequestIdentity identity() {
    return session::linked_session_actor_identity(linked_session());
  }
  account_service::desktop::ActorAccountSyncAssertion assertion() {
    account_service::desktop::ActorAccountSyncAssertion a;
    a.contract = "quillmarsh.device-account.actor-sync-assertion.v1";
    a.assertionId = "assert-0001";
    a.revision = 2;
    return a;
  }
  // An account of the session: registration reg-0001, space as_0001, revision 2.
  account_service::DeviceAccountRecord session_account(std::string id, bool selected) {
    auto a = account(std::move(id), "Label", selected);
    a.actorAccountSpaceId = "as_0001";
    a.actorAccountSpaceRevision = 2;
    return a;
  }
};

TEST_F(ActorSessionTest, SynchronizationReturnsTheSelectedAccountOfTheSession) {
  accounts_ = {session_account("dacc-1", false), session_account("dacc-2", true)};
  auto selected = synchronize_actor_account_with_service(*services_, assertion(), identity());
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ(selected->deviceAccountId, "dacc-2");
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
}

TEST_F(ActorSessionTest, CallerMustBeTheSessionsApplicationFieldByField) {
  accounts_ = {session_account("dacc-1", true)};
  const std::vector<std::pair<std::string, std::function<void(account_service::LocalApplicationIdentity&)>>> cases = {
      {"application in other case", [](auto& c) { c.applicationId = "com.tarnwick.desktop.Quillmarsh"; }},
      {"another app instance", [](auto& c) { c.appInstanceId = "inst-0002"; }},
      {"another signer", [](auto& c) { c.signerIdentity = "CN=Other"; }},
      {"platform alone", [](auto& c) { c.platform = "linux"; }},
  };
  for (const auto& [name, change] : cases) {
    caller_ = {"windows", std::string(kApp), std::string(kInstance), "CN=Tarnwick"};
    change(caller_);
    auto result = synchronize_actor_account_with_service(*services_, assertion(), identity());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message, "Actor session does not match the OS-verified local application") << name;
  }
  // Nothing was sent beyond the two reads.
  EXPECT_EQ(count_operation("synchronize_actor_account"), 0u);
}

TEST_F(ActorSessionTest, SelectionMustBelongToTheSession) {
  struct Case {
    std::string name;
    std::vector<account_service::DeviceAccountRecord> accounts;
    std::string sentence;
  };
  auto unaligned = session_account("dacc-1", true);
  unaligned.alignmentState = "pending";
  auto other_revision = session_account("dacc-1", true);
  other_revision.actorAccountSpaceRevision = 3;
  const std::vector<Case> cases = {
      {"none selected", {session_account("dacc-1", false)},
       "desktop account service request failed: no device account is selected"},
      {"two selected", {session_account("dacc-1", true), session_account("dacc-2", true)},
       "desktop account service request failed: multiple device accounts are selected"},
      {"selected but not aligned", {unaligned},
       "desktop account service request failed: the selected device account does not match the authenticated actor "
       "session"},
      {"revision one apart", {other_revision},
       "desktop account service request failed: the selected device account does not match the authenticated actor "
       "session"},
  };
  for (const auto& c : cases) {
    accounts_ = c.accounts;
    auto result = synchronize_actor_account_with_service(*services_, assertion(), identity());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.sentence) << c.name;
  }
  // The synchronization came first every time.
  EXPECT_EQ(count_operation("synchronize_actor_account"), cases.size());
}

TEST_F(ActorSessionTest, RefusedAssertionEndsBeforeTheListIsRead) {
  accounts_ = {session_account("dacc-1", true)};
  replies_["synchronize_actor_account"] = {"accounts", json::Value(json::Value::Array{})};
  auto result = synchronize_actor_account_with_service(*services_, assertion(), identity());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "desktop account service returned an unexpected response");
  EXPECT_EQ(count_operation("list_accounts"), 0u);
}

TEST_F(ActorSessionTest, ActorClientOfTheCurrentSession) {
  EXPECT_EQ(connect_actor_client_for_current_session(*services_).error().message,
            "this desktop application must be linked to a Quillmarsh actor account");
  link();
  auto client = connect_actor_client_for_current_session(*services_);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->base_url.href(), actor.base_url() + "/");
  EXPECT_EQ(client->identity, identity());

  // An expired session fails before anything else is looked at.
  auto expired = linked_session();
  expired.expiresAt = "2000-01-01T00:00:00Z";
  services_->service_endpoint = nullptr;
  EXPECT_EQ(build_actor_client(*services_, expired).error().message,
            "this desktop application must be linked to a Quillmarsh actor account");

  // The caller named by the account service decides, unchanged.
  caller_.applicationId = std::string(kSiblingApplicationId);
  EXPECT_EQ(connect_actor_client_for_current_session(*services_).error().message,
            "The OS-verified application is not Quillmarsh.");
}


// The session's gateway: its proofs are the client's, and the presence road
// asks the account service through the handle the credential holds. A
// supplied gateway replaces the installed one but not the session's checks.
TEST_F(ActorSessionTest, TheSessionClientAndItsGatewayShareOneCredential) {
  link();
  auto built = build_actor_session_client(*services_, linked_session());
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->client.gateway_proofs, built->gateway.proofs);
  ASSERT_TRUE(built->gateway.prove_first_native_host_presence);
  const account_service::FirstNativeKeysteadHostKey key{"ECDSA_P256_SHA256_X963", "protected_local_user_presence",
                                                        "p256:x963:" + std::string(88, 'A'), true};
  const auto asked_before = count_operation("first_native_keystead_host_presence");
  // The scripted service answers "updated", which is not a presence outcome.
  auto presence = built->gateway.prove_first_native_host_presence("realm-main", key, system_clock().now());
  EXPECT_FALSE(presence);
  EXPECT_EQ(count_operation("first_native_keystead_host_presence"), asked_before + 1);

  auto proofs = std::make_shared<test_support::HmacGatewayProofs>("k");
  services_->actor_gateway = [proofs](const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
    return keystead::ActorGateway{proofs, nullptr};
  };
  auto supplied = build_actor_session_client(*services_, linked_session());
  ASSERT_TRUE(supplied) << supplied.error().message;
  EXPECT_EQ(supplied->client.gateway_proofs, proofs);
  auto expired = linked_session();
  expired.expiresAt = "2000-01-01T00:00:00Z";
  EXPECT_EQ(build_actor_session_client(*services_, expired).error().message,
            "this desktop application must be linked to a Quillmarsh actor account");
}


// The program's synchronization for a browser-linked session against the
// fake actor service's routes, each answered only under a gateway proof the
// authentication service vouched for exactly that request.
class AccountSynchronizationTest : public ActorSessionTest {
 protected:
  void SetUp() override {
    ActorSessionTest::SetUp();
    link(linked_session("desktop_browser_authorization"));
    accounts_ = {session_account("dacc-1", true)};
    route("GET", "/actor/desktop/device-account/registry-record", [this] {
      {
        std::lock_guard lock(mutex_);
        operations_.push_back("registry_record");
      }
      // Slow enough that a second command's read would come in between.
      std::this_thread::sleep_for(std::chrono::milliseconds(record_delay_ms_));
      std::lock_guard lock(routes_mutex_);
      ++record_reads_;
      if (!registered_) return test_support::ScriptedAnswer::json(404, R"({"error":"not registered"})");
      return test_support::ScriptedAnswer::json(
          200, json::write_compact(json::to_value(account_service::kActorAccountSyncAssertion, record())));
    });
    route("POST", "/actor/desktop/device-account/enrollments", [this] {
      std::lock_guard lock(routes_mutex_);
      registered_ = true;
      return test_support::ScriptedAnswer::json(200, R"({"state":"enrolled"})");
    });
    route("POST", "/actor/desktop/keystead/app-instances", [this] {
      std::lock_guard lock(routes_mutex_);
      ++app_instance_calls_;
      return app_instances_answer_;
    });
  }

  void route(const std::string& method, const std::string& path, std::function<test_support::ScriptedAnswer()> answer) {
    actor.http().handle(method, path, [this, method, path, answer](const test_support::ReceivedRequest& request) {
      bool vouched = false;
      for (const auto& check : userauth.gateway_proof_checks()) {
        vouched = vouched || (check.bearer_ok && check.signature_ok &&
                              check.signed_text.find("\n" + method + "\n" + path + "\n") != std::string::npos);
      }
      if (!vouched || !request.header("x-quillmarsh-userauth-keystead-proof")) {
        return test_support::ScriptedAnswer::json(401, "{}");
      }
      return answer();
    });
  }

  account_service::ActorAccountSyncAssertion record() {
    account_service::ActorAccountSyncAssertion r;
    r.contract = "quillmarsh.device-account.actor-sync-assertion.v1";
    r.assertionId = "assert-0001";
    r.actorRuntimeId = "actor-rt-1";
    r.actorTrustKeyId = "trust-key-1";
    r.revision = 2;
    r.issuedAt = "2026-03-01T12:00:00Z";
    r.expiresAt = "2100-01-01T00:00:00Z";
    r.record = session_account("dacc-1", true);
    r.actorSignature = "c2lnbmF0dXJl";
    return r;
  }

  const json::Value* synchronized_assertion() {
    std::lock_guard lock(mutex_);
    const json::Value* found = nullptr;
    for (const auto& request : sent_) {
      const json::Value* operation = request.find("operation");
      if (operation != nullptr && *operation == json::Value("synchronize_actor_account")) {
        found = request.find("payload")->find("assertion");
      }
    }
    return found;
  }

  std::mutex routes_mutex_;
  int record_delay_ms_ = 0;
  bool registered_ = true;
  std::size_t record_reads_ = 0;
  std::size_t app_instance_calls_ = 0;
  test_support::ScriptedAnswer app_instances_answer_ = test_support::ScriptedAnswer::json(200, R"({"appInstances":[]})");
};

TEST_F(AccountSynchronizationTest, RegisteredAccountReachesTheAccountService) {
  auto synchronized = synchronize_device_account_from_actor(*services_, linked_session("desktop_browser_authorization"));
  ASSERT_TRUE(synchronized) << synchronized.error().message;
  EXPECT_EQ(app_instance_calls_, 1u);
  EXPECT_EQ(record_reads_, 1u);
  const json::Value* assertion = synchronized_assertion();
  ASSERT_NE(assertion, nullptr);
  EXPECT_EQ(*assertion->find("assertionId"), json::Value("assert-0001"));
  EXPECT_EQ(*assertion->find("record")->find("deviceAccountId"), json::Value("dacc-1"));
}

// The actor signs every read of the record under a new revision and the
// account service takes only revisions that move forward: two commands at
// once each read the record and hand it over in turn, never both reads first.
TEST_F(AccountSynchronizationTest, CommandsAtOnceReadAndHandOverTheRecordInTurn) {
  record_delay_ms_ = 300;
  const auto linked = linked_session("desktop_browser_authorization");
  auto other = std::async(std::launch::async, [&] { return synchronize_device_account_from_actor(*services_, linked); });
  auto synchronized = synchronize_device_account_from_actor(*services_, linked);
  auto also = other.get();
  ASSERT_TRUE(synchronized) << synchronized.error().message;
  ASSERT_TRUE(also) << also.error().message;
  std::vector<std::string> turns;
  {
    std::lock_guard lock(mutex_);
    std::copy_if(operations_.begin(), operations_.end(), std::back_inserter(turns), [](const std::string& name) {
      return name == "registry_record" || name == "synchronize_actor_account";
    });
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"registry_record", "synchronize_actor_account", "registry_record",
                                             "synchronize_actor_account"}));
}

TEST_F(AccountSynchronizationTest, UnregisteredDeviceIsEnrolledFirst) {
  registered_ = false;
  auto synchronized = synchronize_device_account_from_actor(*services_, linked_session("desktop_browser_authorization"));
  ASSERT_TRUE(synchronized) << synchronized.error().message;
  EXPECT_TRUE(registered_);
  EXPECT_EQ(record_reads_, 2u);
  EXPECT_NE(synchronized_assertion(), nullptr);
}

TEST_F(AccountSynchronizationTest, RefusedAppInstanceStopsBeforeAnythingIsStored) {
  app_instances_answer_ = test_support::ScriptedAnswer::json(403, R"({"error":"no\u0007"})");
  auto synchronized = synchronize_device_account_from_actor(*services_, linked_session("desktop_browser_authorization"));
  ASSERT_FALSE(synchronized);
  EXPECT_TRUE(synchronized.error().message.starts_with("actor-hub rejected the request (403")) << synchronized.error().message;
  EXPECT_EQ(synchronized.error().message.find('\x07'), std::string::npos);
  EXPECT_EQ(record_reads_, 0u);
  EXPECT_EQ(synchronized_assertion(), nullptr);
}

TEST_F(AccountSynchronizationTest, ConnectionStatusSynchronizesABrowserLinkedSessionWithoutAccount) {
  accounts_.clear();
  // The program's hook, over services of their own; the scripted account
  // service holds the account once it has been handed the record.
  auto base = std::make_shared<DesktopServices>(*services_);
  services_->synchronize_device_account = [this, base](const session::DesktopLinkedSession& linked) {
    {
      std::lock_guard lock(mutex_);
      accounts_ = {session_account("dacc-1", true)};
    }
    return synchronize_device_account_from_actor(*base, linked);
  };
  auto status = run("desktop_connection_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.text,
            R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account",)"
            R"("accountPosture":"verified_account"})");
  EXPECT_NE(synchronized_assertion(), nullptr);
  EXPECT_EQ(app_instance_calls_, 1u);
}

// The status of a device-native session: the session's Actor client is
// built first, and its failure is the status's own; once built, a host
// check that fails only withholds "connected". (The host check built the
// client inside itself, and the status dropped whatever it failed with: the
// person read the host-setup panel in place of the session's fault.)
TEST_F(ActorSessionTest, TheStatusFailsWhereTheSessionsActorClientCannotBeBuiltAndDropsOnlyAFailedHostCheck) {
  link();
  accounts_ = {session_account("dacc-1", true)};
  const std::string waiting = R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account",)"
                              R"("accountPosture":"protected_on_this_computer"})";
  authority::InstalledAuthorities elsewhere;
  elsewhere.binding.actor = {"https://other-actor.example", "realm-installed", "rt", "key"};
  elsewhere.binding.userauth = {userauth.base_url(), "realm-userauth", "rt", "key"};
  const struct {
    const char* name;
    bool installed_elsewhere;  // the installed authorities name another Actor
    Outcome<bool> host;        // what the host check answers
    bool ok;
    std::string answer;
    std::size_t host_checks;
  } rows[] = {
      {"the client cannot be built", true, true, false,
       "The linked session belongs to a different installed Actor authority.", 0},
      {"the host check fails", false, fail("actor-hub request failed: the actor cannot be reached"), true, waiting, 1},
      {"the host is not ready", false, false, true, waiting, 1},
      {"the host is ready", false, true, true,
       R"({"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    services_->installed_authorities = nullptr;
    if (row.installed_elsewhere) {
      services_->installed_authorities = [&elsewhere]() -> Outcome<authority::InstalledAuthorities> { return elsewhere; };
    }
    std::size_t checks = 0;
    services_->protected_host_ready = [&](const services::ActorClient& client,
                                          const session::DesktopLinkedSession& linked) -> Outcome<bool> {
      ++checks;
      EXPECT_EQ(client.base_url.href(), actor.base_url() + "/");
      EXPECT_EQ(linked.actorRegistrationId, "reg-0001");
      return row.host;
    };
    auto status = run("desktop_connection_status");
    EXPECT_EQ(status.ok, row.ok);
    EXPECT_EQ(status.text, row.answer);
    EXPECT_EQ(checks, row.host_checks);
  }
}

// With no device account held: a session linked elsewhere has its account
// synchronized from the Actor, and no transition route is read for it (an
// unreadable route entry once ended the status before any synchronization);
// the synchronization's failure is the status's. A device-native session
// reads the route, as a selection that does not fit does.
TEST_F(AccountSynchronizationTest, AnEmptyListSynchronizesASessionLinkedElsewhereWithoutReadingARoute) {
  const std::string linked_elsewhere = R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account",)"
                                       R"("accountPosture":"verified_account"})";
  const struct {
    const char* name;
    std::string provider;
    bool unreadable_route;
    Outcome<void> synchronized;
    bool ok;
    std::string answer;
    std::size_t synchronizations;
  } rows[] = {
      {"the synchronization succeeds", "desktop_browser_authorization", false, {}, true, linked_elsewhere, 1},
      {"the synchronization fails", "desktop_browser_authorization", false,
       fail("actor-hub rejected the request (403 Forbidden): no"), false,
       "actor-hub rejected the request (403 Forbidden): no", 1},
      {"an unreadable route entry", "desktop_browser_authorization", true, {}, true, linked_elsewhere, 1},
      {"a device-native session and an unreadable route entry", "device_native", true, {}, false,
       std::string(recovery::kRoutingInvalid), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link(linked_session(row.provider));
    const std::string route_entry = std::string(recovery::kRouteEntryPrefix) + ":" + std::string(kInstance);
    if (row.unreadable_route) {
      ASSERT_TRUE(custody::write_stored_credential(store_, recovery::kRouteServiceName, route_entry,
                                                   SecretBytes(std::span<const std::uint8_t>(
                                                       reinterpret_cast<const std::uint8_t*>("{"), 1))));
    } else {
      (void)custody::delete_stored_credential(store_, recovery::kRouteServiceName, route_entry);
    }
    {
      std::lock_guard lock(mutex_);
      accounts_.clear();
    }
    std::size_t synchronizations = 0;
    services_->synchronize_device_account = [&](const session::DesktopLinkedSession&) -> Outcome<void> {
      ++synchronizations;
      return row.synchronized;
    };
    services_->protected_host_ready = [](const services::ActorClient&, const session::DesktopLinkedSession&) {
      return Outcome<bool>(false);
    };
    auto status = run("desktop_connection_status");
    EXPECT_EQ(status.ok, row.ok);
    EXPECT_EQ(status.text, row.answer);
    EXPECT_EQ(synchronizations, row.synchronizations);
  }
}

// After a completed authority transition the replacement account is brought
// over from the replacement Actor, and the session's account must then be
// the one selected: a selection that still does not fit (another program
// chose another account in between) fails the status with that sentence,
// where it was once answered with the attention words.
TEST_F(AccountSynchronizationTest, AfterACompletedTransitionTheSessionsAccountMustBeTheSelectedOne) {
  test_support::FakeHttpService replacement_actor;
  replacement_actor.handle("GET", "/actor/desktop/device-account/registry-record",
                           [this](const test_support::ReceivedRequest& request) {
                             if (!request.header("x-quillmarsh-userauth-keystead-proof")) {
                               return test_support::ScriptedAnswer::json(401, "{}");
                             }
                             return test_support::ScriptedAnswer::json(
                                 200, json::write_compact(json::to_value(account_service::kActorAccountSyncAssertion,
                                                                         record())));
                           });
  const std::string new_actor = replacement_actor.base_url();
  ASSERT_TRUE(recovery::retain_authority_transition_route(
      store_,
      {"tr-1", "sha256:" + std::string(64, 'b'), "sha256:" + std::string(64, 'c'), "runtime-2", "reg-0002", new_actor},
      linked_session()));
  auto replacement = linked_session();
  replacement.actorRegistrationId = "reg-0002";
  replacement.actorBaseUrl = new_actor;
  link(replacement);
  auto replaced = [this](bool selected) {
    auto a = session_account("dacc-2", selected);
    a.actorRegistrationId = "reg-0002";
    return a;
  };
  // What the account service lists: the account of the Actor that was left;
  // the replacement account, selected, once it is handed over; then the
  // replacement account no longer selected.
  std::size_t lists = 0;
  more_answers_ = [&](const quillmarsh::testing::FakeRequest&,
                      const std::string& operation) -> std::optional<quillmarsh::testing::FakeAnswer> {
    if (operation == "list_accounts") {
      ++lists;
      if (lists == 1) accounts_ = {session_account("dacc-1", true)};
      if (lists == 2) accounts_ = {replaced(true)};
      if (lists >= 3) accounts_ = {replaced(false)};
    }
    return std::nullopt;
  };
  const std::vector<account_service::DeviceAccountRecord> unselected = {replaced(false)};
  const auto expected = installation::require_selected_device_account(unselected, "reg-0002", "as_0001", 2);
  ASSERT_FALSE(expected);
  auto status = run("desktop_connection_status");
  EXPECT_FALSE(status.ok) << status.text;
  EXPECT_EQ(status.text, expected.error().sentence());
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
  EXPECT_EQ(lists, 3u);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
