// Signing intents: the canonical text, the intent hash and every check of
// the verification, with a real Ed25519 attestation.

#include "core/signing/signing_intent.hpp"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signing {
namespace {

using services::CoreErrorKind;

// Exercises signing intents from canonical text to verification and JSON form, signing them with a
// fixed Ed25519 key. good_intent() builds an attested intent that verify() accepts for kIdentity
// one minute after its creation, and most verification tests change one thing in it. attest()
// signs the canonical text, so a signed field that changes afterwards needs a new attest() if the
// signature is meant to hold. Field faults are reported as SigningIntentInvalid before the
// signature is looked at, which is why tests can tell them from an untrusted attestation. The
// record tests at the end read and write JSON without verifying anything.
const services::ActorRequestIdentity kIdentity{.principalId = "prn_0001",
                                               .accountSpaceId = "as_0001",
                                               .actorRegistrationId = "reg-0001",
                                               .appInstanceId = "inst-0001",
                                               .platform = "windows",
                                               .applicationId = "com.tarnwick.desktop.quillmarsh",
                                               .signerIdentity = "CN=S",
                                               .accountSpaceRevision = 1};

// Built once from a fixed 32-byte seed. Signer and trusted() therefore use the same key pair, and
// signatures are the same on each run, as Ed25519 signing is deterministic.
const crypto::Ed25519PrivateKey& attestation_key() {
  static const auto key = *crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 7));
  return key;
}

// Replaces the signature with one over the intent as it stands. The canonical text leaves the
// attestation out, so calling this again on a signed intent works and gives a signature for the
// new content.
void attest(KeysteadSigningIntent& intent) {
  const auto text = signing_intent_canonical_text(intent);
  const auto signature = attestation_key().sign(crypto::as_bytes(text));
  intent.actorAttestation.signature = base64_encode(std::span<const std::uint8_t>(signature));
}

// Values sit on the accepted edges where there are any: the nonce has 16 characters, where 15 are
// refused, and expiry comes 300 seconds after creation, where 301 are refused. The registration
// matches kIdentity, and the audience id matches actorHubId.
KeysteadSigningIntent good_intent() {
  KeysteadSigningIntent intent{
      .contract = "quillmarsh.keystead.signing-intent.v1",
      .intentId = "intent-0001",
      .actorHubId = "hub-1",
      .actorRegistrationRef = "reg-0001",
      .requestedKeyRef = "key-0001",
      .requestedKeyClass = "device_manager",
      .operationKind = "sign_message",
      .audience = {"actor_hub", "hub-1"},
      .networkContext = {"chain-1", "home", "lane-1"},
      .payloadHash = {"sha256", std::string(64, 'A')},
      .humanSummary = {"Sign", "Signs a message", "low"},
      .requiresInteractiveApproval = true,
      .nonce = "nonce-0123456789",
      .createdAt = "2026-01-01T00:00:00Z",
      .expiresAt = "2026-01-01T00:05:00Z",
      .actorAttestation = {"Ed25519", "hub-key-1", ""},
      .contactPointMutation = std::nullopt,
      .protectedProfileEnrollment = std::nullopt,
      .state = "",
      .consumedAt = "",
      .cancelledAt = "",
  };
  // Must follow the last field, as it signs all that the canonical text contains.
  attest(intent);
  return intent;
}

// Maps a key id to the raw public key bytes. Only "hub-key-1" is present, so an attestation that
// names another id finds no key, whatever its signature.
TrustedAttestationKeys trusted() {
  const auto bytes = attestation_key().public_key().bytes();
  return {{"hub-key-1", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

// Dereferences the parse result unchecked, so it is only for literals known to be readable times.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// Defaults to a time inside the window and to no broker request, so a test names only what it is
// about. A null broker leaves out the comparison with a broker request.
Result<void, services::CoreError> verify(const KeysteadSigningIntent& intent, UtcTime now = at("2026-01-01T00:01:00Z"),
                                         const BrokerRequest* broker = nullptr) {
  // A named local keeps the keys alive for the whole verification, however the context holds them.
  const auto keys = trusted();
  return verify_signing_intent(intent, SigningIntentContext{kIdentity, broker, keys, now});
}

TEST(SigningIntentCanonicalText, LinesOfBase64urlValues) {
  // The searches below include the line breaks on both sides, so they match whole lines: a padded
  // "MQ==" or a longer key name would not be found.
  const auto text = signing_intent_canonical_text(good_intent());
  // Values encoded by hand: "1" is MQ, "sha256" c2hhMjU2, "actor_hub"
  // YWN0b3JfaHVi, "device_manager" ZGV2aWNlX21hbmFnZXI.
  EXPECT_NE(text.find("\nrequiresInteractiveApproval=MQ\n"), std::string::npos);
  EXPECT_NE(text.find("\npayloadHash.algorithm=c2hhMjU2\n"), std::string::npos);
  EXPECT_NE(text.find("\naudience.kind=YWN0b3JfaHVi\n"), std::string::npos);
  EXPECT_NE(text.find("\nrequestedKeyClass=ZGV2aWNlX21hbmFnZXI\n"), std::string::npos);
  // 21 lines: seven plain fields up to operationKind, two for the audience, three for the network
  // context, two for the payload hash, three for the summary, then the approval flag, nonce and
  // two times. The lifecycle fields add none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
  EXPECT_TRUE(text.starts_with("contract="));
  EXPECT_EQ(text.find("Ed25519"), std::string::npos);  // the attestation is not part of it

  auto empty = good_intent();
  // An empty value still gets its line, so the number and order of lines do not depend on content.
  empty.humanSummary.title.clear();
  EXPECT_NE(signing_intent_canonical_text(empty).find("\nhumanSummary.title=\n"), std::string::npos);

  auto stated = good_intent();
  // The lifecycle fields are not hashed, so an intent keeps its hash, and a broker request its
  // match, when the state moves on.
  stated.state = "consumed";
  stated.consumedAt = "2026-01-01T00:02:00Z";
  EXPECT_EQ(signing_intent_hash(stated), signing_intent_hash(good_intent()));
  // The intent hash is the SHA-256 of the canonical text in hex, with nothing added.
  EXPECT_EQ(signing_intent_hash(good_intent()), crypto::to_hex(crypto::sha256(text)));
}

TEST(SigningIntentCanonicalText, ContactPointLinesAndScope) {
  auto intent = good_intent();
  // The kind stays sign_message here, yet the binding's lines appear: they follow from the binding
  // being present, not from the kind. Whether the two fit together is left to the verification.
  intent.contactPointMutation = ContactPointMutationIntentBinding{
      .operation = "enroll",
      .principalId = "prn_0001",
      .subjectId = "subject-1",
      .scope = {"public", "home", "lane-1", std::nullopt},
      .controllerPublicKey = std::string(43, 'A') + "=",
      .proposedSetDigest = "sha256:" + std::string(64, 'a'),
      .proposedRevision = 1,
      .currentSetDigest = std::nullopt,
      .currentRevision = 0,
      .platform = "windows",
      .requestDigest = "sha256:" + std::string(64, 'A'),
  };
  const auto text = signing_intent_canonical_text(intent);
  // The 21 common lines plus one for each of the binding's eleven fields; the scope counts as a
  // single line although it has four members.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
  // Inside the canonical text the scope is JSON with its keys sorted and the absent context
  // written as null. The record writer uses field order instead, so its output would not give the
  // same line.
  const std::string scope = R"({"contextId":null,"kind":"public","runtimeFamilyId":"home","runtimeNetworkLaneId":"lane-1"})";
  EXPECT_NE(text.find("\ncontactPoint.scope=" + base64url_encode(scope) + "\n"), std::string::npos);
  // An absent digest gives an empty value, while revision 0 gives "0" encoded as MA, so a missing
  // value and a zero stay distinct.
  EXPECT_NE(text.find("\ncontactPoint.currentSetDigest=\ncontactPoint.currentRevision=MA\n"), std::string::npos);
}

// The kind a canonical text names is read back from the text alone, and
// only from a whole canonical text of a signing intent.
TEST(SigningIntentCanonicalText, ItsOperationKindIsReadBack) {
  // No attest() is needed in this test: the canonical text does not contain the signature.
  auto contact = good_intent();
  contact.operationKind = "contact_point_mutation";
  contact.contactPointMutation = ContactPointMutationIntentBinding{
      .operation = "enroll", .principalId = "prn_0001", .subjectId = "subject-1",
      .scope = {"public", "home", "lane-1", std::nullopt}, .controllerPublicKey = std::string(43, 'A') + "=",
      .proposedSetDigest = "sha256:" + std::string(64, 'a'), .proposedRevision = 1, .currentSetDigest = std::nullopt,
      .currentRevision = 0, .platform = "windows", .requestDigest = "sha256:" + std::string(64, 'A')};
  auto profile = good_intent();
  profile.operationKind = "protected_profile_enrollment";
  // Leaves the other binding texts empty. Reading back the kind depends on the line structure, not
  // on whether the binding would pass verification.
  profile.protectedProfileEnrollment = ProtectedProfileEnrollmentIntentBinding{};
  profile.protectedProfileEnrollment->consentJson = R"({"a":1})";
  for (const auto& intent : {good_intent(), contact, profile}) {
    EXPECT_EQ(read_signing_intent_operation_kind(signing_intent_canonical_text(intent)), intent.operationKind);
  }

  const std::string text = signing_intent_canonical_text(good_intent());
  // One past the line break, so the first line including its break is the range from 0 to here.
  // The second offset works the same way, which lets lines be removed or swapped without damaging
  // their ends.
  const auto first_line_end = text.find('\n') + 1;
  const auto second_line_end = text.find('\n', first_line_end) + 1;
  // A full canonical text with just the contract changed, so the refusal comes from the contract
  // value and not from the structure.
  auto other_contract = good_intent();
  other_contract.contract = "quillmarsh.keystead.signing-intent.v2";
  // These are near misses of a valid text. "The last line cut" removes only the final line break.
  // "Padded base64" puts one "=" before the first break. The binding cut keeps text.size() + 30
  // bytes; 14 of those go to the longer kind, which encodes to 30 characters against 16 for
  // sign_message, so just 16 bytes remain for the eleven binding lines.
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"another contract", signing_intent_canonical_text(other_contract)},
      {"the last line cut", text.substr(0, text.size() - 1)},
      {"a line left out", text.substr(first_line_end)},
      {"two lines swapped", text.substr(first_line_end, second_line_end - first_line_end) +
                                text.substr(0, first_line_end) + text.substr(second_line_end)},
      {"something after the last line", text + "x=\n"},
      {"padded base64", text.substr(0, first_line_end - 1) + "=\n" + text.substr(first_line_end)},
      {"a binding's lines cut short", signing_intent_canonical_text(contact).substr(0, text.size() + 30)},
      {"an authorization text", "quillmarsh.protected-recovery-promotion-authorization.v1\nx"},
  };
  // The answer is an empty optional and not a guess at the kind, even when the line that names it
  // is intact.
  for (const auto& c : refused) EXPECT_EQ(read_signing_intent_operation_kind(c.bytes), std::nullopt) << c.name;
}

TEST(SigningIntent, AGoodIntentPasses) {
  EXPECT_TRUE(verify(good_intent()));
  // The general form takes the same context and accepts an ordinary kind such as sign_message; the
  // special kinds it refuses are tested further down.
  EXPECT_TRUE(verify_general_signing_intent(good_intent(),
                                            SigningIntentContext{kIdentity, nullptr, trusted(), at("2026-01-01T00:01:00Z")}));
}

TEST(SigningIntent, TheTimeWindow) {
  auto intent = good_intent();
  EXPECT_TRUE(verify(intent, at("2025-12-31T23:59:30Z")));   // created 30 s ahead of the clock
  EXPECT_FALSE(verify(intent, at("2025-12-31T23:59:29Z")));  // 31 s ahead
  EXPECT_FALSE(verify(intent, at("2026-01-01T00:05:00Z")));  // at expiry
  // 301 seconds after creation, one more than allowed.
  intent.expiresAt = "2026-01-01T00:05:01Z";
  // expiresAt is part of the signed text, so without a new signature the intent would have a
  // second fault.
  attest(intent);
  EXPECT_EQ(verify(intent).error().kind(), CoreErrorKind::SigningIntentInvalid);
  // With the offset applied this is 00:05:00.999Z. The fraction is dropped, which leaves 300
  // seconds, so it passes where the full second 301 does not.
  intent.expiresAt = "2026-01-01T01:05:00.999+01:00";  // 300.999 s: whole seconds count
  attest(intent);
  EXPECT_TRUE(verify(intent));
}

TEST(SigningIntent, FieldChecksComeBeforeTheAttestation) {
  // Each spoiler breaks one rule: the hash drops to 63 characters, the nonce to 15, the creation
  // time loses its zone, and the audience id no longer equals actorHubId.
  const struct {
    const char* what;
    void (*spoil)(KeysteadSigningIntent&);
  } cases[] = {
      {"not interactive", [](KeysteadSigningIntent& i) { i.requiresInteractiveApproval = false; }},
      {"contract", [](KeysteadSigningIntent& i) { i.contract = "v2"; }},
      {"registration", [](KeysteadSigningIntent& i) { i.actorRegistrationRef = "reg-0002"; }},
      {"audience", [](KeysteadSigningIntent& i) { i.audience.id = "hub-2"; }},
      {"key class", [](KeysteadSigningIntent& i) { i.requestedKeyClass = "other"; }},
      {"hash length", [](KeysteadSigningIntent& i) { i.payloadHash.value.pop_back(); }},
      {"short nonce", [](KeysteadSigningIntent& i) { i.nonce = "123456789012345"; }},
      {"algorithm", [](KeysteadSigningIntent& i) { i.actorAttestation.algorithm = "ed25519"; }},
      {"contact kind without binding", [](KeysteadSigningIntent& i) { i.operationKind = "contact_point_mutation"; }},
      {"profile kind without check", [](KeysteadSigningIntent& i) {
         i.operationKind = "protected_profile_enrollment";
         // The binding is present this time, but a profile enrollment is still refused when it
         // comes through this form of verification.
         i.protectedProfileEnrollment = ProtectedProfileEnrollmentIntentBinding{};
       }},
      {"created unreadable", [](KeysteadSigningIntent& i) { i.createdAt = "2026-01-01T00:00:00"; }},
  };
  for (const auto& c : cases) {
    auto intent = good_intent();
    c.spoil(intent);
    // Adds an attestation fault on purpose. Both faults are now present, so getting
    // SigningIntentInvalid proves that the fields are checked first.
    intent.actorAttestation.keyId = "unknown";  // malformed and unsigned: invalid wins
    const auto result = verify(intent);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::SigningIntentInvalid) << c.what;
  }
}

TEST(SigningIntent, TheAttestationMustComeFromATrustedKey) {
  auto unknown = good_intent();
  // The key id is not part of the signed text, so the signature still fits; the refusal comes from
  // looking up an id that trusted() does not hold.
  unknown.actorAttestation.keyId = "hub-key-2";
  EXPECT_EQ(verify(unknown).error().kind(), CoreErrorKind::SigningIntentAttestationUntrusted);
  auto altered = good_intent();
  // Changed after signing and not attested again, so the signature belongs to another text. The
  // title itself is acceptable, hence the untrusted kind and not the invalid one.
  altered.humanSummary.title = "Something else";
  EXPECT_EQ(verify(altered).error().kind(), CoreErrorKind::SigningIntentAttestationUntrusted);
  auto unpadded = good_intent();
  // A 64-byte signature encodes to 88 characters that end in "==". Taking both away leaves 86 that
  // carry the same bytes, and they are refused: the padding is required.
  unpadded.actorAttestation.signature.pop_back();
  unpadded.actorAttestation.signature.pop_back();
  EXPECT_EQ(verify(unpadded).error().kind(), CoreErrorKind::SigningIntentAttestationUntrusted);
}

TEST(SigningIntent, BrokerRequestMustNameThisIntent) {
  const auto intent = good_intent();
  // Only the fields that must agree with the intent are filled in. State and times keep their
  // defaults and the verification still passes, so it does not judge the broker request's own
  // validity.
  BrokerRequest broker;
  broker.requestId = "request_x";
  broker.actorRegistrationId = "reg-0001";
  broker.intentId = intent.intentId;
  // Taken from the finished intent, since a later change to a hashed field would break the match.
  broker.intentHash = signing_intent_hash(intent);
  broker.requestedKeyClass = "device_manager";
  broker.operationKind = "sign_message";
  EXPECT_TRUE(verify(intent, at("2026-01-01T00:01:00Z"), &broker));
  // Picks a digit that surely differs from the present one while keeping lower-case hex, so the
  // value stays well formed and only the match is lost.
  broker.intentHash[0] = broker.intentHash[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(verify(intent, at("2026-01-01T00:01:00Z"), &broker).error().kind(), CoreErrorKind::SigningIntentInvalid);
}

TEST(SigningIntent, ContactPointBindings) {
  // Gives an attested intent with a binding that is accepted as it stands: an advance from
  // revision 2 to 3, with high risk. Its request digest repeats the payload hash, letter case
  // included, and its lane repeats that of the network context.
  const auto with_binding = [](void (*change)(ContactPointMutationIntentBinding&), std::string risk = "high") {
    auto intent = good_intent();
    intent.operationKind = "contact_point_mutation";
    intent.humanSummary.risk = std::move(risk);
    intent.contactPointMutation = ContactPointMutationIntentBinding{
        .operation = "advance",
        .principalId = "prn_0001",
        .subjectId = "subject-1",
        .scope = {"context", "home", "lane-1", "ctx-1"},
        .controllerPublicKey = base64_encode(std::string(32, 'k')),
        .proposedSetDigest = "sha256:" + std::string(64, 'b'),
        .proposedRevision = 3,
        .currentSetDigest = "sha256:" + std::string(64, 'a'),
        .currentRevision = 2,
        .platform = "windows",
        .requestDigest = "sha256:" + std::string(64, 'A'),
    };
    // Applied before signing, so a refused row fails because of the binding and not because of the
    // signature.
    change(*intent.contactPointMutation);
    attest(intent);
    return intent;
  };
  EXPECT_TRUE(verify(with_binding([](auto&) {})));
  // The same binding with low risk is refused, so the risk in the summary is tied to the kind of
  // operation.
  EXPECT_FALSE(verify(with_binding([](auto&) {}, "low")));
  // The flag says whether the changed binding should still pass. Operations differ in how the
  // revisions must relate, so the table has accepted rows beside the refused ones.
  const struct {
    const char* what;
    void (*spoil)(ContactPointMutationIntentBinding&);
    bool ok;
  } cases[] = {
      {"revoke at the same revision",
       [](ContactPointMutationIntentBinding& b) {
         // A revoke keeps the set as it is: both revisions are 2 and both digests are equal.
         b.operation = "revoke";
         b.proposedRevision = 2;
         b.proposedSetDigest = *b.currentSetDigest;
       },
       true},
      {"revoke one revision ahead",
       [](ContactPointMutationIntentBinding& b) {
         // The proposed revision stays at the helper's 3 while the current one is 2. That step
         // fits an advance but not a revoke.
         b.operation = "revoke";
         b.proposedSetDigest = *b.currentSetDigest;
       },
       false},
      {"enroll",
       [](ContactPointMutationIntentBinding& b) {
         // An enroll starts from nothing: no current digest, revision 0, and 1 as the first
         // proposed revision. The next row keeps the current set and is refused for it.
         b.operation = "enroll";
         b.currentSetDigest.reset();
         b.currentRevision = 0;
         b.proposedRevision = 1;
       },
       true},
      {"enroll with a current set", [](ContactPointMutationIntentBinding& b) { b.operation = "enroll"; }, false},
      {"advance at the largest revision",
       [](ContactPointMutationIntentBinding& b) {
         // One more than INT64_MAX does not fit the type, and with wrap-around it would be
         // INT64_MIN, exactly the value proposed here. The row makes sure that such a pair does
         // not count as a step of one.
         b.currentRevision = INT64_MAX;
         b.proposedRevision = INT64_MIN;
       },
       false},
      {"request digest in another case",
       [](ContactPointMutationIntentBinding& b) { b.requestDigest = "sha256:" + std::string(64, 'a'); }, false},
      {"public scope with context", [](ContactPointMutationIntentBinding& b) { b.scope.kind = "public"; }, false},
      {"other lane", [](ContactPointMutationIntentBinding& b) { b.scope.runtimeNetworkLaneId = "lane-2"; }, false},
      {"controller key length",
       [](ContactPointMutationIntentBinding& b) { b.controllerPublicKey = base64_encode(std::string(31, 'k')); }, false},
      {"other principal", [](ContactPointMutationIntentBinding& b) { b.principalId = "prn_0002"; }, false},
      {"platform of another device", [](ContactPointMutationIntentBinding& b) { b.platform = "linux"; }, false},
      {"unknown operation", [](ContactPointMutationIntentBinding& b) { b.operation = "rotate"; }, false},
  };
  for (const auto& c : cases) {
    const auto result = verify(with_binding(c.spoil));
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
  }
  // A binding on an intent of another kind.
  auto stray = with_binding([](auto&) {});
  // The kind is part of the signed text, hence the new attest(). What is left to refuse is a
  // contact point binding on an intent of another kind.
  stray.operationKind = "sign_message";
  attest(stray);
  EXPECT_FALSE(verify(stray));
  // The first check of this test accepts the same intent through verify(), so the refusal here is
  // due to the general form, which does not take this kind.
  EXPECT_EQ(verify_general_signing_intent(with_binding([](auto&) {}),
                                          SigningIntentContext{kIdentity, nullptr, trusted(), at("2026-01-01T00:01:00Z")})
                .error()
                .kind(),
            CoreErrorKind::SigningIntentInvalid);
}

TEST(SigningIntent, GeneralFormRefusesSpecialKindsFirst) {
  auto intent = good_intent();
  // A kind that needs no binding: the ordinary verification accepts it and the general form does
  // not, so callers of the two must not be swapped.
  intent.operationKind = "replica_enrollment";
  attest(intent);
  EXPECT_TRUE(verify(intent));
  EXPECT_EQ(verify_general_signing_intent(intent,
                                          SigningIntentContext{kIdentity, nullptr, trusted(), at("2026-01-01T00:01:00Z")})
                .error()
                .kind(),
            CoreErrorKind::SigningIntentInvalid);
}

TEST(SigningRecords, ReadingRules) {
  // Shows two ways to say "absent" in the object form: contextId is left out and currentSetDigest
  // is null. Both are read as an empty optional.
  auto binding = json::read_text(kContactPointMutationIntentBinding,
                                 R"({"operation":"enroll","principalId":"p","subjectId":"s",)"
                                 R"("scope":{"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"},)"
                                 R"("controllerPublicKey":"k","proposedSetDigest":"d","proposedRevision":1,)"
                                 R"("currentSetDigest":null,"currentRevision":0,"platform":"windows","requestDigest":"r"})");
  ASSERT_TRUE(binding) << binding.error().sentence();
  EXPECT_FALSE(binding->currentSetDigest);
  EXPECT_FALSE(binding->scope.contextId);
  // A scope without context is written with its context as null, never
  // without the member, so the written scope reads back in either form.
  EXPECT_EQ(json::write_text(kContactPointMutationScope, binding->scope),
            R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":null})");
  // Likewise a binding with no current set is written with that digest as
  // null: the journal's copy then reads back in the array form too, where
  // the element may be null but never missing.
  const std::string written = json::write_text(kContactPointMutationIntentBinding, *binding);
  EXPECT_EQ(written,
            R"({"operation":"enroll","principalId":"p","subjectId":"s",)"
            R"("scope":{"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":null},)"
            R"("controllerPublicKey":"k","proposedSetDigest":"d","proposedRevision":1,)"
            R"("currentSetDigest":null,"currentRevision":0,"platform":"windows","requestDigest":"r"})");
  // The same record by position, with the nested scope as an array too. The nulls must hold their
  // places, or the values after them would shift.
  auto positional = json::read_text(
      kContactPointMutationIntentBinding,
      R"(["enroll","p","s",["public","f","l",null],"k","d",1,null,0,"windows","r"])");
  ASSERT_TRUE(positional) << positional.error().sentence();
  EXPECT_EQ(*positional, *binding);
  // Repeats the round trip with a digest present, since the case above covers only the absent one.
  binding->currentSetDigest = "sha256:" + std::string(64, 'b');
  auto again = json::read_text(kContactPointMutationIntentBinding,
                               json::write_text(kContactPointMutationIntentBinding, *binding));
  ASSERT_TRUE(again) << again.error().sentence();
  EXPECT_EQ(*again, *binding);
  auto extra = json::read_text(kContactPointMutationScope,
                               R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","x":1})");
  ASSERT_FALSE(extra);
  // The error names contextId among the accepted keys although it may be left out, and lists the
  // four in field order.
  EXPECT_NE(extra.error().message.find("`kind`, `runtimeFamilyId`, `runtimeNetworkLaneId`, `contextId`"),
            std::string::npos)
      << extra.error().message;

  // Stops before state and the times, so each text below can add or omit them. It is not valid
  // JSON until a tail closes it.
  const std::string broker_head =
      R"({"requestId":"r","actorRegistrationId":"a","callerAppInstanceId":"c",)"
      R"("verifiedApplicationIdentity":{"platform":"p","applicationId":"a","signerIdentity":"s"},)"
      R"("intentId":"i","intentHash":"h","requiredHostCapability":"k","requestedKeyClass":"d","operationKind":"o",)"
      R"("callbackMode":"m",)";
  // Unlike the intent and its bindings, the broker request tolerates an unknown key. The two later
  // times are missing and read as empty texts.
  auto broker = json::read_text(kBrokerRequest, broker_head + R"("state":"pending","createdAt":"c","expiresAt":"e","x":1})");
  ASSERT_TRUE(broker) << broker.error().sentence();
  EXPECT_EQ(broker->decidedAt, "");
  EXPECT_EQ(broker->consumedAt, "");
  // Only state is missing compared with the text above, so it has no default.
  EXPECT_FALSE(json::read_text(kBrokerRequest, broker_head + R"("createdAt":"c","expiresAt":"e"})"));
  // Six of the seven places are enough, because consumedAt at the end may be left out. With five,
  // decidedAt is missing too, and that one is required.
  EXPECT_TRUE(json::read_text(kBrokerResult, R"(["r","i","s","ref","","d"])"));
  EXPECT_FALSE(json::read_text(kBrokerResult, R"(["r","i","s","ref",""])"));
}

// Reads `text` as T from text and from a parsed value; both roads must agree
// on success, and give "ok:" and the record written back, or the message.
template <class T>
std::string roads(const json::RecordDesc<T>& desc, const std::string& text) {
  // The parse is dereferenced unchecked, so a row must be valid JSON even when it expects a
  // refusal.
  auto from_value = json::read_value(desc, *json::parse(text));
  auto from_text = json::read_text(desc, text);
  // The two ways of reading must agree on success only. The message compared by the callers comes
  // from the parsed value, as the text reader's may differ.
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (!from_value) return from_value.error().message;
  // Writing the record back shows defaults filled in and the array form turned into the object
  // form, which a plain success would not.
  return "ok:" + json::write_text(desc, *from_value);
}

// One input and its outcome in the form roads() returns: "ok:" with the record written back, or
// the error message.
struct RecordRow {
  std::string text;
  std::string want;
};

TEST(SigningRecords, IntentFieldOrderDefaultsAndNulls) {
  const std::string full = json::write_text(kKeysteadSigningIntent, good_intent());
  // Without the lifecycle texts (written last) and the closing brace.
  const std::string head = full.substr(0, full.find(R"(,"state":)"));
  // Guards the cut above: if the writer stopped ending with these three texts, head would be wrong
  // and the rows built from it would mislead.
  ASSERT_EQ(full, head + R"(,"state":"","consumedAt":"","cancelledAt":""})");
  // Gives the intent in array form with n places: the sixteen required values in field order, then
  // nulls. elements(18) thus has a null for both bindings, and elements(15) loses the attestation.
  const auto elements = [&](std::size_t n) {
    auto v = *json::parse(full);
    json::Value::Array a;
    for (const char* key : {"contract", "intentId", "actorHubId", "actorRegistrationRef", "requestedKeyRef",
                            "requestedKeyClass", "operationKind", "audience", "networkContext", "payloadHash",
                            "humanSummary", "requiresInteractiveApproval", "nonce", "createdAt", "expiresAt",
                            "actorAttestation"}) {
      a.push_back(*v.find(key));
    }
    while (a.size() < n) a.emplace_back(nullptr);  // in place: GCC 12 takes moving a null for reading unset bytes
    // Only matters for n below 16, where the loop above adds nothing and the surplus values are
    // cut off.
    a.resize(n);
    return json::write_compact(json::Value(std::move(a)));
  };
  // Begins at "one of" so that it fits after the word "expected" in the error. The order is the
  // field order and includes the optional members.
  const std::string keys =
      "one of `contract`, `intentId`, `actorHubId`, `actorRegistrationRef`, `requestedKeyRef`, `requestedKeyClass`, "
      "`operationKind`, `audience`, `networkContext`, `payloadHash`, `humanSummary`, "
      "`requiresInteractiveApproval`, `nonce`, `createdAt`, `expiresAt`, `actorAttestation`, "
      "`contactPointMutation`, `protectedProfileEnrollment`, `state`, `consumedAt`, `cancelledAt`";
  const std::string binding =
      R"({"enrollmentId":"e","localApprovingPrincipalId":"p","memberId":"m","proposalDigest":"d",)"
      R"("initialClosureDigest":"c","controllerPublicKey":"k","consentJson":"{\"a\":1}"})";
  // Lifecycle texts may be missing but not null, while a binding may be either; an absent binding
  // is left out when written. In the array form 16 + 2 + 3 = 21 places fit: 18 places with four
  // more texts make 22, one too many. The closing bracket is cut off before places are added to a
  // text from elements().
  const RecordRow rows[] = {
      // The lifecycle texts come last and default to empty.
      {full, "ok:" + full},
      {head + "}", "ok:" + full},
      {head + R"(,"state":"pending","consumedAt":"t1","cancelledAt":"t2"})",
       "ok:" + head + R"(,"state":"pending","consumedAt":"t1","cancelledAt":"t2"})"},
      {head + R"(,"state":null})", "invalid type: null, expected a string"},
      {head + R"(,"consumedAt":null})", "invalid type: null, expected a string"},
      {head + R"(,"cancelledAt":null})", "invalid type: null, expected a string"},
      {head + R"(,"contactPointMutation":null,"protectedProfileEnrollment":null})", "ok:" + full},
      {head + R"(,"Nonce":"x"})", "unknown field `Nonce`, expected " + keys},
      {head + R"(,"protectedProfileEnrollment":)" + binding + "}",
       "ok:" + head + R"(,"protectedProfileEnrollment":)" + binding + R"(,"state":"","consumedAt":"","cancelledAt":""})"},
      {head + R"(,"protectedProfileEnrollment":{"enrollmentId":"e","localApprovingPrincipalId":"p",)"
              R"("proposalDigest":"d","initialClosureDigest":"c","controllerPublicKey":"k"}})",
       "missing field `memberId`"},
      {head + R"(,"protectedProfileEnrollment":{"enrollmentId":"e","localApprovingPrincipalId":"p","memberId":"m",)"
              R"("proposalDigest":"d","initialClosureDigest":"c","controllerPublicKey":"k","consentJson":{}}})",
       "invalid type: map, expected a string"},
      {head + R"(,"protectedProfileEnrollment":{"consent":"c"}})",
       "unknown field `consent`, expected one of `enrollmentId`, `localApprovingPrincipalId`, `memberId`, "
       "`proposalDigest`, `initialClosureDigest`, `controllerPublicKey`, `consentJson`"},
      // The array form: sixteen required places, then the bindings, then the texts.
      {elements(16), "ok:" + full},
      {elements(17), "ok:" + full},
      {elements(15), "invalid length 15, expected struct KeysteadSigningIntent with 21 elements"},
      {elements(18).substr(0, elements(18).size() - 1) + R"(,"pending"])",
       "ok:" + head + R"(,"state":"pending","consumedAt":"","cancelledAt":""})"},
      {elements(18).substr(0, elements(18).size() - 1) + R"(,null])", "invalid type: null, expected a string"},
      {elements(18).substr(0, elements(18).size() - 1) + R"(,"","","","x"])",
       "invalid length 22, expected fewer elements in array"},
  };
  for (const auto& row : rows) EXPECT_EQ(roads(kKeysteadSigningIntent, row.text), row.want) << row.text;
}

TEST(SigningRecords, PartsBrokerAndHomeRecords) {
  const std::string identity = R"({"platform":"p","applicationId":"a","signerIdentity":"s"})";
  const std::string ok_identity = "ok:" + identity;
  const std::string result_ok =
      R"(ok:{"requestId":"r","intentId":"i","state":"s","signedResultRef":"","errorCode":"","decidedAt":"d","consumedAt":""})";
  // All three texts of a network context default to empty, so even {} and [] are read. A null is
  // still refused, and so is a fourth place.
  const RecordRow contexts[] = {
      {"{}", R"(ok:{"chainNetworkId":"","runtimeFamilyId":"","runtimeNetworkLaneId":""})"},
      {"[]", R"(ok:{"chainNetworkId":"","runtimeFamilyId":"","runtimeNetworkLaneId":""})"},
      {R"(["c","f"])", R"(ok:{"chainNetworkId":"c","runtimeFamilyId":"f","runtimeNetworkLaneId":""})"},
      {R"({"runtimeFamilyId":"f"})", R"(ok:{"chainNetworkId":"","runtimeFamilyId":"f","runtimeNetworkLaneId":""})"},
      {R"({"chainNetworkId":null})", "invalid type: null, expected a string"},
      {R"(["c","f","l","x"])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& row : contexts) EXPECT_EQ(roads(kSigningIntentNetworkContext, row.text), row.want) << row.text;

  // ["r","i","s","x"] has four values but the error says 5. The place for errorCode may be
  // missing, so the first one that fails is decidedAt at index 5, and that index is the number
  // reported.
  const RecordRow results[] = {
      {R"({"requestId":"r","intentId":"i","state":"s","decidedAt":"d"})", result_ok},
      {R"(["r","i","s","","","d"])", result_ok},
      {R"(["r","i","s","x"])", "invalid length 5, expected struct BrokerResult with 7 elements"},
      {R"({"requestId":"r","intentId":"i","state":"s","decidedAt":"d","errorCode":null})",
       "invalid type: null, expected a string"},
      {"{}", "missing field `requestId`"},
  };
  for (const auto& row : results) EXPECT_EQ(roads(kBrokerResult, row.text), row.want) << row.text;

  // The shared application identity: lenient, and its three texts by position.
  const RecordRow identities[] = {
      {identity, ok_identity},
      {R"(["p","a","s"])", ok_identity},
      {R"({"platform":"p","applicationId":"a","signerIdentity":"s","other":[1]})", ok_identity},
      {R"(["p","a"])", "invalid length 2, expected struct VerifiedApplicationIdentity with 3 elements"},
      {R"(["p","a","s","x"])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct VerifiedApplicationIdentity"},
  };
  for (const auto& row : identities) {
    EXPECT_EQ(roads(services::kVerifiedApplicationIdentity, row.text), row.want) << row.text;
  }
  // The Home request's identity is a record of its own: its name, and no unknown keys.
  const RecordRow home[] = {
      {identity, ok_identity},
      {R"(["p","a","s"])", ok_identity},
      {R"(["p"])", "invalid length 1, expected struct HomeNativeKeysteadApplicationIdentity with 3 elements"},
      {R"({"platform":"p","applicationId":"a","signerIdentity":"s","other":1})",
       "unknown field `other`, expected one of `platform`, `applicationId`, `signerIdentity`"},
      {"7", "invalid type: integer `7`, expected struct HomeNativeKeysteadApplicationIdentity"},
  };
  // Valid identities give the same output as the shared record above; the two differ in the struct
  // name in their errors and in refusing unknown keys.
  for (const auto& row : home) EXPECT_EQ(roads(kHomeNativeKeysteadApplicationIdentity, row.text), row.want) << row.text;
}

}  // namespace
}  // namespace quillmarsh::signing
