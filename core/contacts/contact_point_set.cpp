/*
 * Builds, signs and checks contact-point sets. Signing puts eleven fields into a JSON object,
 * digests their canonical bytes under one domain, signs the digest text under another, and only
 * then adds digest and signature. Verification runs the other way: exact keys, typed fields,
 * cross-field rules, then the digest recomputed with those two members taken out. The signature
 * check sits on top of that, since it signs nothing but the digest and so relies on the digest
 * having been matched to the contents. Both directions must use the same domains and canonical
 * form, or sets made here would fail their own checks.
 */
#include "core/contacts/contact_point_set.hpp"

#include <array>
#include <limits>
#include <vector>

#include <openssl/crypto.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "core/services/canonical_json.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// The eleven digested fields plus digest and signature. A field added to the signed object must be
// added here too, or verify_contact_point_set refuses each newly signed set for its key count.
constexpr std::array<std::string_view, 13> kSetKeys{
    "contractFamily", "contractVersion", "anchorRef", "subjectId", "scope",  "authorityEpoch", "revision",
    "previousDigest", "issuedAt",        "expiresAt", "points",    "digest", "signature"};

// A set's integers are signed 64-bit; anything else counts as 0 and so
// fails its rule.
std::int64_t integer_of(const Value* value) {
  // Callers need no null check of their own. An unsigned 9223372036854775808 is one past the
  // signed maximum, so it becomes 0 instead of wrapping to a negative number.
  if (value == nullptr) return 0;
  if (value->kind() == json::Kind::unsigned_integer) {
    const auto u = value->as_unsigned();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  return 0;
}

// A missing value and a non-string give the same result, so callers can't tell them apart and
// leave the refusal to a later shape check.
std::string text_of(const Value* value) { return value != nullptr && value->is_string() ? value->as_string().str() : ""; }

bool text_equals(const Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// Zero and above go in as unsigned, the kind under which integer_of looks for them first.
Value integer_value(std::int64_t n) {
  return n >= 0 ? Value(static_cast<std::uint64_t>(n)) : Value(n);
}

Value point_value(const ContactPointInput& point) {
  return Value(Value::Object{{"pointId", point.pointId},
                             {"actorRef", point.actorRef},
                             {"baseUrl", point.baseUrl},
                             {"publicKey", point.publicKey}});
}

// A view, not a copy: the text must outlive the span, which is why the signing code keeps its
// message in a named local.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Shared by signing, signature checking and public key export. A seed that doesn't decode and one
// the key type refuses both end in kControllerUnavailable.
Outcome<crypto::Ed25519PrivateKey> controller_key(const SecretString& seed_base64) {
  auto seed = decode_contact_controller_seed(seed_base64);
  if (!seed) return unexpected(seed.error());
  auto key = crypto::Ed25519PrivateKey::from_seed(seed->span());
  if (!key) return fail(std::string(kControllerUnavailable));
  return std::move(*key);
}

// What gets signed is the domain followed by the 71-character digest text, prefix included, not
// the set's JSON.
std::string signature_message(std::string_view digest) {
  std::string message(kSetSignatureDomain);
  message += digest;
  return message;
}

}  // namespace

Outcome<std::string> canonical_contact_bytes(const json::Value& value) {
  return services::canonical_json_text(value);
}

std::string contact_domain_digest(std::string_view domain, std::string_view data) {
  return "sha256:" + crypto::to_hex(crypto::sha256({bytes_of(domain), bytes_of(data)}));
}

// Equal counts plus the presence of each wanted key rule out extras, provided the key list has no
// duplicates. Once this passes, find() on a listed key can be dereferenced without a null check,
// and callers do so.
Outcome<void> require_exact_contact_keys(const json::Value& value, std::span<const std::string_view> keys) {
  if (!value.is_object() || value.as_object().size() != keys.size()) return fail(std::string(kInvalidContactResponse));
  for (auto key : keys) {
    if (value.find(key) == nullptr) return fail(std::string(kInvalidContactResponse));
  }
  return {};
}

// 71 is the 7 characters of the prefix plus 64 digits. Upper-case hex is refused, so a hash has
// one spelling and digests can be compared as plain text.
bool is_sha256_digest_text(std::string_view text) noexcept {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Outcome<SecretBytes> decode_contact_controller_seed(const SecretString& seed_base64) {
  auto decoded = base64_decode(seed_base64.view(), Base64Decoding::canonical);
  if (!decoded) return fail(std::string(kControllerUnavailable));
  SecretBytes seed{std::span<const std::uint8_t>(*decoded)};
  // The plain decoded buffer is wiped once SecretBytes has been built from it, and before the
  // length check, so a seed of the wrong length is wiped as well.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (seed.size() != 32) return fail(std::string(kControllerUnavailable));
  return seed;
}

Outcome<std::string> contact_controller_public_key(const SecretString& seed_base64) {
  auto key = controller_key(seed_base64);
  if (!key) return unexpected(key.error());
  return base64_encode(std::span<const std::uint8_t>(key->public_key().bytes()));
}

Outcome<json::Value> sign_contact_point_set(const ControllerRecord& controller, std::string_view subject_id,
                                            const ContactScope& scope, std::int64_t revision,
                                            const std::optional<std::string>& previous_digest,
                                            std::span<const ContactPointInput> points, std::int64_t expires_at,
                                            const Clock& clock) {
  // Read once, so the lifetime checked below is the same one written into issuedAt and expiresAt.
  const std::int64_t now = clock.now().unix_seconds();
  // The upper bound is inclusive: with now at 1,000,000, expiries from 1,000,001 to 3,592,000
  // pass.
  if (expires_at - now <= 0 || expires_at - now > kMaxSetLifetimeSeconds) return fail(std::string(kExpiryWithin30Days));

  Value::Array point_values;
  for (const auto& point : points) point_values.push_back(point_value(point));
  // Revision and previous digest are taken as given. The caller must pair them as verification
  // expects: no digest at revision 1, which is written as null, and a digest from revision 2 on.
  Value set(Value::Object{
      {"contractFamily", std::string(kContactPointSetFamily)},
      {"contractVersion", "1"},
      {"anchorRef", controller.anchorRef},
      {"subjectId", std::string(subject_id)},
      {"scope", serialize_contact_scope(scope)},
      {"authorityEpoch", integer_value(controller.authorityEpoch)},
      {"revision", integer_value(revision)},
      {"previousDigest", previous_digest ? Value(*previous_digest) : Value()},
      {"issuedAt", integer_value(now)},
      {"expiresAt", integer_value(expires_at)},
      {"points", Value(std::move(point_values))},
  });
  auto canonical = canonical_contact_bytes(set);
  if (!canonical) return unexpected(canonical.error());
  const std::string digest = contact_domain_digest(kSetDigestDomain, *canonical);

  auto key = controller_key(controller.seedBase64);
  if (!key) return unexpected(key.error());
  const std::string message = signature_message(digest);
  const auto signature = key->sign(bytes_of(message));
  // Added only after digesting, because verification removes both members before it recomputes the
  // digest.
  set.as_object()["digest"] = digest;
  set.as_object()["signature"] = base64_encode(std::span<const std::uint8_t>(signature));
  return set;
}

Outcome<void> verify_contact_point_set(const json::Value& set) {
  // Must come first: the find() results below are dereferenced unchecked.
  if (auto exact = require_exact_contact_keys(set, kSetKeys); !exact) return exact;
  auto scope = json::read_value(kContactScope, *set.find("scope"));
  if (!scope) return fail(std::string(kInvalidPublicContactScope));
  if (auto ok = validate_contact_subject_scope(text_of(set.find("subjectId")), *scope); !ok) return ok;

  const Value* points_value = set.find("points");
  if (!points_value->is_array()) return fail(std::string(kInvalidPublicContactPoints));
  std::vector<ContactPointInput> points;
  for (const auto& element : points_value->as_array()) {
    auto point = json::read_value(kContactPointInput, element);
    if (!point) return fail(std::string(kInvalidPublicContactPoints));
    points.push_back(std::move(*point));
  }
  if (auto ok = validate_contact_points(points); !ok) return ok;

  // Only the encoding is tested here, and the 64-byte length further down; no key is involved.
  auto signature = base64_decode(text_of(set.find("signature")), Base64Decoding::canonical);
  if (!signature) return fail(std::string(kInvalidPublicContactSignature));

  const std::int64_t revision = integer_of(set.find("revision"));
  const std::int64_t issued_at = integer_of(set.find("issuedAt"));
  const std::int64_t expires_at = integer_of(set.find("expiresAt"));
  const Value* previous = set.find("previousDigest");
  // Revision 1 starts the chain and must carry null; revision 2 or later must carry a well-formed
  // digest of its predecessor.
  const bool previous_ok = revision == 1 ? previous->is_null()
                                         : previous->is_string() && is_sha256_digest_text(previous->as_string());
  // The order matters for the times: issued_at > 0 and issued_at < expires_at are tested before
  // the subtraction, so it can't overflow.
  const bool holds = text_equals(set.find("contractFamily"), kContactPointSetFamily) &&
                     text_equals(set.find("contractVersion"), "1") &&
                     is_sha256_digest_text(text_of(set.find("anchorRef"))) &&
                     integer_of(set.find("authorityEpoch")) >= 1 && revision >= 1 && previous_ok && issued_at > 0 &&
                     issued_at < expires_at && expires_at - issued_at <= kMaxSetLifetimeSeconds &&
                     signature->size() == 64 && is_sha256_digest_text(text_of(set.find("digest")));
  if (!holds) return fail(std::string(kInvalidPublicContactSet));

  // Works on a copy because the caller's set is const and its digest is still needed for the
  // comparison.
  Value copy = set;
  copy.as_object().erase("digest");
  copy.as_object().erase("signature");
  auto canonical = canonical_contact_bytes(copy);
  if (!canonical) return unexpected(canonical.error());
  if (contact_domain_digest(kSetDigestDomain, *canonical) != text_of(set.find("digest"))) {
    return fail(std::string(kSetDigestMismatch));
  }
  return {};
}

Outcome<void> verify_contact_point_set_signature(const json::Value& set, const SecretString& seed_base64) {
  // Ties the digest to the contents first; without it, a good signature would vouch only for the
  // digest text.
  if (auto ok = verify_contact_point_set(set); !ok) return ok;
  auto key = controller_key(seed_base64);
  if (!key) return unexpected(key.error());
  auto signature = base64_decode(text_of(set.find("signature")), Base64Decoding::canonical);
  if (!signature) return fail(std::string(kCurrentSetSignatureInvalid));
  const std::string message = signature_message(text_of(set.find("digest")));
  // The public key is derived from the seed held here, not read from the set, so a set signed by
  // another controller fails.
  if (!key->public_key().verify(bytes_of(message), *signature)) return fail(std::string(kCurrentSetSignatureInvalid));
  return {};
}

// A wrong key set is reported as kInvalidContactResponse, while each failure inside the set is
// folded into kInvalidPublicContactRecord, hiding which rule broke.
Outcome<void> check_public_contact_record(const json::Value& record) {
  constexpr std::array<std::string_view, 2> keys{"disabled", "set"};
  if (auto exact = require_exact_contact_keys(record, keys); !exact) return exact;
  if (!record.find("disabled")->is_bool() || !verify_contact_point_set(*record.find("set"))) {
    return fail(std::string(kInvalidPublicContactRecord));
  }
  return {};
}

}  // namespace quillmarsh::contacts
