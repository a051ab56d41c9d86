// The protected host's command fixture: a fresh installation with a
// device-native session of the fake actor service, the test P-256 helper and
// the fake actor's answers set for a first activation. Feature commands that
// act as the ready host start from it.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::desktop::testing {

inline const services::ActorRequestIdentity kIdentity{.principalId = "prn_0001",
                                               .accountSpaceId = "as_0001",
                                               .actorRegistrationId = "reg-0001",
                                               .appInstanceId = std::string(kInstance),
                                               .platform = "linux",
                                               .applicationId = std::string(kApp),
                                               .signerIdentity = "signer.tarnwick",
                                               .accountSpaceRevision = 2};
inline const std::string kRealm = "realm-main";

inline session::DesktopLinkedSession linked_session_at(std::string actor_url, std::string provider) {
  return session::DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = kIdentity.principalId,
      .accountSpaceId = kIdentity.accountSpaceId,
      .accountSpaceRevision = kIdentity.accountSpaceRevision,
      .actorRegistrationId = kIdentity.actorRegistrationId,
      .actorBaseUrl = std::move(actor_url),
      .deviceId = "device-0001",
      .appInstanceId = std::string(kInstance),
      .applicationId = std::string(kApp),
      .platform = "linux",
      .signerIdentity = kIdentity.signerIdentity,
      .runtimeFamilies = {"home"},
      .authProvider = std::move(provider),
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "2029-01-01T00:00:00+00:00",
      .expiresAt = "2100-01-01T00:00:00Z",
  };
}

inline std::string at(UtcTime from, std::chrono::seconds offset) { return format_rfc3339_seconds(from + offset); }
inline std::string in(std::chrono::seconds offset) { return at(system_clock().now(), offset); }

class KeysteadHostCommands : public GateFixture {
 protected:
  void SetUp() override {
    GateFixture::SetUp();
    if (HasFatalFailure()) return;
    // One reading of the clock for every time of the actor's answers: two
    // readings on either side of a second's turn would make the intents'
    // 300 s lifetime 301 s, which the signer refuses.
    const UtcTime now = system_clock().now();
    actor_.created_at = at(now, std::chrono::seconds(0));
    actor_.expires_at = at(now, std::chrono::seconds(300));
    actor_.challenge_expires_at = at(now, std::chrono::seconds(100));
    actor_.registered_at = at(now, std::chrono::seconds(0));
    actor_.registry_after_enrollment = registry_record();
    services_->native_operations = &lock_;
    services_->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
      if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(userauth_.base_url() + "/");
      if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(actor_.base_url() + "/");
      return fail("Unsupported authority selection: " + std::string(key));
    };
    services_->actor_realm_id = []() -> Outcome<std::string> { return kRealm; };
    services_->protected_helper = [this]() -> Outcome<keystead::ProtectedPresenceHelper> { return helper_.context(); };
    services_->actor_trust_keys = [this]() -> Outcome<signing::TrustedAttestationKeys> { return actor_.trusted_keys(); };
    services_->actor_gateway = [this](const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
      keystead::ActorGateway gateway;
      gateway.proofs = actor_.proofs();
      gateway.prove_first_native_host_presence =
          [this](std::string_view, const account_service::FirstNativeKeysteadHostKey& key,
                 UtcTime) -> Result<host::FirstNativeHostPresence, services::CoreError> {
        ++presence_asked_;
        host::FirstNativeHostPresence presence;
        presence.request = {std::string(host::kFirstNativeHostActivationIntent),
                            std::string(host::kFirstNativeHostChallengeRequestContract), key,
                            {"sha256:" + std::string(64, 'e'), std::string(host::kDesktopPresenceProvider)}};
        presence.request_json = host::write_first_native_host_challenge_request(presence.request);
        presence.gateway_proof =
            actor_.proofs()->proof_for("POST", keystead::kFirstNativeHostChallengesPath, presence.request_json);
        return presence;
      };
      return gateway;
    };
    const auto* services = services_.get();
    services_->protected_host_ready = [services](const services::ActorClient& client,
                                                 const session::DesktopLinkedSession& linked) -> Outcome<bool> {
      auto state = check_protected_host_ready(*services, client, linked);
      if (!state) return unexpected(state.error());
      return state->state == "ready";
    };
  }

  // Every host signing of a command shows the helper the request it signs,
  // so that the person's approval names it.
  void TearDown() override {
    EXPECT_TRUE(helper_.every_signing_shown()) << ::testing::PrintToString(helper_.signings());
    GateFixture::TearDown();
  }

  // A session of the installed actor authority: the fake actor service.
  session::DesktopLinkedSession linked_session(std::string provider) const {
    return linked_session_at(actor_.base_url(), std::move(provider));
  }

  static json::Value registry_record() {
    return test_support::registry_record_of(
        {"dacc_1", kIdentity.actorRegistrationId, kIdentity.accountSpaceId, 2, "A"});
  }

  void store_session(const session::DesktopLinkedSession& linked) {
    auto gateway = gateway::open_gateway_client(store_, kApp, kInstance);
    ASSERT_TRUE(gateway);
    ManualClock before(*parse_rfc3339("2025-06-01T00:00:00Z"));
    ASSERT_TRUE(session::store_installed_session_credential(*gateway, std::string(40, 'a'), std::nullopt, linked,
                                                            before));
  }

  keystead::testdata::HelperFixture helper_;
  test_support::FakeKeysteadActor actor_{kIdentity, kRealm};
  NativeAccountOperationLock lock_;
  int presence_asked_ = 0;
};

// The host already active and its signer ready: the device-native session
// stored, the host key made by the test helper, the actor's host state naming
// it, one selected device account, the installed authorities at the fakes,
// and one held clock that the program and the feature's fake routes share, so
// that a slow run never sees an intent expire.
class ReadyHostCommands : public KeysteadHostCommands {
 protected:
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    if (HasFatalFailure()) return;
    store_session(linked_session("device_native"));
    auto key = open_session_host_key(*services_, linked_session("device_native"), true);
    ASSERT_TRUE(key) << key.error().message;
    host_ = keystead::NativeHostState{std::string(keystead::kNativeHostStateContract), kIdentity.principalId,
                                      kIdentity.actorRegistrationId, kIdentity.appInstanceId, "dev-0001",
                                      key->descriptor.publicKey, keystead::desktop_key_ref(key->descriptor.publicKey),
                                      "ready"};
    actor_.set_host_state(host_);
    accounts_ = {account("dacc_1", "A", true)};
    installed_.binding.actor.baseUrl = actor_.base_url();
    installed_.binding.actor.realmId = kRealm;
    installed_.binding.userauth.baseUrl = userauth_.base_url();
    services_->installed_authorities = [this]() -> Outcome<authority::InstalledAuthorities> { return installed_; };
    services_->clock = &clock_;
  }

  keystead::NativeHostState host_;
  authority::InstalledAuthorities installed_;
  ManualClock clock_{system_clock().now()};
};

}  // namespace quillmarsh::desktop::testing
