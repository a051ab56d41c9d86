/*
 * Answers a host's POST for a source authorization with two checks in a row and, when both hold, a
 * signed statement. The first check finds which added host the gateway proof belongs to; the
 * second rebuilds, for that host, the bytes the request's own signature must cover. A test adds
 * hosts before they post and gives the desktop the key from trust_keys. One lock covers the hosts,
 * the tallies and the id counter, which the handler and the test's calls share.
 */
#include "tests/support/fake_source_authorizations.hpp"

#include <chrono>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/admission/portable_source_authorization.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::test_support {

namespace {

ScriptedAnswer source_authorization_refusal(int status, std::string_view why) {
  return ScriptedAnswer::json(status, json::write_compact(json::Value(json::Value::Object{{"error", std::string(why)}})));
}

// The proof signature must verify with the P-256 key the request names.
bool proof_signature_holds(const key_transfer::PortableSourceAuthorizationRequest& request,
                           std::string_view app_instance_id) {
  // The key's coordinates are base64url, as in a JWK, but the signature is plain base64, so the
  // two decoders can't be swapped.
  auto x = base64url_decode(request.sourceAuthorizationKey.publicKeyJwk.x);
  auto y = base64url_decode(request.sourceAuthorizationKey.publicKeyJwk.y);
  auto signature = base64_decode(request.sourceAuthorizationProofSignature);
  // Both coordinates must be exactly 32 bytes: the point below has no separators, so a short x
  // would let bytes of y slide into its place.
  if (!x || !y || !signature || x->size() != 32 || y->size() != 32) return false;
  // SEC1 uncompressed form: 0x04, then x, then y, 1 + 32 + 32 = 65 bytes.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  auto key = crypto::P256PublicKey::from_uncompressed(point);
  auto proof = key_transfer::source_binding_proof_bytes(request.sourceAuthorizationKey, request.invitationId,
                                                        app_instance_id);
  return key && proof && key->verify(crypto::as_bytes(*proof), *signature);
}

}  // namespace

std::optional<key_transfer::PortableSourceAuthorizationRequest> read_proven_source_request(
    std::string_view body, std::string_view app_instance_id) {
  auto request = json::read_text(key_transfer::portable_source_authorization_request_desc(), body);
  // The order matters: the record's members are used only once it has parsed, and the signature is
  // checked last.
  if (!request || request->contract != key_transfer::kSourceAuthorizationRequestContract ||
      !proof_signature_holds(*request, app_instance_id)) {
    return std::nullopt;
  }
  return std::move(*request);
}

std::string signed_source_authorization(const crypto::Ed25519PrivateKey& runtime_key, std::string_view runtime_id,
                                        std::string authorization_id, const SourceHostClaims& host,
                                        const key_transfer::PortableSourceAuthorizationRequest& request) {
  // Read once, so that expiry is exactly 240 seconds after issue: 10:00:00.000 gives 10:04:00.000.
  const auto now = system_clock().now();
  const auto bytes = runtime_key.public_key().bytes();
  admission::PortableSourceAuthorization a{
      .contract = "quillmarsh.keystead.portable-source-authorization.v1",
      .authorizationId = std::move(authorization_id),
      .actorRef = "actor:source-authorizations",
      .actorRuntimeId = std::string(runtime_id),
      .actorTrustKeyRef = "ed25519:" + base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size())),
      .actorRegistrationId = host.actorRegistrationId,
      .sourceAppInstanceId = host.appInstanceId,
      .sourceApplicationIdentity = host.identity,
      .sourceApplicationInstancePublicKey = "app-instance-key:" + host.appInstanceId,
      .sourceHostRef = "keystead-host:" + host.appInstanceId,
      .sourceAuthorizationKey = request.sourceAuthorizationKey,
      .invitationId = request.invitationId,
      .roles = {"keystead_host", "portable_key_source"},
      .inventoryStatus = "active",
      .issuedAt = format_rfc3339_millis(now),
      .expiresAt = format_rfc3339_millis(now + std::chrono::seconds(240)),
      .actorSignature = "",
  };
  json::Value signed_part = admission::portable_source_authorization_value(a);
  // The signature can't cover itself, so its member is taken out altogether; left in as an empty
  // string it would be part of the signed bytes.
  signed_part.as_object().erase("actorSignature");
  // Signed over the canonical form, while the answer below is compact JSON: a verifier has to drop
  // the signature member and canonicalise again to get these bytes.
  const auto text = key_transfer::canonical_json_bytes(signed_part).value();
  const auto signature = runtime_key.sign(crypto::as_bytes(text));
  a.actorSignature = "Ed25519:" + std::string(runtime_id) + ":" +
                     base64_encode(std::span<const std::uint8_t>(signature.data(), signature.size()));
  return json::write_compact(admission::portable_source_authorization_value(a));
}

// The fixed seed gives every instance the same key pair, whatever its runtime id. Members are
// built in declaration order, so service_ exists before its base URL is read.
FakeSourceAuthorizations::FakeSourceAuthorizations(std::string runtime_id)
    : runtime_key_(crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 0x5a)).value()),
      runtime_id_(std::move(runtime_id)),
      service_(ServiceTls::None),
      base_url_(service_.base_url()) {
  service_.handle("POST", std::string(kSourceAuthorizationsPath), [this](const ReceivedRequest& r) { return authorize(r); });
}

void FakeSourceAuthorizations::add_host(std::string app_instance_id, std::string actor_registration_id,
                                        services::VerifiedApplicationIdentity identity, std::string proof_key) {
  std::lock_guard hold(lock_);
  hosts_.push_back(Host{SourceHostClaims{std::move(app_instance_id), std::move(actor_registration_id), std::move(identity)},
                        HmacGatewayProofs(std::move(proof_key))});
}

// Takes no lock: the key and runtime id don't change after construction.
std::map<std::string, std::vector<std::uint8_t>, std::less<>> FakeSourceAuthorizations::trust_keys() const {
  const auto bytes = runtime_key_.public_key().bytes();
  return {{runtime_id_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

std::vector<std::string> FakeSourceAuthorizations::issued_to() const {
  std::lock_guard hold(lock_);
  return issued_to_;
}

std::size_t FakeSourceAuthorizations::refused() const {
  std::lock_guard hold(lock_);
  return refused_;
}

ScriptedAnswer FakeSourceAuthorizations::authorize(const ReceivedRequest& r) {
  std::lock_guard hold(lock_);
  const auto proof = r.header(std::string(gateway::kGatewayProofHeader));
  // Points into hosts_, and stays valid because add_host needs the lock held here.
  const Host* host = nullptr;
  // Each host's expected proof is recomputed over the body as received. A missing header matches
  // none, and if two hosts would give the same proof the later added one wins.
  for (const auto& h : hosts_) {
    if (proof && *proof == h.proofs.proof_for("POST", kSourceAuthorizationsPath, r.body)) host = &h;
  }
  if (host == nullptr) {
    ++refused_;
    return source_authorization_refusal(401, "gateway proof does not name a known host");
  }
  auto request = read_proven_source_request(r.body, host->claims.appInstanceId);
  if (!request) {
    ++refused_;
    return source_authorization_refusal(400, "source authorization proof is invalid");
  }
  issued_to_.push_back(host->claims.appInstanceId);
  // The first id is psa_1, the next psa_2; a refused request uses up no number.
  return ScriptedAnswer::json(
      200, signed_source_authorization(runtime_key_, runtime_id_, "psa_" + std::to_string(next_id_++), host->claims, *request));
}

}  // namespace quillmarsh::test_support
