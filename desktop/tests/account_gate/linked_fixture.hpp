#pragma once

// The gate fixture with the remote services a linked installation talks to:
// the fake authentication service that vouches for gateway proofs, the fake
// actor service of the alignment and the device-account grant, the session
// exchanges, and the sign-in method routes, all on loopback; and a stored
// linked session of the caller's app instance when a test links one.

#include "core/gateway/gateway_key.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"
#include "tests/support/alignment_fake_services.hpp"
#include "tests/support/fake_sign_in_methods.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::desktop::testing {

inline const std::string kLinkedToken = "tok_" + std::string(40, 'k');
inline constexpr std::string_view kRealm = "realm-0001";

inline std::string attestation_for(std::string_view token) {
  return R"({"claims":{"bearerSha256":")" + crypto::to_hex(crypto::sha256(token)) +
         R"("},"version":"quillmarsh-native-session-route-v1"})";
}

class LinkedFixture : public GateFixture {
 protected:
  void SetUp() override {
    GateFixture::SetUp();
    // The identity the alignment records name.
    caller_ = {"windows", std::string(kApp), std::string(kInstance), signer_};
    services_->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
      if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(userauth.base_url() + "/");
      if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(actor.base_url() + "/");
      return fail("Unsupported authority selection: " + std::string(key));
    };
    services_->actor_realm_id = []() -> Outcome<std::string> { return std::string(kRealm); };
  }

  gateway::GatewayClient gateway() { return *gateway::open_gateway_client(store_, kApp, kInstance); }

  session::DesktopLinkedSession linked_session(std::string provider = "device_native") {
    return session::DesktopLinkedSession{
        .contract = std::string(session::kLinkedSessionContract),
        .principalId = "prn_0001",
        .accountSpaceId = "as_0001",
        .accountSpaceRevision = 2,
        .actorRegistrationId = "reg-0001",
        .actorBaseUrl = actor.base_url(),
        .deviceId = "device_0001",
        .appInstanceId = std::string(kInstance),
        .applicationId = std::string(kApp),
        .platform = "windows",
        .signerIdentity = signer_,
        .runtimeFamilies = {"home"},
        .authProvider = std::move(provider),
        .assuranceClass = "device_key_unattested_desktop",
        .linkedAt = "2026-03-01T12:00:00Z",
        .expiresAt = "2100-01-01T00:00:00Z",
    };
  }

  // Stores a linked session of the caller's app instance (and its gateway
  // key) that the fake services accept.
  void link(const session::DesktopLinkedSession& linked, const std::string& token = kLinkedToken) {
    userauth.accept_session(std::string(kInstance), token, attestation_for(token));
    methods.accept({token, linked.deviceId, linked.principalId, linked.actorRegistrationId});
    auto kept = session::store_installed_session_credential(gateway(), token, attestation_for(token), linked);
    ASSERT_TRUE(kept) << kept.error().sentence();
  }
  void link() { link(linked_session()); }

  Result<session::DesktopLinkedSession, services::CoreError> stored_session() {
    return session::load_installed_session_credential_from(store_, kApp, kInstance,
                                                           {"windows", std::string(kApp), signer_});
  }

  // The alignment records name this signer. A signer the account service
  // verified always keeps to the identifier rule, which a device-native
  // sign-in checks before anything is sent: a fixture that signs in
  // device-natively sets such a signer in its constructor.
  std::string signer_ = "CN=Tarnwick";
  test_support::FakeUserauth userauth;
  test_support::AlignmentFakeActor actor{userauth};
  test_support::AlignmentFakeUserauthExchanges exchanges{userauth};
  test_support::FakeSignInMethods methods{userauth.http()};
};

}  // namespace quillmarsh::desktop::testing
