/*
 * Carries a manual takeover approval from the service's answer to its completed result. The answer
 * is parsed strictly, its authorization is rebuilt from typed fields, and the text to sign and its
 * digest are computed here and compared with what the service sent, so a review exists only when
 * both sides agree. Approving signs that text with the protected host key and keeps the approval
 * as one credential-store entry per app instance. Later steps work from that entry: it is loaded
 * and checked again, compared with the takeover result, and finally deleted. Entry reads and
 * writes first require the linked session to be current.
 */
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_rules.hpp"

#include <limits>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::recovery {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using namespace promotion_rules;

// Shared refusal for content that does not match: malformed answers, wrong scope, expired windows
// and differing stored bytes all give the same error kind, so a caller cannot tell from it which
// check failed.
auto promotion_mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

// Borrows the bytes without copying, so the SecretBytes must outlive the view.
std::string_view promotion_bytes_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The value at a JSON pointer made of plain member names.
const json::Value* at_pointer(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* at = &root;
  for (auto name : path) {
    // A step through a missing member or a non-object gives null, so callers need one null test
    // for the whole path.
    if (!at->is_object()) return nullptr;
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// An integer of the answer taken as signed 64-bit; fractions, exponents
// and larger unsigned values are not integers here.
std::optional<std::int64_t> signed_integer(const json::Value* value) {
  // Accepting null lets callers pass the outcome of find() straight in; a missing member then
  // reads like a non-integer.
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  if (value->kind() == json::Kind::unsigned_integer &&
      value->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_unsigned());
  }
  return std::nullopt;
}

bool promotion_text_equals(const json::Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// The review is the service's readable summary, while the authorization is what gets signed.
// Requiring every summary value to equal its signed counterpart, with no extra members, keeps the
// two from telling different stories.
bool takeover_review_matches_authorization(const json::Value& review, const RecoveryPromotionAuthorization& a) {
  if (!has_exact_members(review, {"candidateMemberId", "committedClosure", "committedLogPosition", "currentTerm",
                                  "expiresAt", "failedWriterMemberId", "proposedTerm"})) {
    return false;
  }
  if (!promotion_text_equals(review.find("failedWriterMemberId"), a.failedWriterMemberId) ||
      !promotion_text_equals(review.find("candidateMemberId"), a.candidateMemberId)) {
    return false;
  }
  const std::pair<const char*, std::int64_t> numbers[] = {{"currentTerm", a.currentTerm},
                                                          {"proposedTerm", a.proposedTerm},
                                                          {"committedLogPosition", a.committedLogPosition},
                                                          {"expiresAt", a.expiresAt}};
  for (const auto& [name, expected] : numbers) {
    auto got = signed_integer(review.find(name));
    if (!got || *got != expected) return false;
  }
  const auto* closure = review.find("committedClosure");
  // The closure is compared as a whole JSON value, so an added, missing or differently typed
  // member inside it also counts as a mismatch.
  return closure != nullptr && *closure == json::to_value(kDataClosure, a.committedClosure);
}

// Checks the values of the authorization on their own; comparing them with the expected scope is
// left to the caller. `now` is in Unix seconds, like issuedAt and expiresAt.
bool validate_takeover_authorization(const RecoveryPromotionAuthorization& a, std::int64_t now) {
  for (const auto* id : {&a.authorizationId, &a.authorityRealmId, &a.candidateMemberId, &a.failedWriterMemberId,
                         &a.nonce, &a.ownerPrincipalId, &a.recoveryAuthorityId, &a.recoveryKeyRef}) {
    if (!is_recovery_identifier(*id)) return false;
  }
  for (const auto* digest : {&a.committedOperationDigest, &a.configurationDigest, &a.currentWriterFenceDigest,
                             &a.promotionEvidenceDigest}) {
    if (!is_sha256_digest_text(*digest)) return false;
  }
  // A takeover moves the term forward by exactly one: currentTerm 4 needs proposedTerm 5, and 4 or
  // 6 is refused. Since currentTerm is at least 1, a valid proposed term is at least 2, which
  // authorize_failover_takeover relies on.
  return valid_closure(a.committedClosure) && a.currentTerm > 0 && a.proposedTerm == a.currentTerm + 1 &&
         a.committedLogPosition >= 0 && valid_window(a.issuedAt, a.expiresAt, now);
}

// Copies a value recursively while refusing numbers the signed text may not hold. A refusal only
// clears `ok` and may leave `out` partly filled, so `out` means nothing until `ok` has been
// tested.
void canonicalize_into(const json::Value& in, json::Value& out, bool& ok) {
  switch (in.kind()) {
    case json::Kind::floating:
      // One fractional value can be spelled in several ways, such as 1.5 and 15e-1, so such
      // numbers are refused rather than given a spelling that the other side might not share.
      ok = false;
      return;
    case json::Kind::unsigned_integer:
      // Integers must fit signed 64-bit: 9223372036854775807 passes, and one more is refused.
      if (in.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ok = false;
      out = in;
      return;
    case json::Kind::array: {
      json::Value::Array items;
      items.reserve(in.as_array().size());
      for (const auto& item : in.as_array()) {
        json::Value converted;
        canonicalize_into(item, converted, ok);
        if (!ok) return;
        items.push_back(std::move(converted));
      }
      out = json::Value(std::move(items));
      return;
    }
    case json::Kind::object: {
      // Members are held in byte order of their names already.
      json::Value::Object members;
      for (const auto& [name, item] : in.as_object()) {
        json::Value converted;
        canonicalize_into(item, converted, ok);
        if (!ok) return;
        members.emplace(name, std::move(converted));
      }
      out = json::Value(std::move(members));
      return;
    }
    default:
      // Strings, booleans, null and negative integers need no conversion.
      out = in;
      return;
  }
}

// Common entry to the stored approval. It checks only the contract and that the entry belongs to
// this very session; the identifiers, digest and signature inside it are checked by
// authorize_failover_takeover.
Result<RetainedRecoveryPromotionApproval, CoreError> read_retained(const session::DesktopLinkedSession& session,
                                                                   const services::VerifiedApplicationIdentity& identity,
                                                                   const custody::CredentialStore& store,
                                                                   const Clock& clock) {
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  auto stored = custody::read_stored_credential(store, session.applicationId, recovery_promotion_entry_name(session));
  // A missing entry and a failed read are kept apart: the first means no approval is pending for
  // this app instance, the second says nothing about whether one exists.
  if (stored.not_found()) return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired));
  if (!stored.found()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  auto retained = json::read_text(kRetainedRecoveryPromotionApproval, promotion_bytes_text(stored.bytes()));
  // The entry name carries only the app instance id, so the principal, Actor registration, Actor
  // address and application are compared here. An approval kept under an earlier link of the same
  // app instance is refused after relinking to another Actor.
  if (!retained || retained->contract != kRetainedPromotionContract || retained->principalId != session.principalId ||
      retained->actorRegistrationId != session.actorRegistrationId ||
      retained->actorBaseUrl != session.actorBaseUrl || retained->applicationId != session.applicationId ||
      retained->appInstanceId != session.appInstanceId) {
    return promotion_mismatched();
  }
  return std::move(*retained);
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, '-', '.', ':' and '_'. Empty text fails, so a required
// id that was left blank never passes.
bool is_recovery_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Accepts exactly one spelling of a DER-encoded P-256 signature. The base64 must encode back to
// the same text, and the DER must survive conversion to the raw form and back unchanged, so
// alternative padding or integer encodings of the same signature are refused.
bool is_canonical_signature_text(std::string_view text) {
  auto der = base64_decode(text);
  if (!der || der->empty() || der->size() > 73 || base64_encode(*der) != text) return false;
  auto raw = crypto::p256_signature_der_to_raw(*der);
  if (!raw) return false;
  auto again = crypto::p256_signature_raw_to_der(*raw);
  return again && *again == *der;
}

// For signatures of a fixed 64 bytes, which have no DER structure to check; the length and the
// canonical base64 form are enough.
bool is_canonical_64_byte_signature_text(std::string_view text) { return is_canonical_base64_of_length(text, 64); }

Result<json::Value, CoreError> canonicalize_json_for_signing(const json::Value& value) {
  json::Value out;
  bool ok = true;
  canonicalize_into(value, out, ok);
  if (!ok) return promotion_mismatched();
  return out;
}

// Compact text with members in byte order, so equal values give equal bytes: {"b":1, "a":2}
// becomes {"a":2,"b":1}. Signatures and digests are taken over these bytes, so any change to the
// output invalidates them.
Result<std::string, CoreError> canonical_json_text(const json::Value& value) {
  auto canonical = canonicalize_json_for_signing(value);
  if (!canonical) return unexpected(canonical.error());
  return json::write_compact(*canonical);
}

// Hashes the label, a line feed and the message as one byte sequence. The label keeps digests made
// for different purposes apart even when their messages are equal.
std::string labeled_sha256_digest(std::string_view label, std::string_view message) {
  return "sha256:" + lower_hex_encode(crypto::sha256({crypto::as_bytes(label), crypto::as_bytes(std::string_view("\n")),
                                                      crypto::as_bytes(message)}));
}

// With distinct names, an equal member count plus the presence of each name rules out extra
// members. Callers may then dereference find() for a listed name without a null test. A name
// listed twice would break that reasoning.
bool has_exact_members(const json::Value& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.as_object().size() != names.size()) return false;
  for (auto name : names) {
    if (value.find(name) == nullptr) return false;
  }
  return true;
}

json::Value write_approval_value(const RecoveryPromotionApproval& approval) {
  return json::to_value(kRecoveryPromotionApproval, approval);
}

json::Value write_approval_value(const PreparationApproval& approval) {
  return json::to_value(kPreparationApproval, approval);
}

Result<RecoveryPromotionResult, CoreError> read_recovery_promotion_result_value(const json::Value& value) {
  // An object by its keys, an array by the nine places in declared order;
  // anything else is the reader's own type error.
  auto result = json::read_value(kRecoveryPromotionResult, value);
  // Unlike the other checks here, this one passes the reader's own error on instead of the shared
  // mismatch.
  if (!result) return unexpected(CoreError::actor_hub_invalid_contract(result.error()));
  return std::move(*result);
}

// Writing, reading and deleting all build the name here and so meet on the same entry. There is
// one per app instance, so a second, different approval cannot sit beside a pending one.
std::string recovery_promotion_entry_name(const session::DesktopLinkedSession& session) {
  return std::string(kPromotionPendingEntryPrefix) + session.appInstanceId;
}

// The evidence is embedded exactly as given, with no checks of its own.
json::Value build_takeover_request_value(const json::Value& evidence) {
  json::Value::Object members;
  members.emplace("contract", json::Value(kTakeoverRequestContract));
  members.emplace("promotionEvidence", evidence);
  return json::Value(std::move(members));
}

// A missing or non-string member gives empty text instead of an error. Used as an expected realm
// it can match no authorization, because build_failover_takeover_review requires a non-empty
// identifier there.
std::string native_evidence_authority_realm_id(const json::Value& evidence) {
  const auto* realm = evidence.find("authorityRealmId");
  return realm != nullptr && realm->is_string() ? realm->as_string() : std::string();
}

std::string native_evidence_owner_principal_id(const json::Value& evidence) {
  const auto* owner = evidence.find("ownerPrincipalId");
  return owner != nullptr && owner->is_string() ? owner->as_string() : std::string();
}

// Turns the service's answer into a review that can be confirmed, or refuses it. The order
// matters: the shape is checked first, then the signing text is rebuilt, and only then are the
// values compared with the scope, the summary and the clock. Nothing is signed or stored here.
Result<RecoveryPromotionTakeoverReview, CoreError> build_failover_takeover_review(
    std::string_view answer, const RecoveryPromotionExpectation& scope, UtcTime now) {
  // The size limit comes before parsing, so an oversized answer costs no parsing work.
  if (answer.empty() || answer.size() > kRecoveryAnswerMaxBytes) return promotion_mismatched();
  auto root = json::parse(answer);
  if (!root) return promotion_mismatched();
  if (!has_exact_members(*root, {"authorizationDigest", "contract", "intent", "review", "signingMessage"})) {
    return promotion_mismatched();
  }
  const auto* authorization_value = at_pointer(*root, {"intent", "protectedFailoverTakeover", "authorization"});
  // Unknown members must be refused at this point: the typed record rebuilt below would not carry
  // them into the signing text, and they would go unnoticed.
  if (authorization_value == nullptr ||
      !has_exact_members(*authorization_value,
                         {"authorizationId", "authorityRealmId", "candidateMemberId", "committedClosure",
                          "committedLogPosition", "committedOperationDigest", "configurationDigest", "contract",
                          "currentTerm", "currentWriterFenceDigest", "expiresAt", "failedWriterMemberId", "issuedAt",
                          "nonce", "ownerPrincipalId", "promotionEvidenceDigest", "proposedTerm", "purpose",
                          "recoveryAuthorityId", "recoveryKeyRef", "signature"})) {
    return promotion_mismatched();
  }
  // The member check above guarantees that committedClosure exists, so the dereference is valid
  // even if its value is not an object.
  if (!has_exact_members(*authorization_value->find("committedClosure"),
                         {"byteCount", "checkpoint", "digest", "objectCount"})) {
    return promotion_mismatched();
  }
  auto response = json::read_value(kPreparationResponse, *root);
  if (!response) return promotion_mismatched();
  // Works on a copy because the signature member has to go before the typed read, while the parsed
  // answer stays as received.
  auto unsigned_copy = *authorization_value;
  const auto* signature = unsigned_copy.find("signature");
  // The answer must bring the signature member as an empty string, since signing has not happened
  // yet. This test has to precede the erase, which invalidates the `signature` pointer.
  if (!signature->is_string() || !signature->as_string().empty()) return promotion_mismatched();
  unsigned_copy.as_object().erase("signature");
  auto authorization = json::read_value(kRecoveryPromotionAuthorization, unsigned_copy);
  if (!authorization) return promotion_mismatched();

  // The text is written from the typed fields rather than taken from the answer, so the values
  // checked below are the very ones that get signed.
  auto canonical = canonical_json_text(json::to_value(kRecoveryPromotionAuthorization, *authorization));
  if (!canonical) return unexpected(canonical.error());
  const std::string signing_message = std::string(kTakeoverAuthorizationContract) + "\n" + *canonical;
  // Covers the same bytes as signing_message, the contract, a line feed and the canonical text, so
  // digest and signature speak for one message.
  const std::string digest = labeled_sha256_digest(kTakeoverAuthorizationContract, *canonical);

  const auto* intent_id = response->intent.find("intentId");
  if (intent_id == nullptr || !intent_id->is_string()) return promotion_mismatched();
  if (response->contract != kTakeoverAnswerContract || !is_recovery_identifier(intent_id->as_string())) {
    return promotion_mismatched();
  }
  // The service's message and digest must equal the ones computed here. From this point on only
  // the local values are used.
  if (response->signingMessage.size() > kRecoverySigningMessageMaxBytes ||
      response->signingMessage != signing_message || response->authorizationDigest != digest) {
    return promotion_mismatched();
  }
  const auto& intent = response->intent;
  // The intent wraps the authorization but is not part of the signed text, so its operation, Actor
  // registration and key are tied to the expected scope separately.
  if (!promotion_text_equals(intent.find("contract"), "quillmarsh.keystead.signing-intent.v1") ||
      !promotion_text_equals(intent.find("operationKind"), "protected_failover_takeover") ||
      !promotion_text_equals(intent.find("actorRegistrationRef"), scope.actorRegistrationId) ||
      !promotion_text_equals(intent.find("requestedKeyRef"), scope.recoveryKeyRef)) {
    return promotion_mismatched();
  }
  const auto& a = *authorization;
  if (!takeover_review_matches_authorization(response->review, a)) return promotion_mismatched();
  // An authorization may be well formed and still concern another realm, owner or recovery key;
  // each must be the one the caller expects.
  if (a.contract != kTakeoverAuthorizationContract || a.purpose != "manual_actor_takeover" ||
      a.authorityRealmId != scope.authorityRealmId || a.ownerPrincipalId != scope.ownerPrincipalId ||
      a.recoveryAuthorityId != scope.recoveryAuthorityId || a.recoveryKeyRef != scope.recoveryKeyRef) {
    return promotion_mismatched();
  }
  if (!validate_takeover_authorization(a, now.unix_seconds())) return promotion_mismatched();

  RecoveryPromotionTakeoverReview review;
  review.intentId = intent_id->as_string();
  review.authorizationId = a.authorizationId;
  review.authorizationDigest = digest;
  review.signingMessage = signing_message;
  review.view = RecoveryPromotionReviewView{
      .handle = labeled_sha256_digest(kTakeoverReviewHandleLabel, review.intentId + "\n" + signing_message),
      .failedWriter = a.failedWriterMemberId,
      .replacementWriter = a.candidateMemberId,
      .currentTerm = a.currentTerm,
      .proposedTerm = a.proposedTerm,
      .committedLogPosition = a.committedLogPosition,
      .committedCheckpoint = a.committedClosure.checkpoint,
      .committedObjectCount = a.committedClosure.objectCount,
      .committedByteCount = a.committedClosure.byteCount,
      .expiresAt = a.expiresAt,
      .confirmation = "TAKE OVER AS " + a.candidateMemberId,
  };
  return review;
}

// Write-once storage: an absent entry is written, identical bytes succeed without a write, and
// different bytes are refused with the stored ones left in place. Repeating a step with the same
// text is therefore harmless.
Result<void, CoreError> retain_once(const custody::CredentialStore& store, std::string_view service,
                                    std::string_view entry, const std::string& text) {
  auto stored = custody::read_stored_credential(store, service, entry);
  if (stored.found()) {
    if (promotion_bytes_text(stored.bytes()) == text) return {};
    return promotion_mismatched();
  }
  // Only a definite "not found" may lead to a write. Treating another read failure as absence
  // could overwrite an approval that is already there.
  if (!stored.not_found()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  return custody::write_stored_credential(store, service, entry, SecretBytes(crypto::as_bytes(std::string_view(text))));
}

// Signs the reviewed text and keeps the result. The checks on handle, phrase, key and expiry all
// come before the key is used, so a refused approval never produces a signature.
Result<void, CoreError> approve_and_retain_recovery_promotion(
    const RecoveryPromotionTakeoverReview& review, std::string_view handle, std::string_view confirmation,
    const keystead::ProtectedHostKey& key, const RecoveryPromotionExpectation& scope,
    const session::DesktopLinkedSession& session, const services::VerifiedApplicationIdentity& identity,
    const custody::CredentialStore& store, const Clock& clock) {
  if (handle != review.view.handle || confirmation != review.view.confirmation) return promotion_mismatched();
  // The key must be the one the authorization names; a signature by another host key would not fit
  // its recoveryKeyRef.
  if (keystead::desktop_key_ref(key.descriptor.publicKey) != scope.recoveryKeyRef) return promotion_mismatched();
  // Time has passed since the review was built, so expiry is tested again. The moment expiresAt
  // itself already counts as expired.
  if (clock.now().unix_seconds() >= review.view.expiresAt) return promotion_mismatched();
  auto der = keystead::host_sign_recovery_promotion_authorization(key, review.intentId, review.signingMessage);
  if (!der) return unexpected(der.error());
  RecoveryPromotionApproval approval{std::string(kTakeoverApprovalContract), review.intentId,
                                     review.authorizationDigest, base64_encode(*der)};

  // Checked after signing and before the write, so an approval is kept only under a session that
  // is still current.
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  // Besides the approval, the entry keeps the scope, the session it belongs to and the ids and
  // term the result must repeat. The later steps then need no review, even after a restart.
  RetainedRecoveryPromotionApproval retained{
      .contract = std::string(kRetainedPromotionContract),
      .approval = std::move(approval),
      .expected = scope,
      .principalId = session.principalId,
      .actorRegistrationId = session.actorRegistrationId,
      .actorBaseUrl = session.actorBaseUrl,
      .applicationId = session.applicationId,
      .appInstanceId = session.appInstanceId,
      .authorizationId = review.authorizationId,
      .failedWriterMemberId = review.view.failedWriter,
      .writerMemberId = review.view.replacementWriter,
      .term = review.view.proposedTerm,
  };
  // The signature is part of the compared text, so a later approval of the same review with a
  // different signature counts as different and is refused while this entry exists.
  return retain_once(store, session.applicationId, recovery_promotion_entry_name(session),
                     json::write_text(kRetainedRecoveryPromotionApproval, retained));
}

// Reads the kept approval back for use. Stored content gets its format checks again here rather
// than being taken as it was written, and the caller's scope must equal the one that was approved.
// The entry stays in place, so the call can be repeated.
Result<AuthorizedTakeover, CoreError> authorize_failover_takeover(const RecoveryPromotionExpectation& scope,
                                                                  const session::DesktopLinkedSession& session,
                                                                  const services::VerifiedApplicationIdentity& identity,
                                                                  const custody::CredentialStore& store,
                                                                  const Clock& clock) {
  auto retained = read_retained(session, identity, store, clock);
  if (!retained) return unexpected(retained.error());
  const auto& r = *retained;
  // A term below 2 cannot come from a valid authorization, where the lowest step is from 1 to 2.
  if (r.expected != scope || r.approval.contract != kTakeoverApprovalContract ||
      !is_recovery_identifier(r.approval.intentId) || !is_sha256_digest_text(r.approval.authorizationDigest) ||
      !is_canonical_signature_text(r.approval.signature) || !is_recovery_identifier(r.authorizationId) ||
      !is_recovery_identifier(r.failedWriterMemberId) || !is_recovery_identifier(r.writerMemberId) || r.term < 2) {
    return promotion_mismatched();
  }
  return AuthorizedTakeover{r.approval, r.authorizationId, r.failedWriterMemberId, r.writerMemberId, r.term};
}

// The result must repeat the intent, authorization, both members and the term of the approved
// takeover, in state "completed". The evidence digest and consumption time have no kept
// counterpart, so only their form is checked.
Result<void, CoreError> check_failover_takeover_result(const RecoveryPromotionResult& result,
                                                       const AuthorizedTakeover& authorized) {
  if (result.contract != kTakeoverResultContract || result.intentId != authorized.approval.intentId ||
      result.state != "completed" || result.authorizationId != authorized.authorizationId ||
      result.failedWriterMemberId != authorized.failedWriterMemberId ||
      result.writerMemberId != authorized.writerMemberId || result.term != authorized.term ||
      !is_sha256_digest_text(result.evidenceDigest) || !parse_rfc3339(result.consumedAt)) {
    return promotion_mismatched();
  }
  return {};
}

// Deletes the pending approval and so frees the entry for another one. It takes no result, so the
// outcome must be settled with check_failover_takeover_result beforehand; once the entry is gone,
// authorizing again reports that none is pending.
Result<void, CoreError> conclude_failover_takeover(std::string_view intent_id, const RecoveryPromotionExpectation& scope,
                                                   const session::DesktopLinkedSession& session,
                                                   const services::VerifiedApplicationIdentity& identity,
                                                   const custody::CredentialStore& store, const Clock& clock) {
  auto authorized = authorize_failover_takeover(scope, session, identity, store, clock);
  if (!authorized) return unexpected(authorized.error());
  // Guards against concluding one takeover with the id of another: the entry goes only if it holds
  // the named intent.
  if (authorized->approval.intentId != intent_id) return promotion_mismatched();
  return custody::delete_stored_credential(store, session.applicationId, recovery_promotion_entry_name(session));
}

// Gives back the scope the approval was made for, so a caller that no longer has it can pass it to
// authorize_failover_takeover. The approval's own fields are not checked here; that happens in the
// authorize step.
Result<RecoveryPromotionExpectation, CoreError> load_retained_recovery_promotion(
    const session::DesktopLinkedSession& session, const services::VerifiedApplicationIdentity& identity,
    const custody::CredentialStore& store, const Clock& clock) {
  auto retained = read_retained(session, identity, store, clock);
  if (!retained) return unexpected(retained.error());
  return retained->expected;
}

}  // namespace quillmarsh::recovery
