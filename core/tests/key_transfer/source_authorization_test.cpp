#include "core/key_transfer/source_authorization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {
namespace {

using namespace std::chrono_literals;

const UtcTime kNow = parse_rfc3339("2026-05-01T10:00:00Z").value();
const auto kActor = crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 7)).value();

admission::PortableSourceAuthorizationKey source_key() {
  return {"dck_0123456789abcdef01234567", "ECDSA_P256_SHA256",
          {"EC", "P-256", std::string(43, 'x'), std::string(43, 'y')}};
}

std::vector<std::uint8_t> actor_key_bytes() {
  const auto b = kActor.public_key().bytes();
  return {b.begin(), b.end()};
}

void sign(admission::PortableSourceAuthorization& a) {
  json::Value v = admission::portable_source_authorization_value(a);
  v.as_object().erase("actorSignature");
  const auto text = canonical_json_bytes(v).value();
  const auto sig = kActor.sign(crypto::as_bytes(text));
  a.actorSignature = "Ed25519:" + a.actorRuntimeId + ":" + base64_encode(sig);
}

admission::PortableSourceAuthorization authorization() {
  admission::PortableSourceAuthorization a{
      .contract = "quillmarsh.keystead.portable-source-authorization.v1",
      .authorizationId = "psa_1",
      .actorRef = "actor:1",
      .actorRuntimeId = "runtime-1",
      .actorTrustKeyRef = "ed25519:" + base64_encode(actor_key_bytes()),
      .actorRegistrationId = "reg-1",
      .sourceAppInstanceId = "app-source",
      .sourceApplicationIdentity = {"linux", "com.tarnwick.desktop.quillmarsh", "signer"},
      .sourceApplicationInstancePublicKey = "pk",
      .sourceHostRef = "keystead-host:app-source",
      .sourceAuthorizationKey = source_key(),
      .invitationId = "kri_0123456789abcdef",
      .roles = {"portable_key_source", "keystead_host", "keystead_host"},
      .inventoryStatus = "active",
      .issuedAt = "2026-05-01T09:59:00Z",
      .expiresAt = "2026-05-01T10:04:00Z",
      .actorSignature = "",
  };
  sign(a);
  return a;
}

std::string run(const admission::PortableSourceAuthorization& a, UtcTime now = kNow,
                ActorTrustKeys keys = {{"runtime-1", actor_key_bytes()}}) {
  auto r = check_portable_source_authorization(a, "kri_0123456789abcdef", "keystead-host:app-source", source_key(),
                                               keys, now);
  return r ? "ok" : r.error().message;
}

TEST(SourceAuthorization, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(admission::PortableSourceAuthorization&)> change;
    bool resign;
    std::string expected;
  };
  const std::string inactive(kNotActiveSourceHost);
  const Case cases[] = {
      {"valid", [](auto&) {}, false, "ok"},
      {"offset", [](auto& a) { a.issuedAt = "2026-05-01 10:59:00+01:00"; }, true, "ok"},
      {"issue time first", [](auto& a) { a.issuedAt = "x"; a.contract = "y"; }, true,
       "source authorization issue time is invalid"},
      {"expiry", [](auto& a) { a.expiresAt = "x"; }, true, "source authorization expiry is invalid"},
      {"contract space", [](auto& a) { a.contract += " "; }, true, inactive},
      {"status case", [](auto& a) { a.inventoryStatus = "Active"; }, true, inactive},
      {"one role", [](auto& a) { a.roles = {"keystead_host"}; }, true, inactive},
      {"third role", [](auto& a) { a.roles.push_back("other"); }, true, inactive},
      {"key case", [](auto& a) { a.sourceAuthorizationKey.publicKeyJwk.x = std::string(43, 'X'); }, true, inactive},
      {"host", [](auto& a) { a.sourceAppInstanceId = "other"; }, true, inactive},
      {"five minutes", [](auto& a) { a.expiresAt = "2026-05-01T10:04:00.000000000Z"; }, true, "ok"},
      {"over five minutes", [](auto& a) { a.expiresAt = "2026-05-01T10:04:00.000000001Z"; }, true, inactive},
      {"ahead 30s", [](auto& a) { a.issuedAt = "2026-05-01T10:00:30Z"; a.expiresAt = "2026-05-01T10:01:00Z"; },
       true, "ok"},
      {"ahead 30s+1ns",
       [](auto& a) { a.issuedAt = "2026-05-01T10:00:30.000000001Z"; a.expiresAt = "2026-05-01T10:01:00Z"; }, true,
       inactive},
      {"expires now", [](auto& a) { a.expiresAt = "2026-05-01T10:00:00Z"; }, true, inactive},
      {"runtime unknown",
       [](auto& a) { a.actorRuntimeId = "runtime-2"; }, true, "source Actor trust key is unavailable"},
      {"trust ref urlsafe", [](auto& a) { a.actorTrustKeyRef = "ed25519:" + base64url_encode(actor_key_bytes()); },
       true, "source Actor trust key reference changed"},
      {"lowercase prefix", [](auto& a) { a.actorSignature[0] = 'e'; }, false, "source Actor signature is invalid"},
      {"empty segment", [](auto& a) { a.actorSignature = "Ed25519:runtime-1:"; }, false,
       "source Actor signature is not canonical or has an invalid size"},
      {"no padding", [](auto& a) { a.actorSignature.resize(a.actorSignature.size() - 2); }, false,
       "source Actor signature is not valid base64"},
      {"changed after signing", [](auto& a) { a.authorizationId = "psa_2"; }, false,
       "source Actor signature is invalid"},
  };
  for (const auto& c : cases) {
    auto a = authorization();
    c.change(a);
    if (c.resign) sign(a);
    EXPECT_EQ(run(a), c.expected) << c.name;
  }
  EXPECT_EQ(run(authorization(), kNow, {}), "source Actor trust key is unavailable");
  EXPECT_EQ(run(authorization(), kNow, {{"runtime-1", std::vector<std::uint8_t>(31, 1)}}),
            "source Actor trust key is unavailable");
}

}  // namespace
}  // namespace quillmarsh::key_transfer
