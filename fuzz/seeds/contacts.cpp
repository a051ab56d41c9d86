// The contact-intents target's answers of the shape its checks take: an
// issuance of each change the Actor issues an intent for (an enrolment with
// its set and a revocation), at the target's time and for its context (the
// target signs each intent with its installed key), and the receipt of the
// change the target keeps as pending. Beside each issuance, one whose intent
// names a controller key other than the request's (refused), the nearest
// variant a crafted issuance could bring. And for the actor-exchanges
// target, the Actor's list of contact points.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_intent_checks.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_preparation.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "core/tests/contacts/contact_preparation_records.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

using json::Value;

// Composes JSON answers for three targets and writes each valid one beside variants that differ
// from it in a single respect. The issuances are put together by hand from a request, a review and
// an intent that must agree with each other, and this digest stands for the contact set in all
// three. The list and held-contact seeds start instead from a real enrolment made by a
// HeldContactAuthority, one per maker, and change copies of its record. If such an enrolment or
// the rehome built on it fails, the program exits with status 1.
const std::string kSetDigest = "sha256:" + std::string(64, 'b');

// An issuance of the target's context (2027-01-15T08:00:00Z, principal
// "prn_1", platform "linux", registration "reg-ref", host key "host-key").
Value issuance(const Value& request, const Value& review, std::string operation, std::string effect,
               std::string controller = "CPK") {
  // Has to equal the scope make_contact_seeds serializes into the reviews, or intent and review
  // would name different scopes.
  const contacts::ContactScope scope{"public", "home", "lane-1", std::nullopt};
  keystead::ContactSigningIntent i;
  i.contract = "quillmarsh.keystead.signing-intent.v1";
  i.intentId = "ksi_1";
  i.actorHubId = "hub-1";
  i.actorRegistrationRef = "reg-ref";
  i.requestedKeyRef = "host-key";
  i.requestedKeyClass = "device_manager";
  i.operationKind = "contact_point_mutation";
  i.audience = {"actor_hub", "hub-1"};
  i.networkContext = {"", "home", "lane-1"};
  // Taken over the canonical bytes of the very request placed in the issuance, so a changed
  // request brings its own hash along. It must be set before contactPointMutation, which repeats
  // it with a "sha256:" prefix.
  i.payloadHash = {"sha256", crypto::to_hex(crypto::sha256(*contacts::canonical_contact_bytes(request)))};
  i.humanSummary = {"Change contact points", effect, "high"};
  i.requiresInteractiveApproval = true;
  i.nonce = "nonce-1";
  i.createdAt = "2027-01-15T08:00:00Z";
  // The intent lasts two minutes from the target's time, so it is valid when the target reads it.
  i.expiresAt = "2027-01-15T08:02:00Z";
  i.actorAttestation = {"Ed25519", "actor-key-1", ""};
  // Every operation other than "enroll" is filled in as a revocation; a further kind of change
  // needs its own values below.
  const bool enroll = operation == "enroll";
  // An enrolment goes from nothing to revision 1: the set digest with 1, then no digest with 0. A
  // revocation is the reverse: an empty digest with 0, then the set digest with 1, which are the
  // expectedDigest and expectedRevision of the revoke request.
  i.contactPointMutation = {operation, "prn_1", "subject-1", scope, controller, enroll ? kSetDigest : "",
                            enroll ? 1 : 0,     enroll ? std::nullopt : std::optional<std::string>(kSetDigest),
                            enroll ? 0 : 1,     "linux", "sha256:" + i.payloadHash.value};
  return Value(Value::Object{{"contract", std::string(contacts::kIssuanceContract)},
                             {"request", request},
                             {"intent", json::to_value(keystead::kContactSigningIntent, i)},
                             {"review", review}});
}

void make_contact_seeds(SeedWriter& out) {
  const contacts::ContactScope scope{"public", "home", "lane-1", std::nullopt};
  // The point as the review lists it, without its key; the request carries the same point with
  // publicKey added. Copying it keeps the other members equal on both sides.
  const Value shown(Value::Object{{"pointId", "p1"}, {"actorRef", "actor-1"}, {"baseUrl", "https://p1.example"}});
  Value signed_point = shown;
  // 43 characters and one pad are the base64 length of a 32-byte key.
  signed_point.as_object()["publicKey"] = std::string(43, 'A') + "=";
  // The controller key "CPK" is also the default of issuance, and revision 1 is what its enrolment
  // branch writes. The expiry, 1'800'003'600, is one hour after the target's time.
  const Value enroll_request(Value::Object{
      {"operation", "enroll"},
      {"controllerBinding", Value(Value::Object{{"controllerPublicKey", "CPK"}})},
      {"set", Value(Value::Object{{"points", Value(Value::Array{signed_point})},
                                  {"revision", std::uint64_t{1}},
                                  {"digest", kSetDigest},
                                  {"expiresAt", std::uint64_t{1'800'003'600}}})}});
  // Revision, digest and expiry repeat the request's. The effect must be the same text that is
  // passed to issuance, which puts it in the intent's summary.
  const Value enroll_review(Value::Object{{"operation", "enroll"},
                                          {"risk", "high"},
                                          {"principalId", "prn_1"},
                                          {"subjectId", "subject-1"},
                                          {"scope", contacts::serialize_contact_scope(scope)},
                                          {"revision", std::uint64_t{1}},
                                          {"setDigest", kSetDigest},
                                          {"expiresAt", std::uint64_t{1'800'003'600}},
                                          {"points", Value(Value::Array{shown})},
                                          {"effect", "Publishes one contact point"}});
  out.write("contact_intents", "made-enroll-issuance",
            json::write_compact(issuance(enroll_request, enroll_review, "enroll", "Publishes one contact point")));
  // "CPL" reaches the intent alone. The request still says "CPK" and hashes to the same value, so
  // the controller key is the one thing that disagrees.
  out.write("contact_intents", "made-enroll-issuance-other-controller",
            json::write_compact(issuance(enroll_request, enroll_review, "enroll", "Publishes one contact point", "CPL")));
  // A revocation carries no set; it names the revision and digest it expects to find, and the
  // review below repeats them as the current ones.
  const Value revoke_request(Value::Object{{"operation", "revoke"},
                                           {"controllerPublicKey", "CPK"},
                                           {"expectedRevision", std::uint64_t{1}},
                                           {"expectedDigest", kSetDigest}});
  const Value revoke_review(Value::Object{{"operation", "revoke"},
                                          {"risk", "high"},
                                          {"principalId", "prn_1"},
                                          {"subjectId", "subject-1"},
                                          {"scope", contacts::serialize_contact_scope(scope)},
                                          {"currentRevision", std::uint64_t{1}},
                                          {"currentSetDigest", kSetDigest},
                                          {"effect", "The contact point stops working"}});
  out.write("contact_intents", "made-revoke-issuance",
            json::write_compact(issuance(revoke_request, revoke_review, "revoke", "The contact point stops working")));
  out.write("contact_intents", "made-revoke-issuance-other-controller",
            json::write_compact(
                issuance(revoke_request, revoke_review, "revoke", "The contact point stops working", "CPL")));
  // The receipt of the change the target keeps as pending.
  out.write("contact_intents", "made-receipt",
            json::write_compact(Value(Value::Object{{"contract", std::string(contacts::kReceiptContract)},
                                                    {"intentId", "ksi_1"},
                                                    {"intentHash", std::string(64, 'a')},
                                                    {"requestDigest", "sha256:" + std::string(64, 'c')},
                                                    {"operation", "enroll"},
                                                    {"principalId", "prn_1"},
                                                    {"subjectId", "subject-1"},
                                                    {"resultingRevision", std::uint64_t{2}},
                                                    {"resultingSetDigest", kSetDigest},
                                                    {"disabled", false},
                                                    {"appliedAt", std::uint64_t{1'800'000'000}}})));
}

// The contact points the Actor lists, for the actor-exchanges target's last
// pick with a 200: none, one record of the preparation tests' held subject
// (as it is and disabled), 64 of them and 65, and one change for each rule
// of the list and its items.
void make_contact_list_seeds(SeedWriter& out) {
  contacts::testing::HeldContactAuthority held;
  auto enrolled = held.enroll();
  // Ends the whole run with a failure status, so a broken fixture cannot pass for a finished set
  // of seeds.
  if (!enrolled) {
    std::cerr << "make_fuzz_seeds: contact enrolment: " << enrolled.error().message << "\n";
    std::exit(1);
  }
  const Value record = contacts::testing::public_record_of(*enrolled);
  const auto list = [](Value::Array items) {
    return Value(Value::Object{{"contract", "quillmarsh.actor.contact-point-list.v1"},
                               {"items", Value(std::move(items))},
                               {"nextCursor", Value()}});
  };
  // 11 is the pick that leads the target to the list exchange; if the target's picks are
  // renumbered, these seeds land on another exchange. The space before the JSON is part of the
  // seed.
  const auto write = [&](std::string_view name, const Value& answer) {
    out.write_picked("actor_exchanges", "made-contact-list" + std::string(name), 11, " " + json::write_compact(answer));
  };
  write("-empty", list({}));
  write("", list({record}));
  write("-disabled", list({contacts::testing::public_record_of(*enrolled, true)}));
  write("-64", list(Value::Array(64, record)));
  // One item more than the seed before it, so the pair sits on both sides of the limit of 64. The
  // items are copies of one record, so a list here also repeats the same entry.
  write("-65", list(Value::Array(65, record)));
  // Built afresh before each change, so that no seed carries the change of the one before and a
  // refusal can be traced to one rule.
  Value changed = list({record});
  changed.as_object()["nextCursor"] = Value("cursor-1");
  write("-next-cursor", changed);
  changed = list({record});
  changed.as_object()["total"] = Value(std::uint64_t{1});
  write("-extra-member", changed);
  changed = list({record});
  changed.as_object()["contract"] = Value("quillmarsh.actor.contact-point-list.v2");
  write("-other-contract", changed);
  Value item = record;
  // Text in place of the boolean: the member is present and only its type is wrong.
  item.as_object()["disabled"] = Value("false");
  write("-disabled-text", list({item}));
  item = record;
  item.as_object()["note"] = Value("n");
  write("-item-extra-member", list({item}));
  item = record;
  // Reaches into the set nested in the item, where the two changes before it touch the item's own
  // members.
  item.as_object()["set"].as_object()["contractVersion"] = Value("2");
  write("-item-set-version-2", list({item}));
}

// For the exchange-answers target's contact pick: the held subject's
// current record, its set changed in each member the shared material must
// match (the target signs it anew) and on each bound of its time; and the
// pending rehome of that subject retaining its replacement controller, with
// one change for each rule of storing the replacement.
void make_held_contact_seeds(SeedWriter& out) {
  namespace ct = contacts::testing;
  // Must match the number under which the exchange-answers target chooses its contact reader.
  constexpr std::uint8_t kContactPick = 2;
  ct::HeldContactAuthority held;
  auto enrolled = held.enroll();
  if (!enrolled) std::exit(1);
  const Value record = ct::public_record_of(*enrolled);
  const auto write = [&](std::string_view name, const Value& value) {
    out.write_picked("exchange_answers", name, kContactPick, json::write_compact(value));
  };
  write("made-held-contact-record", record);
  write("made-held-contact-record-disabled", ct::public_record_of(*enrolled, true));
  // The moment the held authority prepares at; the time variants and the rehome are counted from
  // it.
  const std::int64_t now = ct::kPreparedAt;
  // One member of the record's set and the value that replaces it.
  struct SetChange {
    std::string_view name;
    std::string_view member;
    Value value;
  };
  // The last three stand around now: issued one second after it, expiring one second after it, and
  // expiring exactly at it. The scope variant replaces the whole scope object, so all its members
  // are spelled out.
  const std::vector<SetChange> changes{
      {"other-subject", "subjectId", Value("subject-2")},
      {"other-anchor", "anchorRef", Value("sha256:" + std::string(64, '3'))},
      {"other-epoch", "authorityEpoch", Value(std::uint64_t{2})},
      {"other-scope", "scope",
       Value(Value::Object{{"contextId", Value()},
                           {"kind", "public"},
                           {"runtimeFamilyId", "home"},
                           {"runtimeNetworkLaneId", "lane-2"}})},
      {"issued-1-s-ahead", "issuedAt", Value(static_cast<std::uint64_t>(now + 1))},
      {"expiring-1-s-ahead", "expiresAt", Value(static_cast<std::uint64_t>(now + 1))},
      {"expiring-now", "expiresAt", Value(static_cast<std::uint64_t>(now))},
  };
  for (const auto& change : changes) {
    Value changed = record;
    // Indexing adds a member that is not there, so a misspelt name would leave the real one
    // untouched and add a stray one. The set's digest is not recomputed here.
    changed.as_object()["set"].as_object()[std::string(change.member)] = change.value;
    write("made-held-contact-record-" + std::string(change.name), changed);
  }

  // Works on the store and environment of the same held authority that made the enrolment, since
  // the record being moved belongs to it. The new point is "p2", and the time given is one hour
  // after now.
  auto rehome = contacts::prepare_contact_rehome(held.store, ct::kPrincipal, record, ct::contact_points("p2"),
                                                 now + 3600, held.environment);
  if (!rehome) {
    std::cerr << "make_fuzz_seeds: contact rehome: " << rehome.error().message << "\n";
    std::exit(1);
  }
  contacts::PendingMutation pending;
  pending.contract = std::string(contacts::kPendingMutationContract);
  pending.operationId = "cop_rehome_0001";
  pending.principalDigest = contacts::contact_principal_digest(ct::kPrincipal);
  pending.request = rehome->request;
  // Only the intent members that matter for storing the replacement are set; the others keep their
  // defaults.
  pending.intent.contactPointMutation.operation = "rehome";
  pending.intent.contactPointMutation.subjectId = std::string(ct::kSubject);
  pending.intent.contactPointMutation.scope = ct::kPreparedScope;
  // Read out of the prepared request, so intent and request agree until a variant below parts
  // them.
  pending.intent.contactPointMutation.proposedSetDigest =
      std::string(rehome->request.find("set")->find("digest")->as_string().view());
  // Comes from the same preparation as the request, so its key and epoch are the ones the
  // request's authorization announces.
  pending.replacementController = rehome->replacement;
  const auto kept = [&](std::string_view name, const contacts::PendingMutation& p) {
    write("made-held-contact-rehome" + std::string(name), json::to_value(contacts::kPendingMutation, p));
  };
  kept("", pending);
  using Change = void (*)(contacts::PendingMutation&);
  // Each entry breaks one agreement between the request, the intent and the kept replacement and
  // leaves the other parts alone. "-advance" changes the operation in the request while the intent
  // still says "rehome", and "-no-principal" keeps the member but makes it a number. Fixed values
  // such as "subject-2" work only while the fixture uses others; appending "x" or adding 1 differs
  // from whatever is there.
  const std::vector<std::pair<std::string_view, Change>> refusals{
      {"-no-replacement", [](contacts::PendingMutation& p) { p.replacementController.reset(); }},
      {"-advance", [](contacts::PendingMutation& p) { p.request.as_object()["operation"] = Value("advance"); }},
      {"-no-principal",
       [](contacts::PendingMutation& p) { p.request.as_object()["principalId"] = Value(std::uint64_t{1}); }},
      {"-other-contract", [](contacts::PendingMutation& p) { p.replacementController->contract += "x"; }},
      {"-other-principal",
       [](contacts::PendingMutation& p) {
         // Keeps the form of a digest, the prefix and 64 hex digits, so that just its value is
         // wrong.
         p.replacementController->principalDigest = "sha256:" + std::string(64, '7');
       }},
      {"-other-subject", [](contacts::PendingMutation& p) { p.replacementController->subjectId = "subject-2"; }},
      {"-other-scope",
       [](contacts::PendingMutation& p) { p.replacementController->scope.runtimeNetworkLaneId = "lane-2"; }},
      {"-other-epoch", [](contacts::PendingMutation& p) { p.replacementController->authorityEpoch += 1; }},
      {"-other-anchor", [](contacts::PendingMutation& p) {
         // Changes the set inside the request, not the replacement, and leaves the set's digest
         // member as it was.
         p.request.as_object()["set"].as_object()["anchorRef"] = Value("sha256:" + std::string(64, '3'));
       }},
      {"-other-next-epoch", [](contacts::PendingMutation& p) {
         p.request.as_object()["authorization"].as_object()["nextAuthorityEpoch"] = Value(std::uint64_t{9});
       }},
      {"-other-next-key", [](contacts::PendingMutation& p) {
         // Again the length of a 32-byte key in base64, so the key is well formed but is not the
         // replacement's.
         p.request.as_object()["authorization"].as_object()["nextControllerPublicKey"] =
             Value(std::string(43, 'A') + "=");
       }},
      {"-other-proposed-digest", [](contacts::PendingMutation& p) {
         // The one variant that alters the intent; the set in the request keeps its real digest.
         p.intent.contactPointMutation.proposedSetDigest = "sha256:" + std::string(64, '8');
       }},
  };
  for (const auto& [name, change] : refusals) {
    // A fresh copy for each change, so the changes do not add up and pending stays intact for the
    // next.
    auto changed = pending;
    change(changed);
    kept(name, changed);
  }
}

// The three makers share no state and could run in any order; a new one must be called here to
// have its seeds written, since only this function is registered.
void make_contact_seeds_all(SeedWriter& out) {
  make_contact_seeds(out);
  make_contact_list_seeds(out);
  make_held_contact_seeds(out);
}

const SeedMaker contact_seeds(make_contact_seeds_all);

}  // namespace
}  // namespace quillmarsh::fuzz
