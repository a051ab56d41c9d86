/*
 * Decides whether an Actor's authorization of a source may be relied on, returning the first
 * failure it meets. The fields are matched against what the caller expects and against the given
 * time, then the Actor's key is looked up in the caller's trust map, and last the signature is
 * verified over the authorization without its signature member. The function keeps no state and
 * reads no clock, so the result rests on its arguments alone.
 */
#include "core/key_transfer/source_authorization.hpp"

#include <chrono>
#include <set>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {

using namespace std::chrono_literals;

Outcome<void> check_portable_source_authorization(const admission::PortableSourceAuthorization& a,
                                                  std::string_view expected_invitation_id,
                                                  std::string_view expected_source_host_ref,
                                                  const admission::PortableSourceAuthorizationKey& expected_key,
                                                  const ActorTrustKeys& trust_keys, UtcTime now) {
  // Compared as a set, so order and repeats in the roles do not matter, while a missing or
  // additional role refuses the authorization.
  const std::set<std::string_view> roles(a.roles.begin(), a.roles.end());
  auto issued = parse_labeled_timestamp(a.issuedAt, "source authorization issue time");
  if (!issued) return std::unexpected(issued.error());
  auto expires = parse_labeled_timestamp(a.expiresAt, "source authorization expiry");
  if (!expires) return std::unexpected(expires.error());

  const auto& k = a.sourceAuthorizationKey;
  const auto& e = expected_key;
  const bool bound =
      a.contract == "quillmarsh.keystead.portable-source-authorization.v1" &&
      a.invitationId == expected_invitation_id && a.sourceHostRef == expected_source_host_ref &&
      k.keyId == e.keyId && k.algorithm == e.algorithm && k.publicKeyJwk.kty == e.publicKeyJwk.kty &&
      k.publicKeyJwk.crv == e.publicKeyJwk.crv && k.publicKeyJwk.x == e.publicKeyJwk.x &&
      k.publicKeyJwk.y == e.publicKeyJwk.y && a.sourceHostRef == "keystead-host:" + a.sourceAppInstanceId &&
      a.inventoryStatus == "active" &&
      roles == std::set<std::string_view>{"keystead_host", "portable_key_source"};
  if (!bound) return fail(std::string(kNotActiveSourceHost));
  // Up to 30 seconds of clock skew is allowed for the issue time but none for the expiry. At
  // 12:00:00, an authorization issued 12:00:30 and expiring 12:05:30 passes; one expiring 12:05:31
  // lasts over five minutes and fails.
  const bool window = *issued <= now + 30s && now < *expires && *issued < *expires && (*expires - *issued) <= 5min;
  if (!window) return fail(std::string(kNotActiveSourceHost));

  const auto trust = trust_keys.find(a.actorRuntimeId);
  if (trust == trust_keys.end() || trust->second.size() != 32) return fail("source Actor trust key is unavailable");
  if (a.actorTrustKeyRef != "ed25519:" + base64_encode(trust->second)) {
    return fail("source Actor trust key reference changed");
  }

  // The signature reads as Ed25519, runtime id and base64 text, joined by colons. Without a second
  // colon the whole rest counts as the runtime id and the base64 segment is empty.
  const std::string_view sig = a.actorSignature;
  const auto first = sig.find(':');
  const auto second = first == std::string_view::npos ? std::string_view::npos : sig.find(':', first + 1);
  if (first == std::string_view::npos || sig.substr(0, first) != "Ed25519") {
    return fail("source Actor signature is invalid");
  }
  const auto runtime = sig.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                 : second - first - 1);
  if (runtime != a.actorRuntimeId) return fail("source Actor signature is invalid");
  const auto segment = second == std::string_view::npos ? std::string_view() : sig.substr(second + 1);
  auto signature = decode_canonical_base64(segment, 64, 64, "source Actor signature");
  if (!signature) return std::unexpected(signature.error());

  json::Value value = admission::portable_source_authorization_value(a);
  if (!value.is_object()) return fail("source Actor authorization is invalid");
  // A signature cannot cover itself, so its member is removed before the canonical bytes are
  // built; leaving it in would make genuine signatures fail.
  value.as_object().erase("actorSignature");
  auto key = crypto::Ed25519PublicKey::from_bytes(trust->second);
  if (!key) return fail("source Actor trust key is invalid");
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return fail(std::string(kMetadataNotEncoded));
  if (!key->verify_permitting_small_order(crypto::as_bytes(*bytes), *signature)) {
    return fail("source Actor signature is invalid");
  }
  return {};
}

}  // namespace quillmarsh::key_transfer
