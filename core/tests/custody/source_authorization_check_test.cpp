// The source host's checks of the Actor service's source authorization,
// each failure with the transfer's own sentence.

#include <gtest/gtest.h>

#include <functional>

#include "base/time/rfc3339.hpp"
#include "core/custody/source_authorization_check.hpp"

namespace quillmarsh::custody {
namespace {

using admission::PortableSourceAuthorization;

const admission::PortableSourceAuthorizationKey kKey{
    "dck_0123456789abcdef", "ECDSA_P256_SHA256", {"EC", "P-256", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                                                   "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"}};
const SourceHost kHost{"app-one", "reg-one", {"linux", "quillmarsh.desktop", "signer-1"}};
constexpr std::string_view kInvitation = "kri_0123456789";

PortableSourceAuthorization good() {
  PortableSourceAuthorization a;
  a.contract = std::string(kSourceAuthorizationContract);
  a.authorizationId = "psa_1";
  a.actorRef = "actor_1";
  a.actorRuntimeId = "runtime-1";
  a.actorTrustKeyRef = "trust-1";
  a.actorRegistrationId = kHost.actorRegistrationId;
  a.sourceAppInstanceId = kHost.appInstanceId;
  a.sourceApplicationIdentity = kHost.applicationIdentity;
  a.sourceApplicationInstancePublicKey = "pub";
  a.sourceHostRef = "keystead-host:app-one";
  a.sourceAuthorizationKey = kKey;
  a.invitationId = std::string(kInvitation);
  a.roles = {"portable_key_source", "keystead_host"};
  a.inventoryStatus = "active";
  a.issuedAt = "2026-12-17T10:00:00Z";
  a.expiresAt = "2026-12-17T10:05:00Z";
  a.actorSignature = "Ed25519:runtime-1:c2lnbmF0dXJl";
  return a;
}

class SourceAuthorizationCheck : public ::testing::Test {
 protected:
  SourceAuthorizationCheck() { clock_.set(*parse_rfc3339("2026-12-17T10:00:10Z")); }
  Outcome<void> check(const PortableSourceAuthorization& a) {
    return check_portable_source_authorization(a, kKey, kInvitation, kHost, clock_);
  }
  ManualClock clock_;
};

TEST_F(SourceAuthorizationCheck, AFittingAnswerPassesAtItsBounds) {
  EXPECT_TRUE(check(good()));
  auto exactly_300 = good();
  exactly_300.expiresAt = "2026-12-17T10:05:00.000000000Z";
  EXPECT_TRUE(check(exactly_300));
  auto issued_30_ahead = good();
  issued_30_ahead.issuedAt = "2026-12-17T10:00:40Z";
  issued_30_ahead.expiresAt = "2026-12-17T10:01:00Z";
  EXPECT_TRUE(check(issued_30_ahead));
  auto longer_signature = good();
  longer_signature.actorSignature = "Ed25519:runtime-1:";
  EXPECT_TRUE(check(longer_signature));
}

TEST_F(SourceAuthorizationCheck, EveryFailedCheckGivesTheTransfersOwnSentence) {
  const std::vector<std::pair<std::string_view, std::function<void(PortableSourceAuthorization&)>>> cases = {
      {"unparsable issuedAt", [](auto& a) { a.issuedAt = "yesterday"; }},
      {"other contract", [](auto& a) { a.contract += "2"; }},
      {"other invitation", [](auto& a) { a.invitationId = "kri_9999999999"; }},
      {"key differs in y", [](auto& a) { a.sourceAuthorizationKey.publicKeyJwk.y[0] = 'z'; }},
      {"other app instance", [](auto& a) { a.sourceAppInstanceId = "app-two"; }},
      {"other host ref", [](auto& a) { a.sourceHostRef = "keystead-host:APP-ONE"; }},
      {"other registration", [](auto& a) { a.actorRegistrationId = "reg-two"; }},
      {"other signer", [](auto& a) { a.sourceApplicationIdentity.signerIdentity = "signer-2"; }},
      {"blank authorization id", [](auto& a) { a.authorizationId = "   "; }},
      {"blank runtime id", [](auto& a) { a.actorRuntimeId = "\u3000"; }},
      {"inventory Active", [](auto& a) { a.inventoryStatus = "Active"; }},
      {"third role", [](auto& a) { a.roles.push_back("other"); }},
      {"role twice", [](auto& a) { a.roles = {"keystead_host", "keystead_host"}; }},
      {"issued 31 s ahead", [](auto& a) {
         a.issuedAt = "2026-12-17T10:00:41Z";
         a.expiresAt = "2026-12-17T10:01:00Z";
       }},
      {"expired", [](auto& a) { a.expiresAt = "2026-12-17T10:00:10Z"; }},
      {"expires at issue, both ahead", [](auto& a) {
         a.issuedAt = "2026-12-17T10:00:20Z";
         a.expiresAt = "2026-12-17T10:00:20Z";
       }},
      {"300 s and a nanosecond", [](auto& a) { a.expiresAt = "2026-12-17T10:05:00.000000001Z"; }},
      {"lower-case prefix", [](auto& a) { a.actorSignature = "ed25519:runtime-1:c2ln"; }},
      {"prefix without colon", [](auto& a) { a.actorSignature = "Ed25519:runtime-1"; }},
  };
  for (const auto& [name, spoil] : cases) {
    auto answer = good();
    spoil(answer);
    auto checked = check(answer);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message, kSourceAuthorizationInvalid) << name;
  }
}

}  // namespace
}  // namespace quillmarsh::custody
