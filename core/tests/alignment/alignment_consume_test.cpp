// Consuming an approved alignment: the consumption proof, the assertion
// check and the exchange text.

#include "core/alignment/alignment_consume.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/base64.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Both texts under test put one value on each line, and the reader of such a text knows a value by
// its position. The gateway supplies the instance id and public key, and the proof input or the
// assertion supplies the rest. The tests pin the exact text and then show which values are refused
// because they would shift or empty a line.
class AlignmentConsumeTest : public ::testing::Test {
 protected:
  gateway::GatewayClient gateway = make_gateway();
  // Taken from the gateway, which must therefore be declared first. The expected texts include it.
  std::string pk = gateway.public_key_text();
  std::vector<std::string> home = {"home"};

  // The defaults give an input that is accepted, so a test passes only the value it wants to
  // break.
  AlignmentConsumeProofInput input(std::string_view hash = "sha256:abc", std::string_view challenge = "ch-001") {
    return AlignmentConsumeProofInput{.alignment_session_id = kSessionId,
                                      .rendezvous_nonce_hash = hash,
                                      .audience = "quillmarsh-rt-userauth",
                                      .consume_challenge = challenge,
                                      .expires_at = kExpiry,
                                      .runtime_families = home};
  }
};

// The text has nine lines, and the last also ends in a line feed. The instance id and key in lines
// four and five are not in the input: they come from the gateway, so a caller cannot sign for
// another installation's values.
TEST_F(AlignmentConsumeTest, ProofTextAndSignature) {
  auto text = alignment_consume_proof_text(gateway, input());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "quillmarsh.keystead.alignment-consume-proof.v1\n"
                   "aln_sess_0001\n"
                   "sha256:abc\n"
                   "inst-0001\n" +
                       pk + "\n" +
                       "quillmarsh-rt-userauth\n"
                       "ch-001\n"
                       "2026-03-01T12:04:00Z\n"
                       "home\n");
  // The signature is base64 of a DER signature over the SHA-256 of that same text. It is verified
  // with the public key and not compared with fixed bytes, so the test does not depend on how the
  // signer picks its values.
  auto signature = sign_alignment_consume_proof(gateway, input());
  ASSERT_TRUE(signature);
  auto der = base64_decode(*signature);
  ASSERT_TRUE(der);
  EXPECT_TRUE(gateway.signing_key().public_key().verify_digest_der(crypto::sha256(*text), *der));
}

// A challenge of "ch\n1" would fill two lines and push the expiry and families down by one, so the
// signed text could be read as other values. An empty nonce hash is refused too, and no signature
// is made in either case.
TEST_F(AlignmentConsumeTest, ProofRefusesAChallengeWithALineFeedOrAnEmptyNonceHash) {
  EXPECT_EQ(sign_alignment_consume_proof(gateway, input("sha256:abc", "ch\n1")).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_EQ(sign_alignment_consume_proof(gateway, input("", "ch-001")).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
}

// The change takes a well-formed assertion and returns the altered one, so a row states only its
// difference from an accepted assertion.
struct AssertionCase {
  std::string name;
  std::function<json::Value(json::Value)> change;
  bool accepted;
};

// Changes a field inside the nested application identity, which must still be an object at that
// point. The assertion is taken by value, so the caller's copy is unchanged.
json::Value with_target(json::Value a, std::string_view key, json::Value value) {
  a.as_object()["targetApplicationIdentity"].as_object().insert_or_assign(std::string(key), std::move(value));
  return a;
}

// The revision must be a whole number of at least 1, given as a number. The account space id may
// have 255 characters with its prefix: "as_" and 252 more pass, and 253 more do not. The instance,
// key and application must be the gateway's own, but another platform is accepted.
TEST_F(AlignmentConsumeTest, AssertionCheck) {
  const std::vector<AssertionCase> cases = {
      {"well formed", [](json::Value a) { return a; }, true},
      {"revision 0", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value(0)); }, false},
      {"revision as text", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value("1")); }, false},
      {"revision negative", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value(-1)); }, false},
      {"revision a fraction", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value(1.5)); }, false},
      {"revision 1", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value(1)); }, true},
      {"account space without prefix", [](json::Value a) { return with(a, "accountSpaceId", json::Value("space1")); },
       false},
      {"account space of 256 characters",
       [](json::Value a) { return with(a, "accountSpaceId", json::Value("as_" + std::string(253, 'a'))); }, false},
      {"account space of 255 characters",
       [](json::Value a) { return with(a, "accountSpaceId", json::Value("as_" + std::string(252, 'a'))); }, true},
      {"another app instance", [](json::Value a) { return with(a, "targetAppInstanceId", json::Value("inst-2")); },
       false},
      {"another key", [](json::Value a) { return with(a, "targetPublicKey", json::Value("p256:x963:AAAA")); }, false},
      {"another application", [](json::Value a) { return with_target(a, "applicationId", json::Value("com.other")); },
       false},
      {"another platform", [](json::Value a) { return with_target(a, "platform", json::Value("macos")); }, true},
      {"identity not an object",
       [](json::Value a) { return with(a, "targetApplicationIdentity", json::Value("x")); }, false},
      {"another outcome", [](json::Value a) { return with(a, "requestedOutcome", json::Value("link_account")); },
       false},
      {"another family", [](json::Value a) { return with(a, "contractFamily", json::Value("actor-assertion")); },
       false},
      {"version as a number", [](json::Value a) { return with(a, "contractVersion", json::Value(1)); }, false},
      {"another audience", [](json::Value a) { return with(a, "audience", json::Value("quillmarsh-actor-hub")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assertion is built for each row, so one row's change does not carry over to the next.
    auto result = verify_alignment_bootstrap_assertion(gateway, c.change(alignment_assertion(gateway)));
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
    }
  }
}

// Eleven lines are fixed and each runtime family adds one, so home and work make thirteen. A
// single family would give twelve.
TEST_F(AlignmentConsumeTest, ExchangeTextForTwoFamiliesHasThirteenLines) {
  auto text = alignment_assertion_text(gateway, alignment_assertion(gateway));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "quillmarsh.userauth.alignment-exchange.v1\n"
                   "aln_sess_0001\n"
                   "as_space1\n"
                   "7\n"
                   "reg-0002\n"
                   "inst-0001\n" +
                       pk + "\n" +
                       "quillmarsh-rt-userauth\n"
                       "actor-rt-1\n"
                       "YWN0b3Itc2ln\n"
                       "2026-03-01T12:10:00Z\n"
                       "home\n"
                       "work\n");
  // Counts the line feeds apart from the full comparison, so a changed layout shows up as a wrong
  // number too.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 13);
}

TEST_F(AlignmentConsumeTest, ExchangeTextRefusals) {
  // An empty actor signature is allowed here, unlike the empty nonce hash in the proof. It leaves
  // an empty line, so the expiry after it keeps its position.
  auto a = alignment_assertion(gateway);
  auto empty_signature = alignment_assertion_text(gateway, with(a, "actorSignature", json::Value("")));
  ASSERT_TRUE(empty_signature);
  EXPECT_NE(empty_signature->find("actor-rt-1\n\n2026-03-01T12:10:00Z\n"), std::string::npos);

  // The text function refuses these itself, so a caller who has not run the assertion check first
  // still gets no text. A line feed in the expiry would add a line, and with no families the text
  // would end after the expiry.
  const std::vector<std::pair<std::string, json::Value>> refused = {
      {"signature a number", with(a, "actorSignature", json::Value(5))},
      {"expiry with a line feed", with(a, "expiresAt", json::Value("a\nb"))},
      {"revision 0", with(a, "accountSpaceRevision", json::Value(0))},
      {"no families", with(a, "runtimeFamilies", json::Value(json::Value::Array{}))},
      {"family too short", with(a, "runtimeFamilies", json::Value(json::Value::Array{json::Value("ab")}))},
      {"families not an array", with(a, "runtimeFamilies", json::Value("home"))},
      {"session id missing", without(a, "alignmentSessionId")},
  };
  for (const auto& [name, assertion] : refused) {
    SCOPED_TRACE(name);
    auto result = alignment_assertion_text(gateway, assertion);
    // Must be fatal, since the next line reads the error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  }
}

}  // namespace
}  // namespace quillmarsh::alignment
