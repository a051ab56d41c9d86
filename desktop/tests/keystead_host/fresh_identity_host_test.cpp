// The fresh-identity entry of the protected host run: the candidate session
// gets this computer's ready host at the fake actor service, with the test
// P-256 helper as a real program, when the account service's slot names it;
// no account synchronization follows; and what the entry refuses.

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/account_service/fresh_identity_slot.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/host_presence.hpp"
#include "desktop/src/keystead_host/fresh_identity_host.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

class FreshIdentityHost : public KeysteadHostCommands {
 protected:
  // The account service's slot: the old app instance active and the given
  // candidate pending.
  void slot_names(std::string candidate) {
    account_service::FreshIdentityCredentialSlotRecord slot;
    slot.contract = std::string(account_service::kFreshIdentitySlotContract);
    slot.physicalAppInstanceId = "inst-old-0001";
    slot.activeAppInstanceId = "inst-old-0001";
    slot.pendingCandidateAppInstanceId = std::move(candidate);
    slot.pendingExpiresAt = in(std::chrono::hours(1));
    slot.updatedAt = in(std::chrono::seconds(0));
    ASSERT_TRUE(account_service::validate_fresh_identity_credential_slot(slot));
    std::lock_guard lock(mutex_);
    replies_["describe_fresh_identity_credential_slot"] = {
        "fresh_identity_credential_slot", json::to_value(account_service::kFreshIdentityCredentialSlotRecord, slot)};
  }
};

TEST_F(FreshIdentityHost, TheCandidateBecomesTheReadyHostWithoutAccountSynchronization) {
  accounts_ = {account("dacc_1", "A", true)};
  slot_names(std::string(kInstance));
  const auto candidate = linked_session("device_native");
  // The candidate was provisioned with its own gateway key and installed
  // credential.
  store_session(candidate);

  auto view = activate_host_for_fresh_identity_candidate(*services_, candidate);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view, (keystead::FirstNativeKeysteadHostActivationView{"active", "protected_host_ready"}));
  ASSERT_TRUE(actor_.host_state());
  EXPECT_EQ(actor_.host_state()->state, "ready");
  EXPECT_EQ(presence_asked_, 1);
  EXPECT_EQ(count_operation("synchronize_actor_account"), 0u);
  // The slot was asked before the run and again around the person's approval.
  EXPECT_GE(count_operation("describe_fresh_identity_credential_slot"), 2u);
  auto key = open_session_host_key(*services_, candidate, false);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(actor_.host_state()->publicKey, key->descriptor.publicKey);
}

TEST_F(FreshIdentityHost, WhatTheEntryRefusesBeforeAnyKeyIsMade) {
  accounts_ = {account("dacc_1", "A", true)};
  struct Row {
    const char* what;
    std::string provider;
    std::string slot_candidate;  // empty: the account service answers no slot
    std::string sentence;
  };
  const Row rows[] = {
      {"a session linked in the browser", "desktop_browser_authorization", std::string(kInstance),
       "First native Keystead-host activation requires the exact device-native Quillmarsh session."},
      {"a slot naming another candidate", "device_native", "inst-other-0001",
       std::string(kFreshIdentityCandidateNotAuthorized)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    slot_names(row.slot_candidate);
    auto view = activate_host_for_fresh_identity_candidate(*services_, linked_session(row.provider));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, row.sentence);
  }
  EXPECT_EQ(presence_asked_, 0);
  EXPECT_EQ(actor_.challenges_issued(), 0u);
  EXPECT_FALSE(actor_.host_state());
}

// Between the steps of the run the candidate is read back from its own
// installed credential: a credential or slot that changed stops the run, and
// a credential that cannot be read is told in its own words.
TEST_F(FreshIdentityHost, EveryLaterCheckReadsTheCandidateBack) {
  accounts_ = {account("dacc_1", "A", true)};
  slot_names(std::string(kInstance));
  const auto candidate = linked_session("device_native");
  store_session(candidate);
  auto context = prepare_fresh_identity_protected_context(*services_, candidate);
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_TRUE(context->fromInstalledCredential);
  ASSERT_TRUE(context->selectedAccount);
  EXPECT_TRUE(load_protected_actor_session(*services_, *context));

  const std::string changed(kSessionChangedNoApproval);
  slot_names("inst-other-0001");
  EXPECT_EQ(load_protected_actor_session(*services_, *context).error().message, changed);
  slot_names(std::string(kInstance));
  EXPECT_TRUE(load_protected_actor_session(*services_, *context));

  auto refreshed = candidate;
  refreshed.expiresAt = "2099-01-01T00:00:00Z";
  store_session(refreshed);
  EXPECT_EQ(load_protected_actor_session(*services_, *context).error().message, changed);
  // The account service is reached before the sessions are compared: with
  // it gone, its failure is what is told, though the session changed too.
  const auto connect = services_->account_service;
  const std::string gone = "account-service named pipe is unavailable";
  services_->account_service = [gone]() -> Outcome<account_service::AccountServiceClient> { return fail(gone); };
  EXPECT_EQ(load_protected_actor_session(*services_, *context).error().message, gone);
  services_->account_service = connect;
  store_session(candidate);
  EXPECT_TRUE(load_protected_actor_session(*services_, *context));

  // The device account selected for the candidate went away.
  accounts_ = {};
  EXPECT_EQ(load_protected_actor_session(*services_, *context).error().message, changed);
  accounts_ = {account("dacc_1", "A", true)};

  // No installed credential for the candidate at all.
  auto other = *context;
  other.session.appInstanceId = "inst-none-0001";
  slot_names("inst-none-0001");
  auto unread = load_protected_actor_session(*services_, other);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().message, changed);
  EXPECT_EQ(actor_.challenges_issued(), 0u);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
