// First native host activation contracts: the challenge and its time
// window, the host proof payload (a hand-written golden text), the stored
// activation with its host proof (signed by a software key for the table of
// faults, and by a protected key in a software TPM after the person
// approved), the receipt, and the credential-store marker.

#include "core/host/first_native_host.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/time/rfc3339.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/tests/host/host_test_data.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::host {
namespace {

using namespace std::chrono_literals;
using services::CoreErrorKind;
using namespace testdata;

// Runs the validators on a record that passes and then on copies with one thing changed, and
// expects the fault tables to give one fixed refusal sentence. Realm, identity, challenge and
// clock come from the shared test data, where now is 2026-03-01T10:00:00Z. The activation tests
// meet in make_pending, which builds a body, signs its payload, writes the body as text and wraps
// it in the pending record, with a hook at each stage so that a fault can sit before or after the
// signature. The last tests read records from JSON and look up a marker in an in-memory credential
// store.
const std::string kActivationInvalid =
    "first native Keystead host activation is invalid, expired, mismatched, or lacks protected user presence";

// Turns success into "ok" so that one string comparison covers both outcomes: a fault that slips
// through shows up as "ok" against the expected sentence, next to the name of its row.
template <class R>
std::string sentence_of(const R& result) {
  return result ? std::string("ok") : result.error().sentence();
}

TEST(ChallengeRef, FormIsPrefixAndFortyEightLowerHexDigits) {
  EXPECT_TRUE(is_valid_challenge_ref(kChallengeRef));
  // Right length and right prefix, so the capital hex digits alone cause the refusal.
  EXPECT_FALSE(is_valid_challenge_ref("knhc_0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"));
  // 47 and 49 digits stand on both sides of the required 48, which pins the length as exact and
  // not as a minimum or maximum.
  EXPECT_FALSE(is_valid_challenge_ref("knhc_" + std::string(47, 'a')));
  EXPECT_FALSE(is_valid_challenge_ref("knhc_" + std::string(49, 'a')));
  // The prefix is part of the form: 48 good digits under knha_ name an activation and not a
  // challenge, and the last check shows the same the other way round.
  EXPECT_FALSE(is_valid_challenge_ref("knha_" + std::string(48, 'a')));
  EXPECT_TRUE(is_valid_activation_ref("knha_" + std::string(48, 'f')));
  EXPECT_FALSE(is_valid_activation_ref("knhc_" + std::string(48, 'f')));
}

TEST(FirstNativeHostChallenge, EveryFaultIsRefusedWithOneSentence) {
  struct Row {
    const char* name;
    std::function<void(FirstNativeKeysteadHostChallenge&)> change;
  };
  // Rows differ from the good challenge in one member. The upper-case digest spells the true
  // digest of the challenge in capitals, and both expiry rows name the same instant as 10:02:00Z,
  // so they show that the spelling of a value is checked and not just its meaning. 31 bytes encode
  // to 42 characters where 32 bytes give 43.
  const std::vector<Row> rows = {
      {"contract", [](auto& c) { c.contract += "x"; }},
      {"upper-case reference", [](auto& c) { c.challengeRef = "knhc_" + std::string(48, 'A'); }},
      // 32 bytes leave two unused bits in the last character: '9' sets one.
      {"unused bits set", [](auto& c) { c.challenge.back() = '9'; }},
      {"padded", [](auto& c) { c.challenge += "="; }},
      {"31 bytes", [](auto& c) { c.challenge = base64url_encode(std::vector<std::uint8_t>(31, 1)); }},
      {"standard alphabet", [](auto& c) { c.challenge = base64url_encode(std::vector<std::uint8_t>(32, 0xfb)); c.challenge[0] = '+'; }},
      {"digest of other bytes", [](auto& c) { c.challengeDigest = "sha256:" + std::string(64, '0'); }},
      {"upper-case digest", [](auto& c) { c.challengeDigest = "sha256:630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD"; }},
      {"expiry with fraction", [](auto& c) { c.expiresAt = "2026-03-01T10:02:00.000Z"; }},
      {"expiry with offset", [](auto& c) { c.expiresAt = "2026-03-01T10:02:00+00:00"; }},
  };
  // The unchanged challenge has to pass first; if it were refused, the rows below would all
  // succeed without testing their own change.
  ASSERT_TRUE(verify_first_native_host_challenge(challenge()));
  for (const auto& row : rows) {
    // A fresh challenge for each row keeps one row's change from leaking into the next.
    auto c = challenge();
    row.change(c);
    EXPECT_EQ(sentence_of(verify_first_native_host_challenge(c)), kActivationInvalid) << row.name;
  }
}

TEST(FirstNativeHostChallenge, IsCurrentUpToOneHundredTwentyFiveSecondsAhead) {
  const auto c = challenge("2026-03-01T10:02:05Z");  // now + 125 s
  EXPECT_TRUE(check_first_native_host_challenge_current(c, now()));
  // One nanosecond earlier the expiry lies 125 s and 1 ns ahead, which is already too far, so the
  // limit is compared at full clock precision and not in whole seconds.
  EXPECT_FALSE(check_first_native_host_challenge_current(c, now() - 1ns));
  EXPECT_FALSE(check_first_native_host_challenge_current(challenge("2026-03-01T10:02:06Z"), now()));
  // The expiry instant itself no longer counts as current: 10:02:05 is refused while 10:02:04,
  // checked last, still passes.
  EXPECT_FALSE(check_first_native_host_challenge_current(c, at("2026-03-01T10:02:05Z")));  // at expiry
  EXPECT_FALSE(check_first_native_host_challenge_current(c, at("2026-03-01T10:03:00Z")));
  EXPECT_TRUE(check_first_native_host_challenge_current(c, at("2026-03-01T10:02:04Z")));
}

TEST(UserPresenceEvidence, ProviderAndLowerCaseDigest) {
  EXPECT_TRUE(is_valid_user_presence_evidence(evidence()));
  // 64 digits, but capitals; the next line has lower case and only 63 digits. Both keep a good
  // provider so that the digest is what gets refused.
  EXPECT_FALSE(is_valid_user_presence_evidence({"sha256:" + std::string(64, 'A'), "desktop_local_account_service"}));
  EXPECT_FALSE(is_valid_user_presence_evidence({"sha256:" + std::string(63, 'a'), "desktop_local_account_service"}));
  // The provider is compared with regard to case, so a capital D is enough to refuse it.
  EXPECT_FALSE(is_valid_user_presence_evidence({"sha256:" + std::string(64, 'a'), "Desktop_local_account_service"}));
}

TEST(FirstNativeHostProof, PayloadIsTheGoldenText) {
  // Written out by hand: members in ascending key order, the host key and
  // the evidence in their declared order, no blanks.
  const std::string expected =
      R"({"activationIntent":"activate_exact_principal_first_native_host","actorRealm":"realm-main",)"
      R"("actorRegistrationId":"reg_0001","appInstanceId":"inst-0001",)"
      R"("applicationId":"com.tarnwick.desktop.quillmarsh","challenge":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
      R"("challengeDigest":"sha256:630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd",)"
      R"("challengeRef":"knhc_0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("contract":"quillmarsh.keystead.first-native-host-proof.v1","expiresAt":"2026-03-01T10:02:00Z",)"
      R"("hostKey":{"algorithm":"P-256","custodyClass":"keystead_vault","publicKey":"p256:x963:HOSTKEY",)"
      R"("userPresenceRequired":true},"platform":"windows","principalId":"prn_alice",)"
      R"("userPresenceEvidence":{"evidenceDigest":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("provider":"desktop_local_account_service"}})";
  // The builder takes the key text as it stands, so a placeholder that is no curve point will do.
  // The realm is passed in on its own, and the signer identity held in identity() does not appear
  // in the payload.
  auto payload = build_first_native_host_proof(kRealm, identity(), host_key("p256:x963:HOSTKEY"), evidence(), challenge());
  ASSERT_TRUE(payload);
  // The host key signs these exact bytes, so one different blank or member order would make
  // existing signatures fail; that is why the whole text is compared and not its parsed members.
  EXPECT_EQ(*payload, expected);
}

// ---- pending activation -------------------------------------------------------

struct Signer {
  // Must belong to the key behind sign: make_pending writes this text into the body's host key,
  // and the check verifies the signature with that key.
  std::string key_text;
  // Receives the whole payload and not a digest, so a signer does any hashing its key needs; the
  // TPM signer below applies SHA-256 first.
  std::function<std::vector<std::uint8_t>(std::string_view payload)> sign;  // r then s
};

// The returned function holds the key by reference, so the key must outlive the Signer and every
// make_pending call that uses it.
Signer software_signer(const crypto::P256PrivateKey& key) {
  return {crypto::p256_public_key_text(key.public_key()), [&key](std::string_view payload) {
            const auto raw = key.sign(crypto::as_bytes(payload));
            return std::vector<std::uint8_t>(raw.begin(), raw.end());
          }};
}

struct PendingChanges {
  // Runs before the payload is built. A changed host key or evidence is therefore what gets
  // signed, the signature still fits, and the refusal has to come from the check of the value.
  std::function<void(FirstNativeKeysteadHostActivationRequest&)> before_signing;
  // Runs when the signature is already in the body, for faults in the proof itself.
  std::function<void(FirstNativeKeysteadHostActivationRequest&)> after_signing;
  // Edits the serialized body, the one stage where the same values can be given other bytes.
  std::function<void(std::string&)> body_text;
  // Runs last, on the outer record, and so can make it disagree with the body and the signed
  // payload.
  std::function<void(PendingFirstNativeKeysteadHostActivation&)> pending;
};

using BodyChange = std::function<void(FirstNativeKeysteadHostActivationRequest&)>;
// This helper and the next three fill one hook each and leave the others empty; make_pending skips
// an empty hook, so a row cannot set off a second change by accident.
PendingChanges before(BodyChange f) { return PendingChanges{std::move(f), {}, {}, {}}; }
PendingChanges after(BodyChange f) { return PendingChanges{{}, std::move(f), {}, {}}; }
PendingChanges text(std::function<void(std::string&)> f) { return PendingChanges{{}, {}, std::move(f), {}}; }
PendingChanges pend(std::function<void(PendingFirstNativeKeysteadHostActivation&)> f) {
  return PendingChanges{{}, {}, {}, std::move(f)};
}
PendingChanges none() { return PendingChanges{{}, {}, {}, {}}; }

// Follows the order that real signing needs: fill the body, build the payload, sign it, store the
// signature, write the text, wrap it. With no changes given, the result is a record the check
// accepts for a working signer.
PendingFirstNativeKeysteadHostActivation make_pending(const Signer& signer, const PendingChanges& changes = none()) {
  const auto id = identity();
  FirstNativeKeysteadHostActivationRequest body{
      .contract = "quillmarsh.keystead.first-native-host-activation.v1",
      .challengeRef = kChallengeRef,
      .activationIntent = "activate_exact_principal_first_native_host",
      .hostKey = host_key(signer.key_text),
      .userPresenceEvidence = evidence(),
      .hostProof = {"ES256", ""},
  };
  if (changes.before_signing) changes.before_signing(body);
  // Only the host key and the evidence are taken from the body; realm, identity and challenge come
  // from the test data. Changing the body's contract, challengeRef or intent therefore leaves the
  // signature valid, and those members must be checked on their own.
  auto payload = build_first_native_host_proof(kRealm, id, body.hostKey, body.userPresenceEvidence, challenge());
  // The raw signature has 64 bytes, r and s of 32 each, which give 86 base64url characters without
  // padding.
  body.hostProof.signature = base64url_encode(std::span<const std::uint8_t>(signer.sign(*payload)));
  if (changes.after_signing) changes.after_signing(body);
  // The check accepts only the bytes this writer produces, as the rows with an extra blank,
  // another key order or an escaped character show.
  std::string text = json::write_text(kFirstNativeKeysteadHostActivationRequest, body);
  if (changes.body_text) changes.body_text(text);
  PendingFirstNativeKeysteadHostActivation pending{
      .contract = "quillmarsh.desktop.pending-first-native-keystead-host-activation.v1",
      .actorRealm = kRealm,
      .principalId = id.principalId,
      .actorRegistrationId = id.actorRegistrationId,
      .platform = id.platform,
      .signerIdentity = id.signerIdentity,
      .applicationId = id.applicationId,
      .appInstanceId = id.appInstanceId,
      .challenge = challenge(),
      .activationBody = std::move(text),
  };
  // The pending record's own copies of realm, identity and challenge can be changed here without
  // touching the text that was signed.
  if (changes.pending) changes.pending(pending);
  return pending;
}

// A key whose signature texts carry '-' or '_', so that rewriting them in the
// standard alphabet changes them.
crypto::P256PrivateKey key_with_url_safe_characters() {
  // The first 85 of 86 characters can be any of 64, two of which are wanted, so a signature lacks
  // both in about (62/64)^85, or 7 of 100 cases. The loop thus seldom needs a second key.
  for (;;) {
    auto key = crypto::P256PrivateKey::generate();
    auto pending = make_pending(software_signer(key));
    auto body = json::read_text(kFirstNativeKeysteadHostActivationRequest, pending.activationBody);
    if (body->hostProof.signature.find_first_of("-_") != std::string::npos) return key;
  }
}

TEST(PendingFirstNativeHostActivation, AcceptedWhenEverythingMatches) {
  const auto key = crypto::P256PrivateKey::generate();
  const auto signer = software_signer(key);
  // The counterpart of the fault table: with nothing changed the same builder gives an accepted
  // record, so a refusal below comes from the row's own change.
  EXPECT_TRUE(check_pending_first_native_host_activation(make_pending(signer), kRealm, identity(), signer.key_text));
}

TEST(PendingFirstNativeHostActivation, EveryFaultIsRefused) {
  const auto key = key_with_url_safe_characters();
  const auto signer = software_signer(key);
  const auto other = crypto::P256PrivateKey::generate();
  const std::string other_text = crypto::p256_public_key_text(other.public_key());
  using B = FirstNativeKeysteadHostActivationRequest;
  using P = PendingFirstNativeKeysteadHostActivation;
  // A row can act from two sides: changes alters the stored record, while realm and expected_key
  // alter what the caller of the check expects.
  struct Row {
    const char* name;
    PendingChanges changes;
    // In the last row both this and the record's actorRealm say realm-other. They agree with each
    // other, so only the signed payload, still made for the original realm, contradicts them.
    std::string realm;
    std::string expected_key;  // empty: the signer's
  };
  // The defaults describe a caller who expects the right realm and the signer's own key, so most
  // rows name just their change.
  const auto row = [](const char* name, PendingChanges changes, std::string realm = kRealm,
                      std::string expected_key = {}) {
    return Row{name, std::move(changes), std::move(realm), std::move(expected_key)};
  };
  std::vector<Row> rows = {
      row("pending contract", pend([](P& p) { p.contract += "x"; })),
      row("other realm", none(), "realm-other"),
      row("principal", pend([](P& p) { p.principalId = "prn_bob"; })),
      row("registration", pend([](P& p) { p.actorRegistrationId = "reg_0002"; })),
      row("platform", pend([](P& p) { p.platform = "linux"; })),
      row("signer", pend([](P& p) { p.signerIdentity = "CN=Other"; })),
      row("application", pend([](P& p) { p.applicationId = "com.tarnwick.desktop.chatterly"; })),
      row("app instance", pend([](P& p) { p.appInstanceId = "inst-0002"; })),
      row("challenge invalid", pend([](P& p) { p.challenge.challengeDigest = "sha256:" + std::string(64, '1'); })),
      row("body over 65536 bytes", text([](std::string& t) { t.insert(t.size() - 1, std::string(65'537, ' ')); })),
      row("body not the record", text([](std::string& t) { t = "[]"; })),
      row("blank after a colon", text([](std::string& t) { t.insert(t.find(':') + 1, " "); })),
      row("other key order", text([](std::string& t) { t = json::write_compact(*json::parse(t)); })),
      row("escape written differently", text([](std::string& t) { t.replace(t.find("P-256"), 5, "P\\u002d256"); })),
      row("body contract", before([](B& b) { b.contract += "x"; })),
      row("reference of another challenge", before([](B& b) { b.challengeRef = "knhc_" + std::string(48, 'b'); })),
      row("reference not a reference", before([](B& b) { b.challengeRef = "knhc_" + std::string(48, 'B'); })),
      row("intent", before([](B& b) { b.activationIntent = "activate_any_host"; })),
      row("algorithm", before([](B& b) { b.hostKey.algorithm = "P-384"; })),
      row("custody class", before([](B& b) { b.hostKey.custodyClass = "software"; })),
      row("presence not required", before([](B& b) { b.hostKey.userPresenceRequired = false; })),
      row("host key of another key", none(), kRealm, other_text),
      row("evidence provider", before([](B& b) { b.userPresenceEvidence.provider = "browser"; })),
      row("proof algorithm", after([](B& b) { b.hostProof.algorithm = "ES384"; })),
      row("signature in the standard alphabet", after([](B& b) {
            // The same 64 bytes in the other base64 alphabet; the key was picked to have such
            // characters so that this rewriting has something to change.
            for (char& c : b.hostProof.signature) c = c == '-' ? '+' : c == '_' ? '/' : c;
          })),
      row("signature padded", after([](B& b) { b.hostProof.signature += "=="; })),
      row("signature as DER", after([](B& b) {
            // The same r and s wrapped as DER. The numbers are still right, so this row shows that
            // only the fixed 64-byte form is taken.
            auto raw = base64url_decode(b.hostProof.signature);
            b.hostProof.signature =
                base64url_encode(std::span<const std::uint8_t>(*crypto::p256_signature_raw_to_der(*raw)));
          })),
      row("r of zero", after([](B& b) {
            auto raw = base64url_decode(b.hostProof.signature);
            // The first 32 bytes are r. ECDSA requires r and s to lie between 1 and the group
            // order minus 1, so a zero must be refused.
            std::fill(raw->begin(), raw->begin() + 32, 0);
            b.hostProof.signature = base64url_encode(std::span<const std::uint8_t>(*raw));
          })),
      row("signed by another key", after([&other](B& b) {
            // A well-formed raw signature of the proper length, so the refusal has to come from
            // the verification and not from the decoding.
            const auto raw = other.sign(crypto::as_bytes(std::string_view("anything")));
            b.hostProof.signature = base64url_encode(std::span<const std::uint8_t>(raw));
          })),
      row("payload of another realm", pend([](P& p) { p.actorRealm = "realm-other"; }), "realm-other"),
  };
  for (const auto& r : rows) {
    const auto pending = make_pending(signer, r.changes);
    // An empty string stands for the signer's key because that key is not known until the test
    // runs, and the row defaults cannot name it.
    const std::string expected_key = r.expected_key.empty() ? signer.key_text : r.expected_key;
    EXPECT_EQ(sentence_of(check_pending_first_native_host_activation(pending, r.realm, identity(), expected_key)),
              kActivationInvalid)
        << r.name;
  }
}

// The host key as the system keeps it: a protected key in the TPM whose
// signature the person approves. The scripted person approves, then declines.
TEST(PendingFirstNativeHostActivation, ProtectedTpmHostKeySignsAfterApproval) {
  testing::TempDir dir;
  auto tpm = testing::Swtpm::start(dir.path() / "tpm");
  if (!tpm) GTEST_SKIP() << "swtpm is not available";
  // The outcomes are used up in order, one per signature: the first make_pending call is approved
  // and the second declined.
  auto approver = std::make_shared<testing::ScriptedPresenceApprover>(
      std::deque{platform::PresenceOutcome::Approved, platform::PresenceOutcome::Declined});
  platform::KeyStorageSettings settings;
  settings.tpm_tcti = tpm->tcti();
  settings.key_folder = dir.path() / "keys";
  settings.presence = approver;
  auto storage = platform::make_key_storage(settings);
  auto key = custody::create_protected_p256_key(*storage, "quillmarsh-test-host-key");
  ASSERT_TRUE(key) << key.error().message;
  auto point = custody::export_p256_public_key(*key);
  ASSERT_TRUE(point);
  const std::string key_text = crypto::p256_public_key_text(*crypto::P256PublicKey::from_uncompressed(*point));

  // make_pending has no way to report a failed signature, so the signer leaves word here for the
  // last check.
  bool declined = false;
  const Signer tpm_signer{key_text, [&](std::string_view payload) {
                            const auto digest = crypto::sha256(payload);
                            auto signature = custody::sign_p256_digest(*key, digest);
                            if (!signature) {
                              declined = true;
                              // 64 bytes of 1 have the right length and give r and s within range,
                              // so the record is complete and is refused because the signature
                              // does not verify.
                              return std::vector<std::uint8_t>(64, 1);
                            }
                            return std::vector<std::uint8_t>(signature->begin(), signature->end());
                          }};
  EXPECT_TRUE(check_pending_first_native_host_activation(make_pending(tpm_signer), kRealm, identity(), key_text));
  // One request after creating the key, exporting it and signing once: the person is asked for the
  // signature and not for the two steps before it.
  ASSERT_EQ(approver->requests().size(), 1U);
  EXPECT_EQ(approver->requests()[0].operation, "sign");

  // Declined: no signature comes back, so no activation can be prepared.
  EXPECT_FALSE(check_pending_first_native_host_activation(make_pending(tpm_signer), kRealm, identity(), key_text));
  // Ties the refusal to the declined prompt; without it any other fault in the record would
  // satisfy the check above.
  EXPECT_TRUE(declined);
}

// ---- receipt ------------------------------------------------------------------

FirstNativeKeysteadHostActivationReceipt receipt(std::string registered_at = kNowText) {
  return {"quillmarsh.keystead.first-native-host-activation-receipt.v1",
          "knha_" + std::string(48, '3'),
          kInstance,
          "keystead-host:" + kInstance,
          "active",
          std::move(registered_at),
          "keystead-app:" + kInstance};
}

TEST(FirstNativeHostActivationReceipt, TableOfCases) {
  using R = FirstNativeKeysteadHostActivationReceipt;
  struct Row {
    const char* name;
    std::function<void(R&)> change;
    bool accepted;
  };
  // The registration time may lie up to 30 s ahead, the limit included, and has no limit on age: a
  // year ago passes. The last row keeps the right instance but gives the revocation reference the
  // host prefix, so the prefixes are shown to matter too.
  const std::vector<Row> rows = {
      {"as issued", [](R&) {}, true},
      {"registered 30 s ahead", [](R& r) { r.registeredAt = "2026-03-01T10:00:30Z"; }, true},
      {"registered 31 s ahead", [](R& r) { r.registeredAt = "2026-03-01T10:00:31Z"; }, false},
      {"registered a year ago", [](R& r) { r.registeredAt = "2025-03-01T10:00:00Z"; }, true},
      {"registered with fraction", [](R& r) { r.registeredAt = "2026-03-01T10:00:00.5Z"; }, false},
      {"contract", [](R& r) { r.contract += "x"; }, false},
      {"activation ref upper-case", [](R& r) { r.activationRef = "knha_" + std::string(48, 'A'); }, false},
      {"activation ref of a challenge", [](R& r) { r.activationRef = "knhc_" + std::string(48, '3'); }, false},
      {"other app instance", [](R& r) { r.appInstanceId = "inst-0002"; }, false},
      {"host ref", [](R& r) { r.hostRef = "keystead-host:inst-0002"; }, false},
      {"state", [](R& r) { r.state = "pending"; }, false},
      {"revocation ref as host ref", [](R& r) { r.revocationRef = "keystead-host:" + kInstance; }, false},
  };
  for (const auto& row : rows) {
    // Starts again from an accepted receipt, so a row carries its own change and no other.
    auto r = receipt();
    row.change(r);
    const auto result = verify_first_native_host_activation_receipt(r, identity(), now());
    EXPECT_EQ(sentence_of(result), row.accepted ? "ok" : kActivationInvalid) << row.name;
  }
}

// ---- records ------------------------------------------------------------------

TEST(FirstNativeHostRecords, UnknownAndMissingKeysAreRefused) {
  // Written by the same descriptor that reads it back, so the reading below must succeed before a
  // key is added to the text.
  const std::string challenge_text = json::write_text(kFirstNativeKeysteadHostChallenge, challenge());
  ASSERT_TRUE(json::read_text(kFirstNativeKeysteadHostChallenge, challenge_text));
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } rows[] = {
      {"unknown key in a challenge", challenge_text.substr(0, challenge_text.size() - 1) + R"(,"extra":1})",
       "unknown field `extra`, expected one of `contract`, `challengeRef`, `challenge`, `challengeDigest`, "
       "`expiresAt` at line 1 column"},
      {"missing key in a challenge", R"({"contract":"c","challengeRef":"r","challenge":"x","expiresAt":"t"})",
       "missing field `challengeDigest` at line 1 column"},
  };
  for (const auto& row : rows) {
    auto read = json::read_text(kFirstNativeKeysteadHostChallenge, row.text);
    ASSERT_FALSE(read) << row.name;
    // Only the start is compared: the message goes on with a column number that depends on the
    // length of the text.
    EXPECT_TRUE(read.error().sentence().starts_with(row.message)) << row.name << ": " << read.error().sentence();
  }

  // Single letters are enough, because reading checks the keys and the types of a record, while
  // its contents are left to the verify functions.
  auto receipt_value = json::to_value(kFirstNativeKeysteadHostActivationReceipt,
                                      FirstNativeKeysteadHostActivationReceipt{"c", "a", "i", "h", "s", "r", "v"});
  receipt_value.as_object().erase("revocationRef");
  auto receipt = json::read_value(kFirstNativeKeysteadHostActivationReceipt, receipt_value);
  ASSERT_FALSE(receipt);
  // Compared in full, since a record read from a parsed value has no line and column to report,
  // unlike one read from text.
  EXPECT_EQ(receipt.error().sentence(), "missing field `revocationRef`");

  auto pending_value = json::to_value(kPendingFirstNativeKeysteadHostActivation, PendingFirstNativeKeysteadHostActivation{});
  // hostKey is a member of the activation body and not of the pending record around it, so it
  // counts as unknown at this level.
  pending_value.as_object().emplace("hostKey", json::Value("x"));
  auto pending = json::read_value(kPendingFirstNativeKeysteadHostActivation, pending_value);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().sentence().starts_with("unknown field `hostKey`")) << pending.error().sentence();

  // The activation body nests its records by their own descriptors.
  const std::string body =
      R"({"contract":"c","challengeRef":"r","activationIntent":"i","hostKey":{"algorithm":"P-256",)"
      R"("custodyClass":"keystead_vault","publicKey":"k"},"userPresenceEvidence":{"evidenceDigest":"d",)"
      R"("provider":"p"},"hostProof":{"algorithm":"ES256","signature":"s"}})";
  auto request = json::read_text(kFirstNativeKeysteadHostActivationRequest, body);
  // The missing flag sits in the nested host key. It must be refused and not read as false,
  // because a defaulted flag would hide that the sender left it out.
  ASSERT_FALSE(request);
  EXPECT_TRUE(request.error().sentence().starts_with("missing field `userPresenceRequired`"))
      << request.error().sentence();
}

// ---- credential-store entries ---------------------------------------------------

TEST(NativeBindingMarker, FoundNotFoundAndUnavailable) {
  // Shared by the test and the store, so that the test can later disturb the map behind the
  // store's back.
  auto map = std::make_shared<custody::StoredCredentialMap>();
  auto client = services::new_actor_client(*Url::parse("https://actor.example/"), identity(), nullptr);
  client.credential_store.emplace(custody::CredentialStore::in_memory(map));
  // Both entry names end in the app instance, which keeps two installations of one application
  // apart.
  EXPECT_EQ(first_native_host_pending_entry(client), "keystead-first-native-host-pending-v1:inst-0001");
  EXPECT_EQ(native_binding_pending_entry(client), "keystead-native-binding-pending-v1:inst-0001");

  const auto& store = *client.credential_store;
  auto absent = read_native_binding_pending_marker(client, store);
  // A missing entry is a successful answer of false. The outer result says whether the store could
  // be asked, the inner value whether a marker is there.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // An empty value under the entry still marks a binding in flight; under
  // another application's service it does not count.
  ASSERT_TRUE(custody::write_stored_credential(store, "com.tarnwick.desktop.chatterly",
                                               native_binding_pending_entry(client), SecretBytes()));
  // The service name is part of the lookup, so the same entry under the other application leaves
  // the answer at false.
  EXPECT_FALSE(*read_native_binding_pending_marker(client, store));
  ASSERT_TRUE(custody::write_stored_credential(store, kDesktopApp, native_binding_pending_entry(client), SecretBytes()));
  EXPECT_TRUE(*read_native_binding_pending_marker(client, store));

  // The exception leaves the block while the guard holds the map. From then on the store fails,
  // which gives the test its unavailable case.
  try {
    auto guard = map->lock();
    throw std::runtime_error("holder stops abnormally");
  } catch (const std::runtime_error&) {
  }
  // A store that cannot be read gives an error and not false; a caller taking false for an answer
  // could start a second binding while one is pending.
  auto unavailable = read_native_binding_pending_marker(client, store);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind(), CoreErrorKind::GatewayProofUnavailable);
}

}  // namespace
}  // namespace quillmarsh::host
