/*
 * Loads, creates, replaces and shares the signing controller of one principal, subject and scope.
 * Those three values determine the credential-store account, so a controller and its replacement
 * use the same entry. An enrollment gets its record from load_or_create_contact_controller; a
 * rehome derives a new one in memory, and store_replacement_contact_controller writes it once the
 * retained request, intent and set signature agree with it. Nothing is cached here: the records
 * live in the store.
 */
#include "core/contacts/contact_controller.hpp"

#include <array>
#include <limits>
#include <vector>

#include <openssl/crypto.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/contacts/contact_point_set.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Null, a non-integer and an unsigned value above the int64 maximum all give `otherwise`; 2^63,
// for example, does not wrap to a negative number.
std::int64_t integer_or(const Value* value, std::int64_t otherwise) {
  if (value == nullptr) return otherwise;
  if (value->kind() == json::Kind::unsigned_integer) {
    const auto u = value->as_unsigned();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : otherwise;
  }
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  return otherwise;
}

bool text_is(const Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// The fallback is picked to differ from `expected`, so a value too large for int64 cannot pass as
// equal: expected 0 falls back to 1, expected 7 falls back to 0.
bool integer_is(const Value* value, std::int64_t expected) {
  return value != nullptr && value->is_integer() && integer_or(value, expected == 0 ? 1 : 0) == expected;
}

const Value* member(const Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->find(key) : nullptr;
}

// 32 fresh bytes as standard base64 and as "sha256:" + hex.
SecretString fresh_seed(const crypto::FillRandom& random) {
  std::array<std::uint8_t, 32> seed{};
  random(seed);
  SecretString text(base64_encode(std::span<const std::uint8_t>(seed)));
  // The raw seed is wiped from the stack once its text exists; a plain memset of an array about to
  // go out of scope may be optimized away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return text;
}

std::string fresh_anchor(const crypto::FillRandom& random) {
  std::array<std::uint8_t, 32> anchor{};
  random(anchor);
  return "sha256:" + crypto::to_hex(anchor);
}

Outcome<void> write_controller(const custody::CredentialStore& store, std::string_view account,
                               const ControllerRecord& record) {
  std::string text = serialize_controller_record(record);
  SecretBytes secret{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
  // The serialized text holds the seed, so it is wiped before the store is called, and thus also
  // when the write fails. `secret` is made from these bytes and must come first.
  OPENSSL_cleanse(text.data(), text.size());
  if (!custody::write_stored_credential(store, kContactApplicationId, account, std::move(secret))) {
    return fail(std::string(kContactStorageUnavailable));
  }
  return {};
}

}  // namespace

std::string contact_principal_digest(std::string_view principal_id) {
  return contact_domain_digest(kPrincipalDigestDomain, principal_id);
}

std::string contact_controller_account(std::string_view principal_id, std::string_view subject_id,
                                       const ContactScope& scope) {
  // An array keeps the borders between the ids: "ab" with "c" and "a" with "bc" give different
  // bytes. Epoch and anchor are not part of the key, so raising the epoch leaves the account
  // unchanged.
  const Value key(Value::Array{Value(std::string(principal_id)), Value(std::string(subject_id)),
                               serialize_contact_scope(scope)});
  const auto canonical = canonical_contact_bytes(key);
  const std::string hex = crypto::to_hex(crypto::sha256(*canonical));
  return std::string(kControllerAccountPrefix) + hex.substr(0, 32);
}

Outcome<ControllerRecord> load_contact_controller(const custody::CredentialStore& store, std::string_view principal_id,
                                                  std::string_view subject_id, const ContactScope& scope) {
  const auto read =
      custody::read_stored_credential(store, kContactApplicationId, contact_controller_account(principal_id, subject_id, scope));
  // Any read without a found entry ends as not held, whatever the reason;
  // load_or_create_contact_controller tells an unavailable store apart before it calls this.
  if (!read.found()) return fail(std::string(kControllerNotHeld));
  const std::string_view text(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  auto record = deserialize_controller_record(text);
  if (!record) return fail(std::string(kControllerInvalid));
  // The account name holds just 32 hex digits of a hash, so the record itself is compared with the
  // full principal digest, subject and scope.
  if (record->contract != kControllerRecordContract || record->principalDigest != contact_principal_digest(principal_id) ||
      record->subjectId != subject_id || !(record->scope == scope) || !is_sha256_digest_text(record->anchorRef)) {
    return fail(std::string(kControllerInvalid));
  }
  return std::move(*record);
}

Outcome<ControllerRecord> load_or_create_contact_controller(const custody::CredentialStore& store,
                                                            std::string_view principal_id,
                                                            std::string_view subject_id, const ContactScope& scope,
                                                            const crypto::FillRandom& random) {
  const std::string account = contact_controller_account(principal_id, subject_id, scope);
  const auto read = custody::read_stored_credential(store, kContactApplicationId, account);
  if (read.unavailable()) return fail(std::string(kContactStorageUnavailable));
  // Read again through the loader so that its binding checks apply; an entry gone by then ends as
  // not held, and nothing is created.
  if (read.found()) return load_contact_controller(store, principal_id, subject_id, scope);

  ControllerRecord created{std::string(kControllerRecordContract),
                           contact_principal_digest(principal_id),
                           std::string(subject_id),
                           scope,
                           "",
                           1,
                           SecretString()};
  created.seedBase64 = fresh_seed(random);
  created.anchorRef = fresh_anchor(random);
  if (auto stored = write_controller(store, account, created); !stored) return unexpected(stored.error());
  return created;
}

// Copies the record, so principal digest, anchor, subject and scope carry over and `current` keeps
// its own seed; epoch 3 becomes 4.
ControllerRecord new_replacement_contact_controller(const ControllerRecord& current, const crypto::FillRandom& random) {
  ControllerRecord replacement = current;
  replacement.authorityEpoch = current.authorityEpoch + 1;
  replacement.seedBase64 = fresh_seed(random);
  return replacement;
}

Outcome<void> store_replacement_contact_controller(const custody::CredentialStore& store,
                                                   const PendingMutation& pending) {
  if (!pending.replacementController) return fail(std::string(kReplacementMissing));
  const auto& replacement = *pending.replacementController;
  const auto& binding = pending.intent.contactPointMutation;
  const Value* request = &pending.request;
  const Value* principal = member(request, "principalId");
  const Value* set = member(request, "set");
  const Value* authorization = member(request, "authorization");

  // A seed that yields no key is reported further down, after the binding checks, so a record that
  // belongs elsewhere gives kReplacementInvalid first.
  auto public_key = contact_controller_public_key(replacement.seedBase64);
  // Passing this also proves that `principal` is a string and `set` an object, which the later
  // as_string call and the dereference of `set` rely on.
  const bool holds =
      principal != nullptr && principal->is_string() && text_is(member(request, "operation"), "rehome") &&
      replacement.contract == kControllerRecordContract && replacement.principalDigest == pending.principalDigest &&
      replacement.subjectId == binding.subjectId && replacement.scope == binding.scope &&
      text_is(member(set, "anchorRef"), replacement.anchorRef) &&
      integer_is(member(set, "authorityEpoch"), replacement.authorityEpoch);
  if (!holds) return fail(std::string(kReplacementInvalid));
  if (!public_key) return unexpected(public_key.error());
  const Value* digest = member(set, "digest");
  // The authorization has to hand control to this key, at this epoch, for the digest of the set
  // the intent proposed.
  const bool authorized = text_is(member(authorization, "nextControllerPublicKey"), *public_key) &&
                          integer_is(member(authorization, "nextAuthorityEpoch"), replacement.authorityEpoch) &&
                          digest != nullptr && digest->is_string() &&
                          text_is(member(authorization, "nextSetDigest"), digest->as_string()) &&
                          digest->as_string() == binding.proposedSetDigest;
  if (!authorized) return fail(std::string(kReplacementInvalid));
  // Up to here the digests match by text alone; the signature ties the set to the seed about to be
  // stored.
  if (auto verified = verify_contact_point_set_signature(*set, replacement.seedBase64); !verified) return verified;

  // The write comes last, so each early return above leaves the stored controller untouched.
  return write_controller(store,
                          contact_controller_account(principal->as_string(), replacement.subjectId, replacement.scope),
                          replacement);
}

Outcome<ContactVerificationMaterial> contact_verification_material(const json::Value& record,
                                                                   const ControllerRecord& controller,
                                                                   std::int64_t now) {
  // Has to run first: the lookups below dereference `disabled`, `set` and `scope` without null
  // tests.
  if (auto checked = check_public_contact_record(record); !checked) return unexpected(checked.error());
  const Value* set = record.find("set");
  // The validity window includes issuedAt and excludes expiresAt: with 100 and 200, a `now` of 199
  // passes and 200 fails. Unusable times fall back to the int64 maximum and to 0, which put `now`
  // outside the window.
  const bool current = !record.find("disabled")->as_bool() && text_is(set->find("subjectId"), controller.subjectId) &&
                       *set->find("scope") == serialize_contact_scope(controller.scope) &&
                       text_is(set->find("anchorRef"), controller.anchorRef) &&
                       integer_is(set->find("authorityEpoch"), controller.authorityEpoch) &&
                       integer_or(set->find("issuedAt"), std::numeric_limits<std::int64_t>::max()) <= now &&
                       now < integer_or(set->find("expiresAt"), 0);
  if (!current) return fail(std::string(kOnlyCurrentPointsShared));
  if (auto verified = verify_contact_point_set_signature(*set, controller.seedBase64); !verified) {
    return unexpected(verified.error());
  }
  auto public_key = contact_controller_public_key(controller.seedBase64);
  if (!public_key) return unexpected(public_key.error());
  return ContactVerificationMaterial{record, std::move(*public_key)};
}

}  // namespace quillmarsh::contacts
