#pragma once

// A contact controller's rules as the exchange-answers target holds the
// desktop's readers of a kept controller to them, written here with this
// file's texts and OpenSSL's own Ed25519: the verification material a
// current record shares (the record as it is, with the controller's public
// key), and a retained replacement controller stored once the Actor applied
// a rehome. Also a set signed anew by a controller's seed, its digest made
// from its members, so a set a mutation changed can still verify.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "core/contacts/contact_records.hpp"
#include "fuzz/json_members.hpp"

namespace quillmarsh::fuzz::contact_controller_rules {

inline constexpr std::string_view kControllerContract = "quillmarsh.desktop.contact-controller.v1";
inline constexpr std::string_view kSetDigestDomain = "quillmarsh.contact-point-set.v1\n";
inline constexpr std::string_view kSetSignatureDomain = "quillmarsh.contact-point-set.signature.v1\n";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The controller's key from its seed (32 bytes, standard base64), or none.
inline std::optional<Key> controller_key(std::string_view seed_base64) {
  auto seed = base64_decode(seed_base64);
  if (!seed || seed->size() != 32) return std::nullopt;
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), EVP_PKEY_free);
  if (!key) return std::nullopt;
  return key;
}

inline std::string public_key_base64(const Key& key) {
  std::vector<std::uint8_t> bytes(32);
  std::size_t size = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &size) != 1 || size != 32) return {};
  return base64_encode(bytes);
}

inline std::optional<std::string> sign(const Key& key, std::string_view message) {
  std::vector<std::uint8_t> signature(64);
  std::size_t size = signature.size();
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return std::nullopt;
  }
  return base64_encode(signature);
}

inline bool verifies(const Key& key, std::string_view message, std::string_view signature_text) {
  auto signature = base64_decode(signature_text);
  if (!signature) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The set's digest: its members but the digest and signature, in name order,
// written compact after the set's domain.
inline std::string set_digest(const json::Value& set) {
  json::Value copy = set;
  copy.as_object().erase("digest");
  copy.as_object().erase("signature");
  return "sha256:" + crypto::to_hex(crypto::sha256(std::string(kSetDigestDomain) + json::write_compact(copy)));
}

// The set with its digest made anew and signed by the key, or none where it
// is no object.
inline std::optional<json::Value> signed_anew(const json::Value& set, const Key& key) {
  if (!set.is_object()) return std::nullopt;
  json::Value out = set;
  const std::string digest = set_digest(set);
  auto signature = sign(key, std::string(kSetSignatureDomain) + digest);
  if (!signature) return std::nullopt;
  out.as_object()["digest"] = json::Value(digest);
  out.as_object()["signature"] = json::Value(*signature);
  return out;
}

// The set names its digest and the key signed that digest.
inline bool signed_by(const json::Value& set, const Key& key) {
  const auto digest = text(member(&set, "digest"));
  const auto signature = text(member(&set, "signature"));
  return digest && *digest == set_digest(set) && signature &&
         verifies(key, std::string(kSetSignatureDomain) + std::string(*digest), *signature);
}

inline json::Value scope_value(const contacts::ContactScope& scope) {
  return json::Value(json::Value::Object{
      {"kind", json::Value(scope.kind)},
      {"runtimeFamilyId", json::Value(scope.runtimeFamilyId)},
      {"runtimeNetworkLaneId", json::Value(scope.runtimeNetworkLaneId)},
      {"contextId", scope.contextId ? json::Value(*scope.contextId) : json::Value()}});
}

// A record the desktop shares as its current points: exactly whether it is
// disabled and its set, not disabled, the set the controller's own subject,
// scope, anchor and epoch, issued no later than now and not yet expired,
// its digest its members' and signed by the controller; shared as it came,
// with the controller's public key.
inline bool material_holds(const json::Value& record, const contacts::ControllerRecord& controller, std::int64_t now,
                           const json::Value& shared, std::string_view shared_key) {
  auto key = controller_key(controller.seedBase64.view());
  if (!key || !record.is_object() || record.as_object().size() != 2) return false;
  const json::Value* disabled = member(&record, "disabled");
  const json::Value* set = member(&record, "set");
  if (disabled == nullptr || !disabled->is_bool() || disabled->as_bool() || set == nullptr) return false;
  const auto issued = whole(member(set, "issuedAt"));
  const auto expires = whole(member(set, "expiresAt"));
  const json::Value* scope = member(set, "scope");
  return text_is(member(set, "subjectId"), controller.subjectId) && scope != nullptr &&
         *scope == scope_value(controller.scope) && text_is(member(set, "anchorRef"), controller.anchorRef) &&
         whole(member(set, "authorityEpoch")) == controller.authorityEpoch && issued && *issued <= now && expires &&
         now < *expires && signed_by(*set, *key) && shared == record && shared_key == public_key_base64(*key);
}

// A retained replacement is stored only for a rehome the request names for
// a principal, of a replacement of the controller's contract, the pending
// change's principal and its binding's subject and scope, whose anchor and
// epoch the request's set names; the set's digest the binding's proposed
// one and the authorization's next, which names the replacement's public key
// and epoch; and the set signed by the replacement.
inline bool replacement_holds(const contacts::PendingMutation& pending) {
  if (!pending.replacementController) return false;
  const auto& r = *pending.replacementController;
  const auto& binding = pending.intent.contactPointMutation;
  const json::Value* request = &pending.request;
  const json::Value* principal = member(request, "principalId");
  const json::Value* set = member(request, "set");
  const json::Value* authorization = member(request, "authorization");
  auto key = controller_key(r.seedBase64.view());
  if (!key || !text(principal) || !text_is(member(request, "operation"), "rehome") ||
      r.contract != kControllerContract || r.principalDigest != pending.principalDigest ||
      r.subjectId != binding.subjectId || !(scope_value(r.scope) == scope_value(binding.scope)) || set == nullptr ||
      !text_is(member(set, "anchorRef"), r.anchorRef) || whole(member(set, "authorityEpoch")) != r.authorityEpoch) {
    return false;
  }
  return text_is(member(set, "digest"), binding.proposedSetDigest) &&
         text_is(member(authorization, "nextSetDigest"), binding.proposedSetDigest) &&
         text_is(member(authorization, "nextControllerPublicKey"), public_key_base64(*key)) &&
         whole(member(authorization, "nextAuthorityEpoch")) == r.authorityEpoch && signed_by(*set, *key);
}

}  // namespace quillmarsh::fuzz::contact_controller_rules
