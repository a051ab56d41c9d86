// Connecting through a device account the account service holds: the
// request for the sibling application, and the delivered grant consumed at
// the fake actor service and exchanged at the fake authentication service
// into this app instance's installed session.

#include <gtest/gtest.h>

#include <regex>

#include "base/time/rfc3339.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/device_account_bootstrap.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

namespace fixtures = alignment::testing;

class DeviceAccountBootstrapTest : public LinkedFixture {
 protected:
  // The base fixture is set up first, then the reply to begin_bootstrap is put in place. Every
  // begin call in these tests gets this same req-0001 back, so differences between two calls must
  // be looked for in what was sent, not in the answer.
  void SetUp() override {
    LinkedFixture::SetUp();
    account_service::LocalBootstrapRequest request;
    request.contract = "quillmarsh.desktop.app-bootstrap-request.v1";
    request.requestId = "req-0001";
    request.deviceAccountId = "dacc-1";
    request.targetApplicationId = std::string(kApp);
    request.state = "pending_approval";
    request.expiresAt = "2100-01-01T00:05:00.000Z";
    replies_["begin_bootstrap"] = {"bootstrap_request", json::to_value(account_service::kLocalBootstrapRequest, request)};
  }

  // Finds the first recorded request for an operation, even when later ones exist, and gives null
  // when there is none. The pointer leads into the recorded requests and outlives the lock, so
  // copy what is needed before running another command.
  const json::Value* sent_payload(std::string_view operation) {
    std::lock_guard lock(mutex_);
    for (const auto& request : sent_) {
      const auto* name = request.find("operation");
      if (name != nullptr && name->is_string() && name->as_string() == operation) return request.find("payload");
    }
    return nullptr;
  }
};

TEST_F(DeviceAccountBootstrapTest, BeginOpensARequestForTheOneSelectedAlignedAccount) {
  // The chosen account sits between one that is aligned but not selected and one that is neither,
  // so taking the first or the last record would send the wrong id.
  accounts_ = {account("dacc-0", "Other", false), account("dacc-1", "Chosen", true),
               account("dacc-2", "Unaligned", false, "pending")};
  const auto before = services_->clock->now();
  auto answer = run("begin_device_account_bootstrap");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"requestId":"req-0001","state":"waiting_for_chatterly"})");

  const json::Value* payload = sent_payload("begin_bootstrap");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->find("deviceAccountId")->as_string(), "dacc-1");
  // The request carries the public key of this installation's gateway, which ties the later grant
  // to a key held here.
  EXPECT_EQ(payload->find("targetPublicKey")->as_string(), gateway().public_key_text());
  // The whole text must match: exactly 64 lower-case hex digits, with no prefix.
  EXPECT_TRUE(std::regex_match(payload->find("challengeHash")->as_string().str(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(*payload->find("runtimeFamilies"), json::Value(json::Value::Array{json::Value("home")}));
  const std::string now = payload->find("now")->as_string();
  const std::string expires = payload->find("expiresAt")->as_string();
  // Exactly three fraction digits and a literal Z are required; an offset such as +00:00 or a time
  // without milliseconds would not match.
  const std::regex millis_utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(now, millis_utc)) << now;
  EXPECT_TRUE(std::regex_match(expires, millis_utc)) << expires;
  // The request lives five minutes: 5 × 60 × 1000 = 300,000 milliseconds. Both times must come
  // from one reading of the clock for the difference to be exact.
  EXPECT_EQ(parse_rfc3339(expires)->unix_millis() - parse_rfc3339(now)->unix_millis(), 300'000);
  // One millisecond of slack is allowed between the time taken before the call and the time sent
  // as text.
  EXPECT_GE(parse_rfc3339(now)->unix_millis(), before.unix_millis() - 1);

  // Each call is a new request with a new challenge.
  const std::string first_hash = payload->find("challengeHash")->as_string();
  ASSERT_TRUE(run("begin_device_account_bootstrap").ok);
  EXPECT_EQ(count_operation("begin_bootstrap"), 2u);
  std::lock_guard lock(mutex_);
  // The second request has to be read from the end of the list, because sent_payload would return
  // the first one again. This relies on begin_bootstrap being the last thing the command sends.
  EXPECT_NE(sent_.back().find("payload")->find("challengeHash")->as_string(), first_hash);
}

// Selected and aligned must hold for the same record, and for one record only. In the last case
// one account is selected and another is aligned, which together still count as none.
TEST_F(DeviceAccountBootstrapTest, BeginNeedsExactlyOneSelectedAlignedAccount) {
  const std::vector<std::pair<std::string, std::vector<account_service::DeviceAccountRecord>>> cases = {
      {"no account", {}},
      {"none selected", {account("dacc-1", "A")}},
      {"two selected and aligned", {account("dacc-1", "A", true), account("dacc-2", "B", true)}},
      {"selected but not aligned, aligned but not selected",
       {account("dacc-1", "A", true, "pending"), account("dacc-2", "B", false)}},
  };
  for (const auto& [name, accounts] : cases) {
    SCOPED_TRACE(name);
    accounts_ = accounts;
    auto answer = run("begin_device_account_bootstrap");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Select one aligned Device Account before connecting Quillmarsh.");
  }
  // Checked after the loop, so it covers all four cases at once.
  EXPECT_EQ(count_operation("begin_bootstrap"), 0u);
  // No gateway key was made for a refused call.
  EXPECT_FALSE(gateway::open_existing_gateway_client(store_, kApp, kInstance));
}

TEST_F(DeviceAccountBootstrapTest, BeginRefusesAnotherCallerBeforeReadingAccounts) {
  accounts_ = {account("dacc-1", "A", true)};
  // The sibling application is a known one, yet it may not open a request on this application's
  // behalf. A perfectly good account is in place, so the caller alone causes the refusal.
  caller_.applicationId = std::string(kSiblingApplicationId);
  auto answer = run("begin_device_account_bootstrap");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "The OS-verified application is not Quillmarsh.");
  // The caller check comes first, so a refused caller cannot cause the account list to be read.
  EXPECT_EQ(count_operation("list_accounts"), 0u);
}

// The row is built from the request alone, so no fixture is needed. The name is Chatterly for the
// one exact identifier; a capital letter in it, or an identifier nobody knows, gives Quillmarsh.
// The other fields are copied over unchanged.
TEST(PendingDeviceAccountBootstrapRow, NamesTheSiblingOnlyByItsExactIdentifier) {
  account_service::LocalBootstrapRequest request;
  request.requestId = "req-1";
  request.deviceAccountId = "dacc-1";
  request.expiresAt = "2100-01-01T00:00:00Z";
  request.state = "approved";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com.tarnwick.desktop.chatterly", "Chatterly"},
      {"com.tarnwick.desktop.Chatterly", "Quillmarsh"},
      {"com.tarnwick.desktop.quillmarsh", "Quillmarsh"},
      {"com.example.unknown", "Quillmarsh"},
  };
  for (const auto& [target, name] : cases) {
    request.targetApplicationId = target;
    const auto row = pending_device_account_bootstrap_row(request);
    EXPECT_EQ(row, (PendingDeviceAccountBootstrapView{"req-1", name, "dacc-1", "2100-01-01T00:00:00Z", "approved"}))
        << target;
  }
  // The request still holds the target of the last case, com.example.unknown, hence the Quillmarsh
  // name. The text also fixes the order of the members.
  EXPECT_EQ(json::write_text(kPendingDeviceAccountBootstrapView, pending_device_account_bootstrap_row(request)),
            R"({"requestId":"req-1","appName":"Quillmarsh","deviceAccountId":"dacc-1",)"
            R"("expiresAt":"2100-01-01T00:00:00Z","state":"approved"})");
}

class GrantCompletionTest : public DeviceAccountBootstrapTest {
 protected:
  // Replaces the reply to deliver_ready_bootstrap, so the next completion picks up this delivery.
  // A test can call it again for each case.
  void deliver(const account_service::desktop::AccountBootstrapDelivery& delivery) {
    replies_["deliver_ready_bootstrap"] = {"bootstrap_delivery",
                                           json::to_value(account_service::desktop::kAccountBootstrapDelivery, delivery)};
  }
};

TEST_F(GrantCompletionTest, DeliveredGrantBecomesThisInstancesSession) {
  // Grant, assertion and delivery are all made for this one key. A different key in any of them
  // would break the chain from the delivery to the stored session.
  auto key = gateway();
  actor.set_grant(fixtures::grant_record(key),
                  json::Value(json::Value::Object{{"actorAssertion", fixtures::device_account_assertion(key)}}));
  const auto delivery = fixtures::delivery(key);
  deliver(delivery);

  auto answer = run("complete_device_account_bootstrap");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The page is told the local request id, the one it can match to its own request, and not the
  // grant's id.
  EXPECT_EQ(answer.text, R"({"requestId":")" + delivery.localRequestId + R"(","state":"session_ready"})");
  // The grant is consumed once and the assertion exchanged once, each with a valid signature. A
  // second attempt with the same grant would show up in these counts.
  ASSERT_EQ(actor.checks().size(), 1u);
  EXPECT_TRUE(actor.checks()[0].signature_ok);
  ASSERT_EQ(exchanges.checks().size(), 1u);
  EXPECT_TRUE(exchanges.checks()[0].signature_ok);

  auto linked = stored_session();
  ASSERT_TRUE(linked) << linked.error().sentence();
  EXPECT_EQ(linked->authProvider, "device_account_bootstrap");
  EXPECT_EQ(linked->assuranceClass, "device_account_linked");
  // The resolved actor address without its trailing "/".
  EXPECT_EQ(linked->actorBaseUrl, actor.base_url());
}

TEST_F(GrantCompletionTest, RefusedDeliveriesReachNoServiceAndKeepNothing) {
  auto key = gateway();
  // The actor service is ready to accept the unchanged delivery, so a refusal below can only come
  // from the change made to it.
  actor.set_grant(fixtures::grant_record(key),
                  json::Value(json::Value::Object{{"actorAssertion", fixtures::device_account_assertion(key)}}));
  struct Case {
    std::string name;
    std::function<void(account_service::desktop::AccountBootstrapDelivery&)> change;
  };
  const std::vector<Case> cases = {
      {"state ready", [](auto& d) { d.state = "ready"; }},
      {"reference to another grant", [](auto& d) { d.actorGrantRef = "actor:device-account-bootstrap:grant-0002"; }},
      {"grant id outside the id rule", [](auto& d) {
         // Both fields change together so that the reference still agrees with the id. Otherwise
         // the mismatch rule of the case before could refuse it and the id rule would go untested.
         d.grantId = "../grant";
         d.actorGrantRef = "actor:device-account-bootstrap:../grant";
       }},
      {"another app instance", [](auto& d) { d.audienceAppInstanceId = "inst-0002"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh delivery, so one change does not carry over into the next.
    auto d = fixtures::delivery(key);
    c.change(d);
    deliver(d);
    auto answer = run("complete_device_account_bootstrap");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "desktop Keystead alignment bootstrap is invalid or mismatched");
  }
  // The delivery is checked in full before the first request goes out, so after all four cases
  // neither service has heard anything.
  EXPECT_TRUE(actor.http().requests().empty());
  EXPECT_TRUE(exchanges.checks().empty());
  EXPECT_FALSE(stored_session());
}

TEST_F(GrantCompletionTest, ActorRefusalIsReportedWithItsFixedDetail) {
  auto key = gateway();
  // The actor service knows another grant for this key.
  auto other = fixtures::grant_record(key);
  // Key and delivery stay right and only the challenge on the service's side differs. The local
  // checks therefore pass, and the actor service is the one to refuse.
  other.as_object().insert_or_assign("challenge", json::Value("another challenge"));
  actor.set_grant(other, json::Value(json::Value::Object{{"actorAssertion", fixtures::device_account_assertion(key)}}));
  deliver(fixtures::delivery(key));
  auto answer = run("complete_device_account_bootstrap");
  EXPECT_FALSE(answer.ok);
  // Start and end are compared separately, which leaves the status between the brackets open while
  // the detail after it stays fixed.
  EXPECT_TRUE(answer.text.starts_with("actor-hub rejected the request (")) << answer.text;
  EXPECT_TRUE(answer.text.ends_with("): Actor rejected the pre-session target proof")) << answer.text;
  EXPECT_FALSE(stored_session());
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
