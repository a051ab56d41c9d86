// Reads arbitrary bytes as what the Actor answers for a contact-point change,
// checked as the desktop checks it: the issuance of the change's signing
// intent (its contract, the request echoed, the intent and the readable
// review, as members of one object) against the request it echoes, this
// target's context and installed Actor key (a key made for fuzzing only);
// and the immutable receipt of an applied change against a change kept as
// pending. An issuance is checked as it came and with its intent signed anew
// by the installed key, so the checks after the signature (the review
// against the intent and the request's set) are searched too. The bytes are
// also read as the host key's signing intent and result, which keep the
// record roads.
//
// What the checks take is judged by their rules, written here. An issuance:
// its contract, the request as sent; the signing intent's contract, the
// operation kind, key class, this context's registration and host key, the
// Actor hub as its audience, a SHA-256 payload hash of 64 lowercase hex
// digits that the binding's request digest names, interactive approval, a
// high risk, no chain network, the binding's principal, operation (the
// request's), the controller key the request names (its controller
// binding's for an enrollment, its own otherwise; none where it names none),
// platform and runtime family and lane (the intent's), no state,
// consumption or cancellation, created no later than 30 s past now, not yet
// expired and living at most 240 s, an Ed25519 attestation by an installed
// key that verifies over the intent's text; and a review of exactly its
// operation's keys, whose operation, risk, principal, subject and effect are
// the intent's. A receipt: exactly its eleven keys, its contract, the kept
// intent's id, hash, request digest, operation and subject, this principal,
// whole numbers for the revision and the time applied, a "sha256:" digest
// of 64 lowercase hex digits and a true or false "disabled".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_intent_checks.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
using json::Value;

// The time the checks run at: 2027-01-15T08:00:00Z.
constexpr UtcTime kNow = UtcTime::from_unix_seconds(1'800'000'000);
constexpr std::string_view kActorKeyId = "actor-key-1";

const crypto::Ed25519PrivateKey& actor_key() {
  static const auto key = crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 5)).value();
  return key;
}

const contacts::ContactIntentContext& context() {
  static const contacts::ContactIntentContext c = [] {
    const auto bytes = actor_key().public_key().bytes();
    return contacts::ContactIntentContext{"prn_1", "linux", "reg-ref", "host-key",
                                          {{std::string(kActorKeyId), {bytes.begin(), bytes.end()}}}};
  }();
  return c;
}

// The change kept as pending whose receipt the Actor answers.
const contacts::PendingMutation& pending() {
  static const contacts::PendingMutation p = [] {
    contacts::PendingMutation m;
    m.intent.intentId = "ksi_1";
    m.intent.contactPointMutation.operation = "enroll";
    m.intent.contactPointMutation.subjectId = "subject-1";
    m.intent.contactPointMutation.requestDigest = "sha256:" + std::string(64, 'c');
    keystead::ContactSigningResult result;
    result.intentHash = std::string(64, 'a');
    m.result = result;
    return m;
  }();
  return p;
}

const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The member, or a null value where there is none.
const Value* member_or_null(const Value& v, std::string_view key) {
  static const Value none;
  const Value* found = member(v, key);
  return found != nullptr ? found : &none;
}

bool text_is(const Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string().view() == expected;
}

bool whole_number(const Value* v) {
  return v != nullptr && (v->kind() == json::Kind::unsigned_integer ? v->as_unsigned() <= 0x7FFF'FFFF'FFFF'FFFFull
                                                                     : v->kind() == json::Kind::negative_integer);
}

bool exactly_keys(const Value& v, std::set<std::string_view> keys) {
  if (!v.is_object()) return false;
  std::set<std::string> have;
  for (const auto& [key, value] : v.as_object()) have.insert(std::string(key));
  return have == std::set<std::string>(keys.begin(), keys.end());
}

std::set<std::string_view> review_keys(std::string_view operation) {
  if (operation == "enroll") {
    return {"operation", "risk", "principalId", "subjectId", "scope", "revision", "setDigest", "expiresAt", "points",
            "effect"};
  }
  if (operation == "advance" || operation == "rehome") {
    return {"operation", "risk",      "principalId", "subjectId", "scope",  "currentRevision",
            "currentSetDigest", "revision", "setDigest", "expiresAt", "points", "effect"};
  }
  if (operation == "revoke") {
    return {"operation", "risk", "principalId", "subjectId", "scope", "currentRevision", "currentSetDigest", "effect"};
  }
  return {};
}

std::string text_or_none(const Value* v) {
  return v != nullptr && v->is_string() ? std::string(v->as_string().view()) : std::string();
}

bool issuance_holds(const contacts::ContactIssuance& is, const Value& request) {
  const auto& c = context();
  const auto& i = is.intent;
  const auto& b = i.contactPointMutation;
  const auto created = parse_rfc3339(i.createdAt);
  const auto expires = parse_rfc3339(i.expiresAt);
  const Value* operation = member(request, "operation");
  const std::string controller = text_is(operation, "enroll")
                                     ? text_or_none(member(*member_or_null(request, "controllerBinding"),
                                                           "controllerPublicKey"))
                                     : text_or_none(member(request, "controllerPublicKey"));
  const auto key = c.actorKeys.find(i.actorAttestation.keyId);
  auto text = contacts::contact_intent_canonical_text(i);
  auto signature = base64_decode(i.actorAttestation.signature, Base64Decoding::canonical);
  const auto keys = review_keys(b.operation);
  bool signature_verifies = false;
  if (key != c.actorKeys.end() && text && signature) {
    auto public_key = crypto::Ed25519PublicKey::from_bytes(key->second);
    signature_verifies = public_key && public_key->verify(crypto::as_bytes(*text), *signature).has_value();
  }
  return is.contract == "quillmarsh.keystead.contact-point-mutation-request.v1" && is.request == request &&
         i.contract == "quillmarsh.keystead.signing-intent.v1" && i.operationKind == "contact_point_mutation" &&
         i.requestedKeyClass == "device_manager" && i.actorRegistrationRef == c.actorRegistrationRef &&
         i.requestedKeyRef == c.hostKeyRef && i.audience.kind == "actor_hub" && i.audience.id == i.actorHubId &&
         i.payloadHash.algorithm == "sha256" && is_lowercase_hex(i.payloadHash.value, 64) &&
         b.requestDigest == "sha256:" + i.payloadHash.value && i.requiresInteractiveApproval &&
         i.humanSummary.risk == "high" && i.networkContext.chainNetworkId.empty() && b.principalId == c.principalId &&
         operation != nullptr && operation->is_string() && operation->as_string().view() == b.operation &&
         b.controllerPublicKey == controller &&
         b.platform == c.platform && b.scope.runtimeFamilyId == i.networkContext.runtimeFamilyId &&
         b.scope.runtimeNetworkLaneId == i.networkContext.runtimeNetworkLaneId && i.state.empty() &&
         i.consumedAt.empty() && i.cancelledAt.empty() && created && expires &&
         *created <= kNow + std::chrono::seconds(30) && kNow < *expires &&
         *expires - *created <= std::chrono::seconds(240) && i.actorAttestation.algorithm == "Ed25519" &&
         signature_verifies && !keys.empty() && exactly_keys(is.review, keys) &&
         text_is(member(is.review, "operation"), b.operation) && text_is(member(is.review, "risk"), "high") &&
         text_is(member(is.review, "principalId"), b.principalId) &&
         text_is(member(is.review, "subjectId"), b.subjectId) &&
         text_is(member(is.review, "effect"), i.humanSummary.effect);
}

bool receipt_holds(const Value& receipt) {
  const auto& p = pending();
  const auto& b = p.intent.contactPointMutation;
  const Value* digest = member(receipt, "resultingSetDigest");
  const Value* disabled = member(receipt, "disabled");
  return exactly_keys(receipt, {"contract", "intentId", "intentHash", "requestDigest", "operation", "principalId",
                                "subjectId", "resultingRevision", "resultingSetDigest", "disabled", "appliedAt"}) &&
         text_is(member(receipt, "contract"), "quillmarsh.actor.contact-point-mutation-receipt.v1") &&
         text_is(member(receipt, "intentId"), p.intent.intentId) &&
         text_is(member(receipt, "intentHash"), p.result->intentHash) &&
         text_is(member(receipt, "requestDigest"), b.requestDigest) &&
         text_is(member(receipt, "operation"), b.operation) && text_is(member(receipt, "subjectId"), b.subjectId) &&
         text_is(member(receipt, "principalId"), context().principalId) &&
         whole_number(member(receipt, "resultingRevision")) && whole_number(member(receipt, "appliedAt")) &&
         digest != nullptr && digest->is_string() && digest->as_string().view().starts_with("sha256:") &&
         is_lowercase_hex(digest->as_string().view().substr(7), 64) && disabled != nullptr && disabled->is_bool();
}

// The issuance the object's members make: each read by its own record, as
// the desktop's reading of the answer reads them.
std::optional<contacts::ContactIssuance> issuance_of(const Value& answer) {
  const Value* contract = member(answer, "contract");
  const Value* request = member(answer, "request");
  const Value* intent = member(answer, "intent");
  const Value* review = member(answer, "review");
  if (contract == nullptr || !contract->is_string() || request == nullptr || intent == nullptr || review == nullptr) {
    return std::nullopt;
  }
  auto read = json::read_value(keystead::kContactSigningIntent, *intent);
  if (!read) return std::nullopt;
  return contacts::ContactIssuance{std::string(contract->as_string().view()), *request, std::move(*read), *review};
}

void issuance(const Value& answer) {
  auto is = issuance_of(answer);
  if (!is) return;
  const ManualClock clock(kNow);
  const auto checked = [&](const contacts::ContactIssuance& given) {
    auto ok = contacts::verify_contact_mutation_issuance(context(), given.request, given, clock);
    if (ok) {
      check(issuance_holds(given, given.request));
    } else {
      check(!ok.error().message.empty());
    }
  };
  checked(*is);
  // Signed anew by the installed key, as the Actor signs an intent.
  is->intent.actorAttestation.algorithm = "Ed25519";
  is->intent.actorAttestation.keyId = std::string(kActorKeyId);
  if (auto text = contacts::contact_intent_canonical_text(is->intent)) {
    is->intent.actorAttestation.signature =
        base64_encode(std::span<const std::uint8_t>(actor_key().sign(crypto::as_bytes(*text))));
    checked(*is);
  }
  // The review's set on its own, against the intent's binding.
  const Value empty;
  const Value* set = member(is->request, "set");
  if (auto ok = contacts::verify_contact_review_set(is->review, set != nullptr ? *set : empty,
                                                    is->intent.contactPointMutation);
      !ok) {
    check(!ok.error().message.empty());
  }
}

void receipt(const Value& answer) {
  auto ok = contacts::verify_contact_mutation_receipt(answer, pending(), context());
  if (ok) {
    check(receipt_holds(answer));
  } else {
    check(!ok.error().message.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::check_record_roads(keystead::kContactSigningIntent, text, [](std::string_view t) {
    json::TextReader reader(t);
    auto read = keystead::deserialize_contact_signing_intent(reader);
    if (read) {
      if (auto end = reader.end(); !end) return json::Read<keystead::ContactSigningIntent>(std::unexpected(end.error()));
    }
    return read;
  });
  fuzz::check_record_roads(keystead::kContactSigningResult, text, [](std::string_view t) {
    json::TextReader reader(t);
    auto read = keystead::deserialize_contact_signing_result(reader);
    if (read) {
      if (auto end = reader.end(); !end) return json::Read<keystead::ContactSigningResult>(std::unexpected(end.error()));
    }
    return read;
  });
  auto answer = json::parse(text);
  if (!answer) return 0;
  issuance(*answer);
  receipt(*answer);
  return 0;
}
