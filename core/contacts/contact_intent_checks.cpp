/*
 * Checks what comes back for a requested contact mutation against the request and the local
 * context: first the issued intent, later the receipt. verify_contact_mutation_issuance leads: it
 * compares the echoed request, hashes its canonical bytes, matches the intent's fields, has the
 * actor signature verified over the text from contact_intent_canonical_text, and last compares the
 * review with the attested binding. The receipt check is a separate entry, run against the
 * retained PendingMutation. No state is kept between calls, and the first failed step ends the
 * call with its error.
 */
#include "core/contacts/contact_intent_checks.hpp"

#include <array>
#include <limits>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/services/list_projections.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// A value that is no object has no members, so a malformed document fails as a missing member and
// not as a type error.
const Value* member_of(const Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

bool text_matches(const Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

std::string text_or_empty(const Value* value) { return value != nullptr && value->is_string() ? value->as_string().str() : ""; }

std::optional<std::int64_t> intent_int64_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::unsigned_integer) {
    // The range test has to precede the cast: a value above the int64 maximum gives no value
    // instead of wrapping to a negative one.
    if (value->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value->as_unsigned());
  }
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  return std::nullopt;
}

// An empty optional equals no integer, so a missing, non-integer or oversized value is a mismatch
// whatever `expected` is.
bool integer_matches(const Value* value, std::int64_t expected) { return intent_int64_of(value) == expected; }

// Encoding the value keeps the line format unambiguous: base64url has no line break, so a value
// that contains one cannot add a line of its own. An empty value still gives a line.
void add_line(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += '=';
  text += base64url_encode(value);
  text += '\n';
}

// The text at a JSON pointer of plain keys, or empty.
std::string text_at(const Value& root, std::initializer_list<std::string_view> path) {
  const Value* at = &root;
  for (auto key : path) {
    at = member_of(*at, key);
    if (at == nullptr) return "";
  }
  return text_or_empty(at);
}

}  // namespace

// The names and their order are part of what the actor signs, so renaming, adding or moving a line
// here makes signatures over the former text fail. The attestation, `state`, `consumedAt` and
// `cancelledAt` are not in the text; verify_contact_mutation_issuance requires the last three to
// be empty instead.
Outcome<std::string> contact_intent_canonical_text(const keystead::ContactSigningIntent& intent) {
  const auto& b = intent.contactPointMutation;
  // The scope is an object, so it enters the text as its canonical bytes; a scope without them
  // ends the call before any line is built.
  auto scope = canonical_contact_bytes(serialize_contact_scope(b.scope));
  if (!scope) return unexpected(scope.error());
  std::string text;
  text.reserve(2048);
  add_line(text, "contract", intent.contract);
  add_line(text, "intentId", intent.intentId);
  add_line(text, "actorHubId", intent.actorHubId);
  add_line(text, "actorRegistrationRef", intent.actorRegistrationRef);
  add_line(text, "requestedKeyRef", intent.requestedKeyRef);
  add_line(text, "requestedKeyClass", intent.requestedKeyClass);
  add_line(text, "operationKind", intent.operationKind);
  add_line(text, "audience.kind", intent.audience.kind);
  add_line(text, "audience.id", intent.audience.id);
  add_line(text, "networkContext.chainNetworkId", intent.networkContext.chainNetworkId);
  add_line(text, "networkContext.runtimeFamilyId", intent.networkContext.runtimeFamilyId);
  add_line(text, "networkContext.runtimeNetworkLaneId", intent.networkContext.runtimeNetworkLaneId);
  add_line(text, "payloadHash.algorithm", intent.payloadHash.algorithm);
  add_line(text, "payloadHash.value", intent.payloadHash.value);
  add_line(text, "humanSummary.title", intent.humanSummary.title);
  add_line(text, "humanSummary.effect", intent.humanSummary.effect);
  add_line(text, "humanSummary.risk", intent.humanSummary.risk);
  add_line(text, "requiresInteractiveApproval", intent.requiresInteractiveApproval ? "1" : "0");
  add_line(text, "nonce", intent.nonce);
  add_line(text, "createdAt", intent.createdAt);
  add_line(text, "expiresAt", intent.expiresAt);
  add_line(text, "contactPoint.operation", b.operation);
  add_line(text, "contactPoint.principalId", b.principalId);
  add_line(text, "contactPoint.subjectId", b.subjectId);
  add_line(text, "contactPoint.scope", *scope);
  add_line(text, "contactPoint.controllerPublicKey", b.controllerPublicKey);
  add_line(text, "contactPoint.proposedSetDigest", b.proposedSetDigest);
  add_line(text, "contactPoint.proposedRevision", std::to_string(b.proposedRevision));
  // No current digest and an empty one give the same line; verify_contact_review uses the same
  // empty text when it compares.
  add_line(text, "contactPoint.currentSetDigest", b.currentSetDigest.value_or(""));
  add_line(text, "contactPoint.currentRevision", std::to_string(b.currentRevision));
  add_line(text, "contactPoint.platform", b.platform);
  add_line(text, "contactPoint.requestDigest", b.requestDigest);
  return text;
}

Outcome<void> verify_contact_intent_attestation(const keystead::ContactSigningIntent& intent,
                                                const ContactIntentContext& context) {
  // The keyId comes from the intent but merely selects among the keys of the context, so an intent
  // cannot bring its own key.
  const auto found = context.actorKeys.find(intent.actorAttestation.keyId);
  if (found == context.actorKeys.end()) return fail(std::string(kNotSignedByInstalledActor));
  auto key = crypto::Ed25519PublicKey::from_bytes(found->second);
  if (found->second.size() != 32 || !key) return fail(std::string(kInstalledActorKeyInvalid));
  auto signature = base64_decode(intent.actorAttestation.signature, Base64Decoding::canonical);
  if (!signature) return fail(std::string(kActorSignatureInvalid));
  auto text = contact_intent_canonical_text(intent);
  if (!text) return unexpected(text.error());
  // An Ed25519 signature is 64 bytes long. It is verified over the text itself, not over a digest
  // computed here.
  if (signature->size() != 64 || !key->verify(crypto::as_bytes(*text), *signature)) {
    return fail(std::string(kActorSignatureInvalid));
  }
  return {};
}

Outcome<void> verify_contact_review_set(const json::Value& review, const json::Value& set,
                                        const ContactIntentBinding& binding) {
  const Value* points = member_of(set, "points");
  if (points == nullptr || !points->is_array()) return fail(std::string(kReviewMismatch));
  // The review shows each point without its proof key; the keys are bound
  // through the set digest the intent carries.
  auto shown = services::project_contact_point_entries(points->as_array());
  if (!shown) return unexpected(shown.error());
  const Value shown_points(std::move(*shown));
  // Review and set are each compared with the binding, so what is shown, what is requested and
  // what was signed agree. expiresAt is compared between review and set; the null tests stand
  // before the dereferences they guard.
  const bool matches = integer_matches(member_of(review, "revision"), binding.proposedRevision) &&
                       integer_matches(member_of(set, "revision"), binding.proposedRevision) &&
                       text_matches(member_of(review, "setDigest"), binding.proposedSetDigest) &&
                       text_matches(member_of(set, "digest"), binding.proposedSetDigest) &&
                       member_of(review, "expiresAt") != nullptr && member_of(set, "expiresAt") != nullptr &&
                       *member_of(review, "expiresAt") == *member_of(set, "expiresAt") &&
                       member_of(review, "points") != nullptr && *member_of(review, "points") == shown_points;
  if (!matches) return fail(std::string(kReviewMismatch));
  return {};
}

Outcome<void> verify_contact_review(const json::Value& request, const ContactIssuance& issuance) {
  // The lists differ by what an operation touches: an enrollment's review names no current set,
  // and a revocation proposes no new one, so revision, setDigest, expiresAt and points are absent
  // from its list.
  static constexpr std::array<std::string_view, 10> kEnrollKeys{
      "operation", "risk", "principalId", "subjectId", "scope", "revision", "setDigest", "expiresAt", "points", "effect"};
  static constexpr std::array<std::string_view, 12> kChangeKeys{
      "operation", "risk",     "principalId", "subjectId", "scope",  "currentRevision", "currentSetDigest",
      "revision",  "setDigest", "expiresAt",  "points",    "effect"};
  static constexpr std::array<std::string_view, 8> kRevokeKeys{
      "operation", "risk", "principalId", "subjectId", "scope", "currentRevision", "currentSetDigest", "effect"};

  const auto& review = issuance.review;
  const auto& binding = issuance.intent.contactPointMutation;
  const Value* scope = member_of(review, "scope");
  // The effect is compared with the human summary, which is part of the signed text, so the review
  // cannot describe another effect than the one attested.
  const bool common = text_matches(member_of(review, "operation"), binding.operation) &&
                      text_matches(member_of(review, "risk"), "high") &&
                      text_matches(member_of(review, "principalId"), binding.principalId) &&
                      text_matches(member_of(review, "subjectId"), binding.subjectId) && scope != nullptr &&
                      *scope == serialize_contact_scope(binding.scope) &&
                      text_matches(member_of(review, "effect"), issuance.intent.humanSummary.effect);
  if (!common) return fail(std::string(kReviewMismatch));

  // An absent digest is compared as empty text, so the review still has to carry currentSetDigest
  // as a string.
  const std::string current_digest = binding.currentSetDigest.value_or("");
  auto current_matches = [&] {
    return integer_matches(member_of(review, "currentRevision"), binding.currentRevision) &&
           text_matches(member_of(review, "currentSetDigest"), current_digest);
  };
  // Takes the place of a missing set: no points are found in it, so the check ends as a review
  // mismatch and not in a null dereference.
  const Value empty;
  const Value* set = member_of(request, "set");
  if (binding.operation == "enroll") {
    if (auto exact = require_exact_contact_keys(review, kEnrollKeys); !exact) return exact;
    return verify_contact_review_set(review, set != nullptr ? *set : empty, binding);
  }
  if (binding.operation == "advance" || binding.operation == "rehome") {
    if (auto exact = require_exact_contact_keys(review, kChangeKeys); !exact) return exact;
    if (auto ok = verify_contact_review_set(review, set != nullptr ? *set : empty, binding); !ok) return ok;
    if (!current_matches()) return fail(std::string(kReviewMismatch));
    return {};
  }
  if (binding.operation == "revoke") {
    if (auto exact = require_exact_contact_keys(review, kRevokeKeys); !exact) return exact;
    // With no new set to compare, the request's expectations are tied to the binding: for a
    // binding at revision 4, the review's currentRevision and the request's expectedRevision must
    // both be 4.
    if (!current_matches() || !integer_matches(member_of(request, "expectedRevision"), binding.currentRevision) ||
        !text_matches(member_of(request, "expectedDigest"), current_digest)) {
      return fail(std::string(kReviewMismatch));
    }
    return {};
  }
  // Reached by any operation outside the four, the empty text of a request without one included.
  return fail(std::string(kUnsupportedOperation));
}

Outcome<void> verify_contact_mutation_issuance(const ContactIntentContext& context, const json::Value& request,
                                               const ContactIssuance& issuance, const Clock& clock) {
  // The echoed request has to equal the one passed in, so the hash below, taken from the local
  // copy, holds for both.
  if (issuance.contract != kIssuanceContract || !(issuance.request == request)) return fail(std::string(kRequestChanged));
  auto canonical = canonical_contact_bytes(request);
  if (!canonical) return unexpected(canonical.error());
  // One hash in two spellings: payloadHash.value is compared with the bare hex, requestDigest with
  // the same hex after "sha256:".
  const std::string payload_hash = crypto::to_hex(crypto::sha256(*canonical));
  const std::string request_digest = "sha256:" + payload_hash;
  const auto& intent = issuance.intent;
  auto created = parse_rfc3339(intent.createdAt);
  if (!created) return fail(std::string(kInvalidIntentTime));
  auto expires = parse_rfc3339(intent.expiresAt);
  if (!expires) return fail(std::string(kInvalidIntentExpiry));

  const std::string operation = text_or_empty(member_of(request, "operation"));
  // An enrollment carries the controller key inside controllerBinding; for other operations it is
  // looked up at the top level.
  const std::string expected_controller = operation == "enroll"
                                              ? text_at(request, {"controllerBinding", "controllerPublicKey"})
                                              : text_at(request, {"controllerPublicKey"});
  const auto& b = intent.contactPointMutation;
  // Read once, so both comparisons with the current time use the same instant.
  const UtcTime now = clock.now();
  // Key references, principal and platform are matched with the local context, the hashes with
  // those computed above. createdAt may lie ahead of `now` by the allowed skew, the edge included;
  // an expiresAt equal to `now` already fails, and a lifetime of exactly the maximum passes. Any
  // text in `state`, `consumedAt` or `cancelledAt` refuses the intent.
  const bool holds =
      intent.contract == kSigningIntentContract && is_bounded_contact_id(intent.intentId, kIntentIdMaxBytes) &&
      is_bounded_contact_id(intent.actorHubId, kWideIdMaxBytes) && is_bounded_contact_id(intent.nonce, kWideIdMaxBytes) &&
      intent.operationKind == "contact_point_mutation" && intent.requestedKeyClass == "device_manager" &&
      intent.actorRegistrationRef == context.actorRegistrationRef && intent.requestedKeyRef == context.hostKeyRef &&
      intent.audience.kind == "actor_hub" && intent.audience.id == intent.actorHubId &&
      intent.payloadHash.algorithm == "sha256" && intent.payloadHash.value == payload_hash &&
      intent.requiresInteractiveApproval && intent.humanSummary.risk == "high" &&
      intent.networkContext.chainNetworkId.empty() && b.principalId == context.principalId &&
      b.operation == operation && b.controllerPublicKey == expected_controller && b.requestDigest == request_digest &&
      b.platform == context.platform && b.scope.runtimeFamilyId == intent.networkContext.runtimeFamilyId &&
      b.scope.runtimeNetworkLaneId == intent.networkContext.runtimeNetworkLaneId && intent.state.empty() &&
      intent.consumedAt.empty() && intent.cancelledAt.empty() &&
      *created <= now + std::chrono::seconds(kIntentFutureSkewSeconds) && now < *expires &&
      *expires - *created <= std::chrono::seconds(kIntentMaxLifetimeSeconds) &&
      intent.actorAttestation.algorithm == "Ed25519";
  if (!holds) return fail(std::string(kMismatchedIntent));
  // The signature is verified before the review, because the review is compared with binding and
  // summary fields that carry weight only once attested.
  if (auto attested = verify_contact_intent_attestation(intent, context); !attested) return attested;
  return verify_contact_review(request, issuance);
}

Outcome<void> verify_contact_mutation_receipt(const json::Value& receipt, const PendingMutation& pending,
                                              const ContactIntentContext& context) {
  static constexpr std::array<std::string_view, 11> kReceiptKeys{
      "contract",  "intentId",          "intentHash",         "requestDigest", "operation", "principalId",
      "subjectId", "resultingRevision", "resultingSetDigest", "disabled",      "appliedAt"};
  if (auto exact = require_exact_contact_keys(receipt, kReceiptKeys); !exact) return exact;
  const auto& b = pending.intent.contactPointMutation;
  const std::string intent_hash = pending.result ? pending.result->intentHash : "";
  const Value* disabled = member_of(receipt, "disabled");
  // Ids, hashes and operation are compared with the pending mutation, the principal with the
  // context. resultingRevision, appliedAt, resultingSetDigest and disabled are checked for type or
  // form alone, so success does not say that they equal the proposed values.
  const bool holds = text_matches(member_of(receipt, "contract"), kReceiptContract) &&
                     text_matches(member_of(receipt, "intentId"), pending.intent.intentId) &&
                     text_matches(member_of(receipt, "intentHash"), intent_hash) &&
                     text_matches(member_of(receipt, "requestDigest"), b.requestDigest) &&
                     text_matches(member_of(receipt, "operation"), b.operation) &&
                     text_matches(member_of(receipt, "subjectId"), b.subjectId) &&
                     text_matches(member_of(receipt, "principalId"), context.principalId) &&
                     intent_int64_of(member_of(receipt, "resultingRevision")).has_value() &&
                     intent_int64_of(member_of(receipt, "appliedAt")).has_value() &&
                     is_sha256_digest_text(text_or_empty(member_of(receipt, "resultingSetDigest"))) &&
                     disabled != nullptr && disabled->is_bool();
  if (!holds) return fail(std::string(kInvalidReceipt));
  return {};
}

}  // namespace quillmarsh::contacts
