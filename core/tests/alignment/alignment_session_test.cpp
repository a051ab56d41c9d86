// The start of an alignment: the creation proof's text and signature, the
// session record check, and the creation answer check with its deep link.

#include "core/alignment/alignment_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/base64.hpp"
#include "core/alignment/alignment_rules.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Builds good JSON in memory, changes one thing at a time, and compares what the alignment
// functions return with an exact text, an accepted result or an error kind. The proof tests go
// from input() to the signed text, the record tests hand a session record to
// verify_alignment_session_bootstrap, and the answer tests hand a whole creation answer to
// begin_keystead_alignment. They share one gateway, whose public key text ends up in the expected
// proof, the records and the key hash of the link. Googletest makes a new fixture for each test,
// so no change carries over.
class AlignmentStartTest : public ::testing::Test {
 protected:
  gateway::GatewayClient gateway = make_gateway();
  // Must stay below gateway: members are initialised in declaration order, and this initialiser
  // reads it.
  std::string pk = gateway.public_key_text();
  std::vector<std::string> home = {"home"};
  services::ActorClient client =
      services::new_actor_client(*Url::parse("https://actor.example/base//"), identity(), nullptr);

  // Varies just the families and the nonce, so a refusal in a proof test can be put down to one of
  // these two. The families come in by reference and the tests pass named lists, which outlive the
  // call that reads them.
  AlignmentCreateProofInput input(const std::vector<std::string>& families, std::string_view nonce = "aln_client_x") {
    return AlignmentCreateProofInput{.client_nonce = nonce,
                                     .initiator_surface = "desktop_quillmarsh",
                                     .approver_surface = "mobile_quillmarsh",
                                     .platform = "windows",
                                     .signer_identity = "CN=Tarnwick",
                                     .audience = "quillmarsh-rt-userauth",
                                     .expires_at = kExpiry,
                                     .runtime_families = families};
  }
};

// The input does not supply align_account, inst-0001, com.tarnwick.desktop.quillmarsh or the
// public key; they come from the gateway or from the function itself. With two families the text
// has 1 + 11 + 2 = 14 lines.
TEST_F(AlignmentStartTest, CreateProofTextHasTheContractLineElevenValuesAndOneLinePerFamily) {
  const std::vector<std::string> families = {"home", "work"};
  auto text = alignment_create_proof_text(gateway, input(families));
  ASSERT_TRUE(text);
  // A line feed ends each line, the last one too. The families stand at the end in the order
  // given, so adding one lengthens the text without moving the twelve lines before it.
  EXPECT_EQ(*text,
            "quillmarsh.keystead.alignment-create-proof.v1\n"
            "aln_client_x\n"
            "desktop_quillmarsh\n"
            "mobile_quillmarsh\n"
            "align_account\n"
            "inst-0001\n"
            "windows\n"
            "com.tarnwick.desktop.quillmarsh\n"
            "CN=Tarnwick\n" +
                pk + "\n" +
                "quillmarsh-rt-userauth\n"
                "2026-03-01T12:04:00Z\n"
                "home\n"
                "work\n");
}

// Verifies the signature instead of comparing it with a stored one, because an ECDSA signature may
// differ from run to run for the same text and key.
TEST_F(AlignmentStartTest, CreateProofIsADerSignatureOverTheTextByTheGatewayKey) {
  auto signature = sign_alignment_create_proof(gateway, input(home));
  ASSERT_TRUE(signature);
  auto der = base64_decode(*signature);
  ASSERT_TRUE(der);
  // Builds the text again from the same input. If signing used another text than
  // alignment_create_proof_text returns, the verification below would fail.
  auto text = alignment_create_proof_text(gateway, input(home));
  // verify_digest_der takes a digest, so the text is hashed with SHA-256 first.
  EXPECT_TRUE(gateway.signing_key().public_key().verify_digest_der(crypto::sha256(*text), *der));
}

// A line break inside a value would shift the lines after it: the nonce "a\nb" would fill two
// lines, and the same text could then stand for different values. A lone carriage return is
// refused as well. An empty nonce, an empty family list and the two-character family "ab" end in
// the same error kind.
TEST_F(AlignmentStartTest, CreateProofRefusesEmptyOrMultiLineValuesAndBadFamiliesWithoutSigning) {
  const std::vector<std::string> none;
  const std::vector<std::string> short_family = {"ab"};
  EXPECT_EQ(sign_alignment_create_proof(gateway, input(home, "")).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_EQ(sign_alignment_create_proof(gateway, input(home, "a\nb")).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_EQ(sign_alignment_create_proof(gateway, input(home, "a\rb")).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_EQ(sign_alignment_create_proof(gateway, input(none)).error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_EQ(sign_alignment_create_proof(gateway, input(short_family)).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
}

// One row of the record table. The change gets its own copy of a good record and returns the
// altered one; the key is passed along for the row that must compute a hash from it.
struct RecordCase {
  std::string name;
  std::function<json::Value(json::Value, const std::string& pk)> change;
  std::optional<CoreErrorKind> error;  // none: accepted
};

// The first row changes nothing and shows that the base record passes, so a refusal further down
// is due to that row's change. The accepted rows matter as much, since they keep the check from
// becoming too strict.
TEST_F(AlignmentStartTest, SessionRecordCheck) {
  const auto bad = CoreErrorKind::AlignmentBootstrapInvalid;
  // Several rows fix how values are compared. A key must be present, but a null
  // rendezvousSignature still counts as present. The expiry is compared as text:
  // "2026-03-01T12:04:00+00:00" is the same instant as "2026-03-01T12:04:00Z" and is refused. The
  // version has to be a text, so the number 1 does not do.
  const std::vector<RecordCase> cases = {
      {"well formed", [](json::Value r, auto&) { return r; }, std::nullopt},
      {"adds decidedAt", [](json::Value r, auto&) { return with(r, "decidedAt", json::Value(5)); }, std::nullopt},
      {"unknown key", [](json::Value r, auto&) { return with(r, "extra", json::Value("x")); }, bad},
      {"not an object", [](json::Value, auto&) { return json::Value(json::Value::Array{}); }, bad},
      {"missing actorRef", [](json::Value r, auto&) { return without(r, "actorRef"); }, bad},
      {"missing createdAt", [](json::Value r, auto&) { return without(r, "createdAt"); }, bad},
      {"null rendezvousSignature is present",
       [](json::Value r, auto&) { return with(r, "rendezvousSignature", json::Value()); }, std::nullopt},
      {"contractVersion as a number", [](json::Value r, auto&) { return with(r, "contractVersion", json::Value(1)); },
       bad},
      {"other family",
       [](json::Value r, auto&) { return with(r, "contractFamily", json::Value("keystead-identity-alignment")); }, bad},
      {"other session id", [](json::Value r, auto&) { return with(r, "alignmentSessionId", json::Value("aln_x")); },
       bad},
      {"other app instance", [](json::Value r, auto&) { return with(r, "targetAppInstanceId", json::Value("inst-2")); },
       bad},
      {"other signer",
       [](json::Value r, auto&) {
         // The identity is a nested object, so the row edits a fresh one and puts it back whole,
         // leaving its other fields as they were.
         auto id = application_identity();
         id.as_object()["signerIdentity"] = json::Value("CN=Other");
         return with(r, "targetApplicationIdentity", id);
       },
       bad},
      {"platform a number",
       [](json::Value r, auto&) {
         // A wrong type in the identity is another failure than a wrong value: the number 3 gives
         // ActorHubInvalidContract, while the readable but different signer above gives
         // AlignmentBootstrapInvalid.
         auto id = application_identity();
         id.as_object()["platform"] = json::Value(3);
         return with(r, "targetApplicationIdentity", id);
       },
       CoreErrorKind::ActorHubInvalidContract},
      {"other key", [](json::Value r, auto&) { return with(r, "targetPublicKey", json::Value("p256:x963:AAAA")); },
       bad},
      {"upper-case hash",
       [](json::Value r, const std::string& key) {
         std::string hash = key_hash(key);
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF. The row shows that the hash is compared with its letter case.
         for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return with(r, "targetPublicKeyHash", json::Value(hash));
       },
       bad},
      {"other audience", [](json::Value r, auto&) { return with(r, "audience", json::Value("quillmarsh-actor-hub")); },
       bad},
      {"families in another order",
       [](json::Value r, auto&) {
         return with(r, "runtimeFamilies", json::Value(json::Value::Array{json::Value("work"), json::Value("home")}));
       },
       bad},
      {"families not texts",
       [](json::Value r, auto&) { return with(r, "runtimeFamilies", json::Value(json::Value::Array{json::Value(1)})); },
       bad},
      {"other expiry text for the same instant",
       [](json::Value r, auto&) { return with(r, "expiresAt", json::Value("2026-03-01T12:04:00+00:00")); }, bad},
      {"unknown state", [](json::Value r, auto&) { return with(r, "state", json::Value("pending")); }, bad},
      {"state not a text", [](json::Value r, auto&) { return with(r, "state", json::Value(true)); }, bad},
      {"approved without challenge", [](json::Value r, auto&) { return with(r, "state", json::Value("approved")); },
       bad},
      {"approved with challenge",
       [](json::Value r, auto&) {
         // State and challenge are checked together. An approved record needs a usable challenge:
         // without one it is refused, with "ch-001" it passes.
         return with(with(r, "state", json::Value("approved")), "consumeChallenge", json::Value("ch-001"));
       },
       std::nullopt},
      {"consumed with a one-character challenge",
       [](json::Value r, auto&) {
         // A one-character challenge counts as no challenge. So "c" makes a consumed record fail,
         // yet leaves a record that still awaits approval acceptable, where "ch-001" is refused.
         return with(with(r, "state", json::Value("consumed")), "consumeChallenge", json::Value("c"));
       },
       bad},
      {"awaiting with a usable challenge",
       [](json::Value r, auto&) { return with(r, "consumeChallenge", json::Value("ch-001")); }, bad},
      {"awaiting with a one-character challenge",
       [](json::Value r, auto&) { return with(r, "consumeChallenge", json::Value("c")); }, std::nullopt},
      {"rejected", [](json::Value r, auto&) { return with(r, "state", json::Value("rejected")); }, std::nullopt},
      {"revoked", [](json::Value r, auto&) { return with(r, "state", json::Value("revoked")); }, std::nullopt},
      {"expired", [](json::Value r, auto&) { return with(r, "state", json::Value("expired")); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since each row fails at the same source lines.
    SCOPED_TRACE(c.name);
    auto record = c.change(session_record(pk), pk);
    // The expected values stay the same for each row and only the record varies, so a row tests
    // the record against what the caller already knows.
    auto result = verify_alignment_session_bootstrap(record, identity(), pk, home, kSessionId, kExpiry);
    if (!c.error) {
      EXPECT_TRUE(result);
    } else {
      // A fatal assertion, because there is no error to read when the result is a success. A row
      // accepted by mistake therefore ends the test, and later rows do not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error);
    }
  }
}

// The table above pins the error kind for this input; here the whole sentence is pinned. It joins
// a fixed opening with the reader's own words, which name the value found, 3, and the type wanted.
TEST_F(AlignmentStartTest, ApplicationIdentityFailureCarriesTheReadersMessage) {
  auto id = application_identity();
  id.as_object()["platform"] = json::Value(3);
  auto result = verify_alignment_session_bootstrap(with(session_record(pk), "targetApplicationIdentity", id),
                                                   identity(), pk, home, kSessionId, kExpiry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sentence(),
            "actor-hub returned an invalid public contract: invalid type: integer `3`, expected a string");
}

// The base URL comes from the client and the families from the caller, while the ids, nonce, short
// code and expiry come from the answer. The expiry is kept as the text received.
TEST_F(AlignmentStartTest, CreationAnswerBecomesThePendingAlignmentWithItsDeepLink) {
  auto pending = begin_keystead_alignment(creation_answer(pk), client, pk, home, at(kNow));
  ASSERT_TRUE(pending) << pending.error().sentence();
  EXPECT_EQ(pending->contract, "quillmarsh.desktop.pending-keystead-alignment.v1");
  EXPECT_EQ(pending->actorBaseUrl, "https://actor.example/base");
  EXPECT_EQ(pending->alignmentSessionId, "aln_sess_0001");
  EXPECT_EQ(pending->rendezvousNonce, "rdv_nonce_0001");
  EXPECT_EQ(pending->shortCode, "AB12-CD3");
  EXPECT_EQ(pending->expiresAt, "2026-03-01T12:04:00Z");
  EXPECT_EQ(pending->runtimeFamilies, home);
  // Query values are percent-encoded: ":" becomes %3A, "/" becomes %2F, "+" becomes %2B and "="
  // becomes %3D, so "ab+c/d=" is written ab%2Bc%2Fd%3D. A bare "+" could be read back as a space
  // and spoil the signature. The order of the parameters is part of the expected text.
  EXPECT_EQ(pending->deepLink,
            "quillmarsh://keystead-align?sessionId=aln_sess_0001&nonce=rdv_nonce_0001"
            "&actor=actor%3Ahttps%3A%2F%2Factor.example&runtime=actor-rt-1&trustKey=trust-key-1&keyHash=" +
                key_hash(pk) + "&expiresAt=2026-03-01T12%3A04%3A00Z&signature=ab%2Bc%2Fd%3D");
}

struct AnswerCase {
  std::string name;
  std::function<json::Value(json::Value)> change;
  std::optional<CoreErrorKind> error;
  // Being last and having a default, the clock can be left out of a row, which then runs at kNow.
  std::string now = std::string(kNow);
};

// Takes the answer by value, so the caller's copy stays as it was. insert_or_assign both replaces
// a key and adds one the session lacks, as the row that sets consumeChallenge may need.
json::Value with_session(json::Value answer, std::string_view key, json::Value value) {
  answer.as_object()["session"].as_object().insert_or_assign(std::string(key), std::move(value));
  return answer;
}
json::Value with_rendezvous(json::Value answer, std::string_view key, json::Value value) {
  answer.as_object()["rendezvous"].as_object().insert_or_assign(std::string(key), std::move(value));
  return answer;
}
json::Value without_rendezvous(json::Value answer, std::string_view key) {
  answer.as_object()["rendezvous"].as_object().erase(std::string(key));
  return answer;
}
// Sets both expiries together, because a rendezvous whose expiry differs from the session's is
// refused. With just one changed, the time rows would fail for the mismatch and say nothing about
// the time limit.
json::Value with_expiry(json::Value answer, std::string_view expiry) {
  return with_rendezvous(with_session(std::move(answer), "expiresAt", json::Value(expiry)), "expiresAt",
                         json::Value(expiry));
}

// The session id and expiry have no expected value among the arguments, so they are read from the
// answer itself. When they are missing or unusable the kind is StoredSessionInvalid; the other
// refusals here give AlignmentBootstrapInvalid. Renaming shortCode keeps the number of keys at
// three, so that row shows that the names are checked and not just the count.
TEST_F(AlignmentStartTest, CreationAnswerCheck) {
  const auto bad = CoreErrorKind::AlignmentBootstrapInvalid;
  // The expiry must be later than now and at most 300 s ahead. With now at 12:00:00, 12:00:00 is
  // refused, 12:05:00 passes, and 12:05:01 fails; so does one nanosecond past 12:05:00, so
  // fractions must not be cut off before comparing. A short code has eight characters. "--1234--"
  // passes, so the dash has no fixed place, but lower-case letters are refused.
  const std::vector<AnswerCase> cases = {
      {"a fourth key", [](json::Value a) { return with(a, "extra", json::Value(1)); }, bad},
      {"another key for shortCode",
       [](json::Value a) { return with(without(a, "shortCode"), "code", json::Value("AB12-CD3")); }, bad},
      {"empty session id", [](json::Value a) { return with_session(a, "alignmentSessionId", json::Value("")); },
       CoreErrorKind::StoredSessionInvalid},
      {"session id with a line feed",
       [](json::Value a) { return with_session(a, "alignmentSessionId", json::Value("a\nb")); },
       CoreErrorKind::StoredSessionInvalid},
      {"session expiry missing", [](json::Value a) { a.as_object()["session"].as_object().erase("expiresAt"); return a; },
       CoreErrorKind::StoredSessionInvalid},
      {"session not awaiting approval",
       [](json::Value a) {
         // An approved session with a challenge passes the record check on its own. It is refused
         // here because a newly created alignment must still await approval.
         return with_session(with_session(a, "state", json::Value("approved")), "consumeChallenge",
                             json::Value("ch-001"));
       },
       bad},
      {"expires exactly 300 s after now", [](json::Value a) { return with_expiry(a, "2026-03-01T12:05:00Z"); },
       std::nullopt},
      {"expires 301 s after now", [](json::Value a) { return with_expiry(a, "2026-03-01T12:05:01Z"); }, bad},
      {"expires 300 s and a nanosecond after now",
       [](json::Value a) { return with_expiry(a, "2026-03-01T12:05:00.000000001Z"); }, bad},
      {"expires at now", [](json::Value a) { return with_expiry(a, "2026-03-01T12:00:00Z"); }, bad},
      {"expiry not a date", [](json::Value a) { return with_expiry(a, "soon"); }, bad},
      {"rendezvous with an eleventh key",
       [](json::Value a) { return with_rendezvous(a, "extra", json::Value("x")); }, bad},
      {"rendezvous without its signature",
       [](json::Value a) { return without_rendezvous(a, "actorSignature"); }, bad},
      {"rendezvous of another family",
       [](json::Value a) { return with_rendezvous(a, "contractFamily", json::Value("other")); }, bad},
      {"rendezvous version as a number",
       [](json::Value a) { return with_rendezvous(a, "contractVersion", json::Value(1)); }, bad},
      {"rendezvous for another session",
       [](json::Value a) { return with_rendezvous(a, "alignmentSessionId", json::Value("aln_other")); }, bad},
      {"rendezvous with another expiry",
       [](json::Value a) { return with_rendezvous(a, "expiresAt", json::Value("2026-03-01T12:03:00Z")); }, bad},
      {"rendezvous for another key",
       [](json::Value a) { return with_rendezvous(a, "targetPublicKeyHash", json::Value(std::string(64, 'f'))); },
       bad},
      {"nonce with a space",
       [](json::Value a) { return with_rendezvous(a, "rendezvousNonce", json::Value("rdv nonce")); }, bad},
      {"runtime id that is no identifier",
       [](json::Value a) { return with_rendezvous(a, "actorRuntimeId", json::Value("-rt")); }, bad},
      {"empty actor reference", [](json::Value a) { return with_rendezvous(a, "actorRef", json::Value("")); }, bad},
      {"lower-case short code", [](json::Value a) { return with(a, "shortCode", json::Value("ab12-cd3")); }, bad},
      {"seven-character short code", [](json::Value a) { return with(a, "shortCode", json::Value("AB12-CD")); }, bad},
      {"nine-character short code", [](json::Value a) { return with(a, "shortCode", json::Value("AB12-CD34")); },
       bad},
      {"short code of digits and dashes", [](json::Value a) { return with(a, "shortCode", json::Value("--1234--")); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = begin_keystead_alignment(c.change(creation_answer(pk)), client, pk, home, at(c.now));
    if (!c.error) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << result.error().sentence();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error);
    }
  }
}

// Covers a URL whose path is just "/" and one with a path and two slashes. The slashes after the
// scheme stay.
TEST_F(AlignmentStartTest, ActorBaseUrlLosesEveryTrailingSlash) {
  auto one = services::new_actor_client(*Url::parse("https://actor.example/"), identity(), nullptr);
  EXPECT_EQ(actor_base_url_text(one), "https://actor.example");
  EXPECT_EQ(actor_base_url_text(client), "https://actor.example/base");
}

}  // namespace
}  // namespace quillmarsh::alignment
