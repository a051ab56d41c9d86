/*
 * Turns a requested change into a management request object. Enroll starts from a stored or new
 * controller; the other three start from the actor's current record, which must pass
 * check_public_contact_record first because the helpers dereference its members unchecked.
 * read_head then finds the matching local controller, check_head_controller proves that it signed
 * the head, and successor_basis supplies the revision and digest that the next set is chained to.
 * Failures come back as the first error met, so the order of the checks decides which message the
 * caller sees.
 */
#include "core/contacts/contact_preparation.hpp"

#include <limits>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "core/contacts/contact_point_set.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Code below compares against this before adding one or a lifetime, since signed overflow is
// undefined in C++.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Unlike a reader that falls back to 0, this keeps "not a signed 64-bit integer" apart from a real
// zero. An empty result also compares unequal to any epoch, which check_head_controller relies on.
std::optional<std::int64_t> preparation_int64_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::unsigned_integer) {
    if (value->as_unsigned() > static_cast<std::uint64_t>(kMaxInt64)) return std::nullopt;
    return static_cast<std::int64_t>(value->as_unsigned());
  }
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  return std::nullopt;
}

Value preparation_integer_value(std::int64_t n) { return n >= 0 ? Value(static_cast<std::uint64_t>(n)) : Value(n); }

// What the current head names, checked against the controller held here.
struct CurrentHead {
  // Borrowed from the record passed to read_head, so that record must outlive the head.
  const Value* set = nullptr;
  ContactScope scope;
  std::string subjectId;
  ControllerRecord controller;
};

// Needs a record that check_public_contact_record has accepted; "set" and "scope" are dereferenced
// without a null check. It only finds the controller and doesn't show that it matches the head,
// which is left to check_head_controller.
Outcome<CurrentHead> read_head(const custody::CredentialStore& store, std::string_view principal_id,
                               const Value& current) {
  CurrentHead head;
  head.set = current.find("set");
  auto scope = json::read_value(kContactScope, *head.set->find("scope"));
  if (!scope) return fail(std::string(kCurrentScopeInvalid));
  head.scope = std::move(*scope);
  const Value* subject = head.set->find("subjectId");
  if (subject == nullptr || !subject->is_string()) return fail(std::string(kCurrentSubjectInvalid));
  head.subjectId = subject->as_string();
  // Looked up by the subject and scope named in the head itself, so the caller can't pair a head
  // with another subject's controller.
  auto controller = load_contact_controller(store, principal_id, head.subjectId, head.scope);
  if (!controller) return unexpected(controller.error());
  head.controller = std::move(*controller);
  return head;
}

// Anchor and epoch are compared before the signature, so a controller that has been superseded
// gets kControllerNotCurrentHead and not a signature error. For example, a local epoch of 2
// against a head at epoch 3 stops here.
Outcome<void> check_head_controller(const CurrentHead& head) {
  const Value* anchor = head.set->find("anchorRef");
  if (anchor == nullptr || !anchor->is_string() || anchor->as_string() != head.controller.anchorRef ||
      preparation_int64_of(head.set->find("authorityEpoch")) != head.controller.authorityEpoch) {
    return fail(std::string(kControllerNotCurrentHead));
  }
  return verify_contact_point_set_signature(*head.set, head.controller.seedBase64);
}

// The current revision and digest; a revision with no successor is refused
// rather than wrapped.
Outcome<std::pair<std::int64_t, std::string>> successor_basis(const CurrentHead& head) {
  // A head at revision 4 yields 4 and its digest; the callers sign revision 5 with that digest as
  // previousDigest.
  auto revision = preparation_int64_of(head.set->find("revision"));
  if (!revision || *revision == kMaxInt64) return fail(std::string(kCurrentRevisionInvalid));
  const Value* digest = head.set->find("digest");
  if (digest == nullptr || !digest->is_string()) return fail(std::string(kCurrentDigestInvalid));
  return std::pair{*revision, digest->as_string()};
}

// The read and the match in one step, for advance and revoke. Rehome calls the two halves itself
// because it checks the points and the revoked state between them.
Outcome<CurrentHead> checked_head(const custody::CredentialStore& store, std::string_view principal_id,
                                  const Value& current) {
  auto head = read_head(store, principal_id, current);
  if (!head) return unexpected(head.error());
  if (auto ok = check_head_controller(*head); !ok) return unexpected(ok.error());
  return head;
}

// Only for a checked record, where "disabled" is known to be present and boolean.
bool disabled(const Value& current) { return current.find("disabled")->as_bool(); }

}  // namespace

Outcome<json::Value> prepare_contact_enroll(const custody::CredentialStore& store, std::string_view principal_id,
                                            std::string_view subject_id, const ContactScope& scope,
                                            std::span<const ContactPointInput> points, std::int64_t expires_at,
                                            const ContactPreparationEnvironment& environment) {
  // Checked before the controller is loaded or created, so bad points can't leave a new controller
  // in the store.
  if (auto ok = validate_contact_points(points); !ok) return unexpected(ok.error());
  // This may store a controller before the expiry is checked during signing. If signing then
  // fails, the controller stays, and a later enroll for the same subject and scope loads it.
  auto controller = load_or_create_contact_controller(store, principal_id, subject_id, scope, environment.random);
  if (!controller) return unexpected(controller.error());
  // The first link of the chain: revision 1 with no previous digest, the one pairing that
  // verification accepts for revision 1.
  auto set = sign_contact_point_set(*controller, subject_id, scope, 1, std::nullopt, points, expires_at,
                                    *environment.clock);
  if (!set) return unexpected(set.error());
  auto public_key = contact_controller_public_key(controller->seedBase64);
  if (!public_key) return unexpected(public_key.error());
  // Ties principal, subject, anchor, epoch and public key to this one set through setDigest. It
  // has to be built before the set is moved into the request below.
  Value binding(Value::Object{{"contract", std::string(kControllerBindingContract)},
                              {"principalId", std::string(principal_id)},
                              {"subjectId", std::string(subject_id)},
                              {"anchorRef", controller->anchorRef},
                              {"authorityEpoch", preparation_integer_value(controller->authorityEpoch)},
                              {"scope", serialize_contact_scope(scope)},
                              {"controllerPublicKey", *public_key},
                              {"setDigest", set->find("digest")->as_string()}});
  return Value(Value::Object{{"contract", std::string(kManagementContract)},
                             {"operation", "enroll"},
                             {"principalId", std::string(principal_id)},
                             {"controllerBinding", std::move(binding)},
                             {"set", std::move(*set)}});
}

Outcome<json::Value> prepare_contact_advance(const custody::CredentialStore& store, std::string_view principal_id,
                                             const json::Value& current, std::span<const ContactPointInput> points,
                                             std::int64_t expires_at,
                                             const ContactPreparationEnvironment& environment) {
  if (auto ok = check_public_contact_record(current); !ok) return unexpected(ok.error());
  if (auto ok = validate_contact_points(points); !ok) return unexpected(ok.error());
  // Tested before the store is read, so a revoked authority gives this message even where no local
  // controller exists.
  if (disabled(current)) return fail(std::string(kTerminallyRevoked));
  auto head = checked_head(store, principal_id, current);
  if (!head) return unexpected(head.error());
  auto basis = successor_basis(*head);
  if (!basis) return unexpected(basis.error());
  // The same controller signs, so anchor and epoch carry over and only the revision moves. Adding
  // one can't overflow, because successor_basis refuses the maximum.
  auto set = sign_contact_point_set(head->controller, head->subjectId, head->scope, basis->first + 1, basis->second,
                                    points, expires_at, *environment.clock);
  if (!set) return unexpected(set.error());
  auto public_key = contact_controller_public_key(head->controller.seedBase64);
  if (!public_key) return unexpected(public_key.error());
  return Value(Value::Object{{"contract", std::string(kManagementContract)},
                             {"operation", "advance"},
                             {"principalId", std::string(principal_id)},
                             {"controllerPublicKey", *public_key},
                             {"set", std::move(*set)}});
}

// Two controllers take part: the replacement signs the next set, and the current one signs an
// authorization naming the replacement's key and that set's digest. The replacement is returned
// beside the request and not stored here, so a caller that drops it loses the seed behind the new
// set.
Outcome<PreparedRehome> prepare_contact_rehome(const custody::CredentialStore& store, std::string_view principal_id,
                                               const json::Value& current, std::span<const ContactPointInput> points,
                                               std::int64_t expires_at,
                                               const ContactPreparationEnvironment& environment) {
  if (auto ok = check_public_contact_record(current); !ok) return unexpected(ok.error());
  auto head = read_head(store, principal_id, current);
  if (!head) return unexpected(head.error());
  if (auto ok = validate_contact_points(points); !ok) return unexpected(ok.error());
  if (disabled(current)) return fail(std::string(kTerminallyRevoked));
  if (auto ok = check_head_controller(*head); !ok) return unexpected(ok.error());
  // An epoch at the maximum has no successor, so this is refused before a replacement is made.
  if (head->controller.authorityEpoch == kMaxInt64) return fail(std::string(kControllerNotCurrentHead));

  ControllerRecord replacement = new_replacement_contact_controller(head->controller, environment.random);
  auto basis = successor_basis(*head);
  if (!basis) return unexpected(basis.error());
  // Signed by the replacement, yet still chained to the current head by revision and previous
  // digest.
  auto set = sign_contact_point_set(replacement, head->subjectId, head->scope, basis->first + 1, basis->second, points,
                                    expires_at, *environment.clock);
  if (!set) return unexpected(set.error());
  // Read back from the signed set and not from the clock again, so the set and its authorization
  // carry the same second.
  auto issued_at = preparation_int64_of(set->find("issuedAt"));
  // The upper bound leaves room for the addition below: a set issued at 1,000,000 gets an
  // authorization that expires at 1,000,300.
  if (!issued_at || *issued_at < 0 || *issued_at > kMaxInt64 - kRehomeLifetimeSeconds) {
    return fail(std::string(kSuccessorIssueTimeInvalid));
  }
  auto next_key = contact_controller_public_key(replacement.seedBase64);
  if (!next_key) return unexpected(next_key.error());
  // Names both sides of the handover: the epoch and set digest being left, and the epoch, key and
  // set digest being taken up.
  Value authorization(Value::Object{
      {"contractFamily", std::string(kRehomeFamily)},
      {"contractVersion", "1"},
      {"anchorRef", head->controller.anchorRef},
      {"subjectId", head->subjectId},
      {"scope", serialize_contact_scope(head->scope)},
      {"previousAuthorityEpoch", preparation_integer_value(head->controller.authorityEpoch)},
      {"previousSetDigest", basis->second},
      {"nextAuthorityEpoch", preparation_integer_value(replacement.authorityEpoch)},
      {"nextControllerPublicKey", *next_key},
      {"nextSetDigest", set->find("digest")->as_string()},
      {"issuedAt", preparation_integer_value(*issued_at)},
      {"expiresAt", preparation_integer_value(*issued_at + kRehomeLifetimeSeconds)},
  });
  // Taken before the signature member is added, so the signature covers the twelve fields above
  // and not itself.
  auto canonical = canonical_contact_bytes(authorization);
  if (!canonical) return unexpected(canonical.error());
  // The current controller's seed, not the replacement's: the outgoing key has to approve its
  // successor.
  auto seed = decode_contact_controller_seed(head->controller.seedBase64);
  if (!seed) return unexpected(seed.error());
  auto key = crypto::Ed25519PrivateKey::from_seed(seed->span());
  if (!key) return fail(std::string(kControllerUnavailable));
  // Here the domain is followed by the full canonical JSON, whereas a set's signature covers only
  // a digest text.
  const std::string message = std::string(kRehomeDomain) + *canonical;
  authorization.as_object()["signature"] =
      base64_encode(std::span<const std::uint8_t>(key->sign(crypto::as_bytes(message))));
  // The request's own controllerPublicKey is the outgoing key; the incoming one appears only
  // inside the authorization.
  auto current_key = contact_controller_public_key(head->controller.seedBase64);
  if (!current_key) return unexpected(current_key.error());
  Value request(Value::Object{{"contract", std::string(kManagementContract)},
                              {"operation", "rehome"},
                              {"principalId", std::string(principal_id)},
                              {"controllerPublicKey", *current_key},
                              {"authorization", std::move(authorization)},
                              {"set", std::move(*set)}});
  return PreparedRehome{std::move(request), std::move(replacement)};
}

// Signs nothing new. The local controller must still match the head and its signature, and the
// head's revision and digest are copied in as the expected values, which ties the request to the
// state that was read.
Outcome<json::Value> prepare_contact_revoke(const custody::CredentialStore& store, std::string_view principal_id,
                                            const json::Value& current) {
  if (auto ok = check_public_contact_record(current); !ok) return unexpected(ok.error());
  if (disabled(current)) return fail(std::string(kAlreadyRevoked));
  auto head = checked_head(store, principal_id, current);
  if (!head) return unexpected(head.error());
  auto public_key = contact_controller_public_key(head->controller.seedBase64);
  if (!public_key) return unexpected(public_key.error());
  return Value(Value::Object{{"contract", std::string(kManagementContract)},
                             {"operation", "revoke"},
                             {"principalId", std::string(principal_id)},
                             {"subjectId", head->subjectId},
                             {"scope", serialize_contact_scope(head->scope)},
                             {"controllerPublicKey", *public_key},
                             {"expectedRevision", *head->set->find("revision")},
                             {"expectedDigest", *head->set->find("digest")}});
}

}  // namespace quillmarsh::contacts
