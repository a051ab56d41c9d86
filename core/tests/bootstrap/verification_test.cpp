// The verification of signed network bootstrap documents: every field rule,
// the signature, the time window and the checkpoint, each with its exact
// failure text.

#include "core/bootstrap/verification.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/canonical.hpp"
#include "core/bootstrap/bootstrap_rules.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace quillmarsh::bootstrap {
namespace {
// The names below are this file's own; the other bootstrap tests use the same ones.
namespace verification_test {

using json::Value;
namespace t = quillmarsh::testing;
// The tests verify at this one moment, and the time rows below are written as offsets from it, so
// they hold whatever the real clock says.
constexpr std::uint64_t kNow = t::kBootstrapNow;

// Edits a member in place through the returned reference. The key must already exist, because the
// result of find is dereferenced unchecked; rows that add a member use emplace instead.
Value& at(Value& v, std::string_view key) { return v.as_object().find(key)->second; }

// One row of the table: an edit to the payload, an edit to the policy, or both, and the sentence
// that must result. The edits start from the fixture, so a row states only what it changes.
struct Case {
  const char* name;
  // Runs before signing, so the signature covers the edited payload and the row reaches the field
  // rule rather than failing on the signature.
  std::function<void(Value& payload)> payload;
  std::function<void(Value& policy)> policy;
  const char* expected;  // nullptr: accepted
};

// The origin must come without a trailing slash, since the path begins with one. The result then
// matches the required mirror address exactly, and a single character appended to it is already
// refused.
std::string mirror(std::string_view origin) { return std::string(origin) + "/.well-known/quillmarsh/bootstrap.json"; }

// A function-local static is built on the first call, so the table is ready when the suite asks
// for it, whatever the order of static initialization. A refused row expects the first rule that
// fails, so changing the order of the checks in the verifier can change these sentences.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"valid", nullptr, nullptr, nullptr},
      {"contract", [](Value& p) { at(p, "contract") = "Quillmarsh.network-bootstrap"; }, nullptr,
       "Bootstrap contract"},
      {"revision", [](Value& p) { at(p, "revision") = Value(std::uint64_t{2}); }, nullptr, "Bootstrap revision"},
      {"network", [](Value& p) { at(p, "networkId") = "other-net"; }, nullptr, "Bootstrap network/scope mismatch"},
      {"scope", [](Value& p) { at(p, "scope") = "local"; }, nullptr, "Bootstrap network/scope mismatch"},
      {"release id", [](Value& p) { at(p, "releaseId") = "_release"; }, nullptr, "Bootstrap identifier"},
      {"sequence below floor", [](Value& p) { at(p, "sequence") = Value(std::uint64_t{2}); }, nullptr,
       "Bootstrap sequence floor"},
      {"sequence at floor", [](Value& p) { at(p, "sequence") = Value(std::uint64_t{3}); }, nullptr, nullptr},
      {"negative sequence", [](Value& p) { at(p, "sequence") = Value(std::int64_t{-1}); }, nullptr,
       "Bootstrap invalid integer"},
      {"issued 300 s ahead", [](Value& p) { at(p, "issuedAt") = Value(kNow + 300); }, nullptr, nullptr},
      {"issued 301 s ahead", [](Value& p) { at(p, "issuedAt") = Value(kNow + 301); }, nullptr,
       "Bootstrap validity window"},
      {"expired now", [](Value& p) { at(p, "expiresAt") = Value(kNow); }, nullptr, "Bootstrap validity window"},
      {"expired long ago",
       [](Value& p) {
         // Both times lie in the past but in the right order and 5000 s apart, so expiry is the
         // only thing wrong.
         at(p, "issuedAt") = Value(kNow - 10000);
         at(p, "expiresAt") = Value(kNow - 5000);
       },
       nullptr, "Bootstrap validity window"},
      {"window of 90 days",
       [](Value& p) {
         // 90 days are 90 * 86400 = 7776000 s. The length counts from issuedAt, and a window of
         // exactly that length is still accepted.
         at(p, "issuedAt") = Value(kNow - 100);
         at(p, "expiresAt") = Value(kNow - 100 + 7776000);
       },
       nullptr, nullptr},
      {"window of 90 days and a second",
       [](Value& p) {
         at(p, "issuedAt") = Value(kNow - 100);
         // The document expires 7775901 s from now, which is less than 90 days away, yet it is
         // refused: the limit applies to the span from issue to expiry, 7776001 s, and not to the
         // time left.
         at(p, "expiresAt") = Value(kNow - 100 + 7776001);
       },
       nullptr, "Bootstrap validity window"},
      {"issued after expiry",
       [](Value& p) {
         // Issue 200 s ahead is within the 300 s allowance and expiry 100 s ahead is still to
         // come, so each time passes alone and only their order is wrong.
         at(p, "issuedAt") = Value(kNow + 200);
         at(p, "expiresAt") = Value(kNow + 100);
       },
       nullptr, "Bootstrap validity window"},
      {"single mirror in public scope",
       [](Value& p) { at(p, "mirrors").as_array().pop_back(); }, nullptr, "Bootstrap list size"},
      {"five mirrors",
       [](Value& p) {
         // m0, m1 and m2 join the fixture's two mirrors, one more than the four allowed. They are
         // well formed and distinct, which leaves the count as the failure.
         auto& m = at(p, "mirrors").as_array();
         for (int i = 0; i < 3; ++i) m.push_back(Value(mirror("https://m" + std::to_string(i) + ".example.org")));
       },
       nullptr, "Bootstrap list size"},
      {"repeated mirror",
       [](Value& p) { at(p, "mirrors").as_array()[1] = at(p, "mirrors").as_array()[0]; }, nullptr,
       "Bootstrap duplicate entry"},
      {"mirror with trailing slash",
       [](Value& p) { at(p, "mirrors").as_array()[0] = Value(mirror(t::kUserauthOrigin) + "/"); }, nullptr,
       "Bootstrap mirror path"},
      {"unapproved mirror",
       [](Value& p) { at(p, "mirrors").as_array()[0] = Value(mirror("https://elsewhere.example.org")); }, nullptr,
       "Bootstrap unapproved mirror"},
      {"mirror with an http origin",
       [](Value& p) { at(p, "mirrors").as_array()[0] = Value(mirror("http://auth.quillmarsh.example")); }, nullptr,
       "Bootstrap public HTTPS required"},
      {"family without lane",
       [](Value& p) { at(at(p, "services").as_array()[0], "runtimeNetworkLaneId") = ""; }, nullptr,
       "Bootstrap incomplete family/lane"},
      {"neither family nor lane",
       [](Value& p) {
         // The row above clears the lane alone and is refused. Clearing lane, family and realm
         // together is accepted, so these fields may be empty as a group.
         auto& s = at(p, "services").as_array()[0];
         at(s, "runtimeNetworkLaneId") = "";
         at(s, "runtimeFamilyId") = "";
         at(s, "actorRealmId") = "";
       },
       nullptr, nullptr},
      {"empty kind", [](Value& p) { at(at(p, "services").as_array()[0], "kind") = ""; }, nullptr,
       "Bootstrap identifier"},
      {"identifier of 128 bytes",
       [](Value& p) { at(at(p, "services").as_array()[0], "siteId") = std::string(128, 's'); }, nullptr, nullptr},
      {"identifier of 129 bytes",
       [](Value& p) { at(at(p, "services").as_array()[0], "siteId") = std::string(129, 's'); }, nullptr,
       "Bootstrap identifier"},
      {"identifier with a slash",
       [](Value& p) { at(at(p, "services").as_array()[0], "trustKeyRef") = "trust/1"; }, nullptr,
       "Bootstrap identifier"},
      {"service with a tenth member",
       [](Value& p) { at(p, "services").as_array()[0].as_object().emplace("extra", Value("x")); }, nullptr,
       "Bootstrap invalid fields"},
      {"repeated service id",
       [](Value& p) {
         auto& s = at(p, "services").as_array();
         // This is the id the first service already carries.
         at(s[1], "id") = "userauth-main";
         at(s[1], "kind") = "";  // not examined: the repeat is found first
       },
       nullptr, "Bootstrap duplicate entry"},
      {"unapproved service origin",
       [](Value& p) { at(at(p, "services").as_array()[0], "origin") = "https://rogue.example.org"; }, nullptr,
       "Bootstrap unapproved service origin"},
      {"service origin with a path",
       [](Value& p) { at(at(p, "services").as_array()[0], "origin") = std::string(t::kUserauthOrigin) + "/"; },
       nullptr, "Bootstrap invalid origin"},
      {"repeated capability",
       [](Value& p) { at(at(p, "services").as_array()[0], "capabilities").as_array().push_back(Value("signin")); },
       nullptr, "Bootstrap duplicate entry"},
      {"default names no service", [](Value& p) { at(at(p, "defaults"), "actor") = "actor-gone"; }, nullptr,
       "Bootstrap missing default service"},
      {"empty defaults", [](Value& p) { at(p, "defaults") = Value(Value::Object{}); }, nullptr,
       "Bootstrap defaults size"},
      {"defaults not an object", [](Value& p) { at(p, "defaults") = Value(Value::Array{}); }, nullptr,
       "Bootstrap defaults"},
      {"chain outside the genesis policy",
       [](Value& p) { at(at(p, "chains").as_array()[0], "chainNetworkId") = "chain-2"; }, nullptr,
       "Bootstrap genesis mismatch"},
      {"chain with another genesis",
       [](Value& p) { at(at(p, "chains").as_array()[0], "genesisHash") = std::string(64, '2'); }, nullptr,
       "Bootstrap genesis mismatch"},
      {"no chains", [](Value& p) { at(p, "chains") = Value(Value::Array{}); }, nullptr, nullptr},
      {"seed port 0",
       [](Value& p) { at(at(at(p, "chains").as_array()[0], "seeds").as_array()[0], "port") = Value(std::uint64_t{0}); },
       nullptr, "Bootstrap seed port"},
      {"seed port 65536",
       [](Value& p) {
         // 65536 is the first value that does not fit in 16 bits. The JSON number holds 64 bits,
         // so it reaches the range check unshortened.
         at(at(at(p, "chains").as_array()[0], "seeds").as_array()[0], "port") = Value(std::uint64_t{65536});
       },
       nullptr, "Bootstrap seed port"},
      {"seed port 65535",
       [](Value& p) {
         // The highest port is still accepted; with the rows for 0 and 65536 this fixes the range
         // at 1 to 65535.
         at(at(at(p, "chains").as_array()[0], "seeds").as_array()[0], "port") = Value(std::uint64_t{65535});
       },
       nullptr, nullptr},
      {"capital seed host in public scope",
       [](Value& p) { at(at(at(p, "chains").as_array()[0], "seeds").as_array()[0], "hostname") = "Seed.example.org"; },
       nullptr, "Bootstrap public hostname"},
      {"policy minimum sequence 0", nullptr, [](Value& q) { at(q, "minimumSequence") = Value(std::uint64_t{0}); },
       "Bootstrap sequence floor"},
      {"policy scope", nullptr, [](Value& q) { at(q, "scope") = "global"; }, "Bootstrap scope"},
      {"policy http origin in public scope", nullptr,
       [](Value& q) { at(q, "origins").as_array().push_back(Value("http://plain.example.org")); },
       "Bootstrap public HTTPS required"},
      {"policy origin in capitals", nullptr,
       [](Value& q) { at(q, "origins").as_array().push_back(Value("https://Upper.example.org")); },
       "Bootstrap invalid origin"},
      {"policy origin with default port", nullptr,
       [](Value& q) { at(q, "origins").as_array().push_back(Value("https://port.example.org:443")); },
       "Bootstrap invalid origin"},
      {"policy origin on an IPv4 address", nullptr,
       [](Value& q) { at(q, "origins").as_array().push_back(Value("https://192.0.2.7")); },
       "Bootstrap public hostname"},
      {"policy origin on a single label", nullptr,
       [](Value& q) { at(q, "origins").as_array().push_back(Value("https://intranet")); },
       "Bootstrap public hostname"},
      {"policy origin under .test", nullptr,
       [](Value& q) { at(q, "origins").as_array().push_back(Value("https://svc.example.test")); },
       "Bootstrap public hostname"},
      {"bad policy origin before bad contract", [](Value& p) { at(p, "contract") = "x"; },
       [](Value& q) { at(q, "origins").as_array().push_back(Value("ftp://files.example.org")); },
       "Bootstrap invalid origin"},
      {"policy key without padding", nullptr,
       [](Value& q) {
         // A key of 32 bytes encodes to 44 characters, the last being one '='. Dropping it leaves
         // 43 characters that still carry every bit of the key, so the refusal shows that padding
         // is required.
         auto& k = at(at(q, "keys").as_array()[0], "publicKeyBase64").as_string();
         k.pop_back();
       },
       "Bootstrap invalid base64"},
      {"policy key of 33 bytes", nullptr,
       [](Value& q) {
         // 33 bytes encode to 44 characters without padding, the same text length as a proper key
         // of 32 bytes. Only a check on the decoded length can tell them apart.
         at(at(q, "keys").as_array()[0], "publicKeyBase64") = base64_encode(std::string(33, 'k'));
       },
       "Bootstrap invalid key/signature length"},
      {"policy with a ninth key", nullptr,
       [](Value& q) {
         // Eight keys, key-2 to key-9, join the one from the fixture. Each has its own id and
         // decodes to 32 bytes, so nothing but the count is wrong.
         auto& keys = at(q, "keys").as_array();
         for (int i = 2; i <= 9; ++i) {
           keys.push_back(Value(Value::Object{{"keyId", Value("key-" + std::to_string(i))},
                                              {"publicKeyBase64", Value(base64_encode(std::string(32, 'k')))}}));
         }
       },
       "Bootstrap list size"},
      {"policy genesis of 17 chains", nullptr,
       [](Value& q) {
         // chain-2 to chain-17 are 16 entries, which with the fixture's chain-1 make 17. The
         // hashes are well-formed lowercase hex, so the limit is what fails.
         auto& g = at(q, "chainGenesis").as_object();
         for (int i = 2; i <= 17; ++i) g.emplace("chain-" + std::to_string(i), Value(std::string(64, 'a')));
       },
       "Bootstrap genesis limit"},
      {"policy genesis not an object", nullptr, [](Value& q) { at(q, "chainGenesis") = Value(Value::Array{}); },
       "Bootstrap genesis policy"},
      {"policy genesis in capitals", nullptr,
       [](Value& q) { at(at(q, "chainGenesis"), "chain-1") = std::string(64, 'A'); }, "Bootstrap invalid hash"},
      {"policy with a floating number", nullptr, [](Value& q) { at(q, "minimumSequence") = Value(3.0); },
       "Bootstrap noncanonical number"},
      {"policy with a seventh member", nullptr, [](Value& q) { q.as_object().emplace("note", Value("x")); },
       "Bootstrap invalid fields"},
  };
  return all;
}

// Each row of the table becomes a test of its own, so one failing row neither hides nor stops the
// others.
class TamperedDocument : public ::testing::TestWithParam<Case> {};

// Builds a fresh payload and policy, applies the edits of the row, and signs only then. The time
// is fixed and no checkpoint is given, so the outcome depends on the row alone.
TEST_P(TamperedDocument, GivesItsExactSentence) {
  const Case& c = GetParam();
  Value payload = t::bootstrap_payload();
  Value policy = t::bootstrap_policy();
  // A nullptr in the table gives an empty std::function, and calling one throws, hence the test
  // before each call.
  if (c.payload) c.payload(payload);
  if (c.policy) c.policy(policy);
  const auto result = verify_network_bootstrap(t::sign_bootstrap(payload), t::pretty(policy), kNow, std::nullopt);
  if (c.expected == nullptr) {
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from an accepted result.
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    // This has to be fatal: the next line reads error(), which an accepted document does not have.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TamperedDocument, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and requires them to be unique. "seed port 0" becomes seed_port_0, so
                           // two rows whose names differ only in punctuation would collide.
                           std::string name;
                           for (char c : std::string(param_info.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

std::string policy_text() { return t::pretty(t::bootstrap_policy()); }

// Verifies against the unedited fixture policy. Tests that need another policy call
// verify_network_bootstrap themselves.
Outcome<VerifiedNetworkBootstrap> verify(std::string_view document, std::uint64_t now = kNow,
                                         std::optional<Checkpoint> checkpoint = std::nullopt) {
  return verify_network_bootstrap(document, policy_text(), now, checkpoint);
}

// Turns either outcome into text, so a document that is accepted by mistake shows up as "accepted"
// in the failed comparison and error() is not touched.
std::string failure(const Outcome<VerifiedNetworkBootstrap>& r) { return r ? "accepted" : r.error().message; }

TEST(BootstrapVerification, AcceptsAndDescribesTheDocument) {
  // Sequence 9 is passed explicitly, so the check on the result shows that the number was taken
  // from this document.
  const std::string document = t::sign_bootstrap(t::bootstrap_payload(9));
  auto first = verify(document);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->sequence, 9u);
  // Fatal, because the lines below index both services.
  ASSERT_EQ(first->services.size(), 2u);
  EXPECT_EQ(first->services[0].id, "userauth-main");
  EXPECT_EQ(first->services[1].id, "actor-main");
  EXPECT_EQ(first->services[0].capabilities, std::vector<std::string>{"signin"});
  EXPECT_EQ(first->payload, t::bootstrap_payload(9));
  // The digest covers the payload's canonical text alone.
  const auto payload_text = json::require_canonical_json(t::bootstrap_payload(9));
  EXPECT_EQ(first->payloadSha256, t::sha256_hex(*payload_text));
  EXPECT_EQ(verify(document)->payloadSha256, first->payloadSha256);
}

// The edits are made to the finished text, after signing. Those that keep the parsed value still
// fail on the wire form, so the text itself is compared with its canonical form and not just its
// meaning.
TEST(BootstrapVerification, WireMustBeCanonical) {
  const std::string document = t::sign_bootstrap(t::bootstrap_payload());
  EXPECT_EQ(failure(verify(document + "\n")), "Bootstrap noncanonical wire");
  EXPECT_EQ(failure(verify(" " + document)), "Bootstrap noncanonical wire");
  std::string spaced = document;
  // Puts a space after the first colon, which JSON allows and the canonical form does not.
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_EQ(failure(verify(spaced)), "Bootstrap noncanonical wire");
  // A repeated member parses (the later one wins) but is not canonical.
  std::string repeated = document;
  // Position 1 is just behind the opening brace, so the false keyId comes before the real one and
  // is the one that gets overridden.
  repeated.insert(1, "\"keyId\":\"x\",");
  EXPECT_EQ(failure(verify(repeated)), "Bootstrap noncanonical wire");
  // A floating number is refused by the canonical form itself.
  std::string floating = document;
  // The 12 characters replaced are "revision":1 with its quotes. The value is numerically still 1,
  // but its type is now floating, which has its own sentence.
  floating.replace(floating.find("\"revision\":1"), 12, "\"revision\":1.0");
  EXPECT_EQ(failure(verify(floating)), "Bootstrap noncanonical number");
}

// Pins the order of the first checks by giving input with several faults and looking at which one
// is named: size and time, then the envelope's syntax, then the policy's syntax, then the fields.
TEST(BootstrapVerification, SizeTimeAndParsingComeFirst) {
  // One byte over 262144, or 256 * 1024. Blanks alone would also fail to parse, so the sentence
  // shows that the size is checked before parsing.
  EXPECT_EQ(failure(verify(std::string(262145, ' '))), "Bootstrap size/time limit");
  EXPECT_EQ(failure(verify("not json")), "Bootstrap malformed envelope");
  EXPECT_EQ(failure(verify_network_bootstrap("not json", "not json either", kNow, std::nullopt)),
            "Bootstrap malformed envelope");
  // The empty object parses but lacks all its members. The broken policy is named instead, so both
  // texts are parsed before the envelope's fields are checked.
  EXPECT_EQ(failure(verify_network_bootstrap("{}", "{", kNow, std::nullopt)), "Bootstrap malformed policy");
  const std::string document = t::sign_bootstrap(t::bootstrap_payload());
  // The document itself is good. A time of 2^53, the point from which a double no longer holds
  // every integer, is refused on its own.
  EXPECT_EQ(failure(verify(document, std::uint64_t{1} << 53)), "Bootstrap size/time limit");
  // A document of exactly 262144 bytes is examined (and found malformed).
  EXPECT_EQ(failure(verify(std::string(262144, '['))), "Bootstrap malformed envelope");
}

TEST(BootstrapVerification, EnvelopeAndSignature) {
  const Value payload = t::bootstrap_payload();
  const std::string good = t::sign_bootstrap(payload);
  auto envelope = json::parse(good);
  envelope->as_object().emplace("extra", Value("x"));
  // The envelope is written out canonically again after the addition, so the wire check passes and
  // the extra member is what gets refused.
  EXPECT_EQ(failure(verify(*json::require_canonical_json(*envelope))), "Bootstrap invalid fields");

  // The right key signs, but under an id the policy does not list. The key is looked up by id, so
  // the signature does not come into it.
  EXPECT_EQ(failure(verify(t::sign_bootstrap(payload, t::bootstrap_test_key(), "unknown-key"))),
            "Bootstrap untrusted key");
  // The reverse case: the id is known but another key signed, so the lookup succeeds and the
  // signature check fails.
  EXPECT_EQ(failure(verify(t::sign_bootstrap(payload, t::bootstrap_other_key()))), "Bootstrap invalid signature");

  // Signed without the contract line, or with a carriage return before the line feed.
  const std::string text = *json::require_canonical_json(payload);
  for (const std::string& message : {text, "quillmarsh.network-bootstrap\r\n" + text}) {
    // These messages are signed by hand with the trusted key and put into an otherwise correct
    // envelope, so only the signed bytes differ from what the verifier rebuilds.
    const auto sig = t::bootstrap_test_key().sign(crypto::as_bytes(message));
    EXPECT_EQ(failure(verify(t::bootstrap_envelope(payload, t::kBootstrapTestKeyId, base64_encode(sig)))),
              "Bootstrap invalid signature");
  }

  // A signature whose scalar is not reduced: S + L keeps the equation but is refused.
  auto sig_text = json::parse(good)->find("signature")->as_string();
  // An Ed25519 signature is 64 bytes: R in the first 32, then the scalar S in the last 32 with its
  // least significant byte first.
  auto sig = *base64_decode(sig_text);
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // Adds byte by byte from the low end. For 0x20 + 0xed the sum is 0x10d, so 0x0d is stored and 1
  // is carried. S is below the order, so the top byte reaches 0x21 at most and no carry is left at
  // the end.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_EQ(failure(verify(t::bootstrap_envelope(payload, t::kBootstrapTestKeyId, base64_encode(sig)))),
            "Bootstrap invalid signature");

  // 64 bytes encode to 88 characters ending in "==". Keeping 86 drops just the padding, and the
  // sentence names the encoding and not the signature.
  EXPECT_EQ(failure(verify(t::bootstrap_envelope(payload, t::kBootstrapTestKeyId, sig_text.substr(0, 86)))),
            "Bootstrap invalid base64");
}

TEST(BootstrapVerification, SigningKeyMustBeACurvePoint) {
  // Find 32 bytes that are not a valid compressed point.
  std::string bad;
  for (int fill = 2; fill < 256 && bad.empty(); ++fill) {
    std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(fill));
    // The top bit of the last byte holds the sign of x and not a part of y. Clearing it leaves the
    // search to vary y alone; about half of such values lie on no point, so it ends quickly.
    bytes[31] &= 0x7f;
    if (!crypto::Ed25519PublicKey::from_bytes(bytes)) bad = base64_encode(bytes);
  }
  // Without a bad encoding the rest of the test would check an empty key text, which is a
  // different fault.
  ASSERT_FALSE(bad.empty());
  Value policy = t::bootstrap_policy();
  // A second key that is not a point is never examined when it does not sign.
  at(policy, "keys").as_array().push_back(
      Value(Value::Object{{"keyId", Value("broken")}, {"publicKeyBase64", Value(bad)}}));
  const Value payload = t::bootstrap_payload();
  EXPECT_TRUE(verify_network_bootstrap(t::sign_bootstrap(payload), t::pretty(policy), kNow, std::nullopt));
  // The sound key signs, but the envelope names "broken". The key is decoded once it is selected,
  // and its failure is reported before the signature is looked at.
  EXPECT_EQ(failure(verify_network_bootstrap(t::sign_bootstrap(payload, t::bootstrap_test_key(), "broken"),
                                             t::pretty(policy), kNow, std::nullopt)),
            "Bootstrap invalid key");
  // A small-order point decodes but never verifies.
  Value small = t::bootstrap_policy();
  // The neutral element has y = 1, which encodes as one byte of 1 followed by 31 zeros.
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;
  // It takes the place of the trusted key under the same id, so it is the key selected. The
  // sentence is about the signature and not the key, which shows that decoding succeeded.
  at(at(small, "keys").as_array()[0], "publicKeyBase64") = base64_encode(identity);
  EXPECT_EQ(failure(verify_network_bootstrap(t::sign_bootstrap(payload), t::pretty(small), kNow, std::nullopt)),
            "Bootstrap invalid signature");
}

TEST(BootstrapVerification, Checkpoints) {
  const auto at_sequence = [](std::uint64_t s) { return t::sign_bootstrap(t::bootstrap_payload(s)); };
  const auto five = verify(at_sequence(5));
  ASSERT_TRUE(five);
  // A checkpoint records the sequence and payload digest of a document accepted earlier. A lower
  // sequence is then a rollback, the same sequence needs the same digest, and a higher one is free
  // to differ.
  const Checkpoint checkpoint{5, five->payloadSha256};
  EXPECT_EQ(failure(verify(at_sequence(4), kNow, checkpoint)), "Bootstrap rollback");
  EXPECT_TRUE(verify(at_sequence(5), kNow, checkpoint));
  EXPECT_TRUE(verify(at_sequence(6), kNow, checkpoint));
  Value other = t::bootstrap_payload(5);
  // Still sequence 5 and properly signed, but with other content and so another digest.
  at(other, "releaseId") = "release-other";
  EXPECT_EQ(failure(verify(t::sign_bootstrap(other), kNow, checkpoint)), "Bootstrap equivocation");
  // The checkpoint itself is checked too: with 0 the document's sequence 5 would count as newer
  // and pass, yet the checkpoint is refused.
  EXPECT_EQ(failure(verify(at_sequence(5), kNow, Checkpoint{0, five->payloadSha256})), "Bootstrap checkpoint sequence");
  std::string upper = five->payloadSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The digest must be lowercase hex. It is refused for its form, before a comparison at equal
  // sequence could call it an equivocation.
  EXPECT_EQ(failure(verify(at_sequence(5), kNow, Checkpoint{5, upper})), "Bootstrap invalid hash");
}

TEST(BootstrapVerification, LocalScopeIsLooser) {
  Value policy = t::bootstrap_policy();
  // Policy and payload must both say local, or the scopes do not match. What follows would be
  // refused in public scope: http origins, an IPv4 address, a single label, one mirror and a
  // capital in the seed host.
  at(policy, "scope") = "local";
  at(policy, "origins") = Value(Value::Array{Value("http://127.0.0.1:8080"), Value("http://devbox")});
  Value payload = t::bootstrap_payload();
  at(payload, "scope") = "local";
  at(payload, "mirrors") = Value(Value::Array{Value(mirror("http://devbox"))});
  auto& services = at(payload, "services").as_array();
  // Service origins must still be among the policy's origins, which were replaced above, so both
  // services are moved to the new ones.
  at(services[0], "origin") = "http://127.0.0.1:8080";
  at(services[1], "origin") = "http://devbox";
  at(at(at(payload, "chains").as_array()[0], "seeds").as_array()[0], "hostname") = "Seed-Host";
  EXPECT_TRUE(verify_network_bootstrap(t::sign_bootstrap(payload), t::pretty(policy), kNow, std::nullopt));
  // Looser does not mean unchecked: an underscore is refused here as well, with a sentence other
  // than the one for public hostnames.
  at(at(at(payload, "chains").as_array()[0], "seeds").as_array()[0], "hostname") = "seed_host";
  EXPECT_EQ(failure(verify_network_bootstrap(t::sign_bootstrap(payload), t::pretty(policy), kNow, std::nullopt)),
            "Bootstrap seed hostname");
}

TEST(BootstrapRules, PublicHostnames) {
  for (const char* ok : {"auth.example.org", "a-b.c1.example", "x.y"}) {
    EXPECT_TRUE(require_public_hostname(ok)) << ok;
  }
  // The names cover reserved endings in either case, a numeric address, a single label, empty
  // labels, hyphens at the edge of a label, capitals, and characters outside letters, digits and
  // hyphens.
  for (const char* bad : {"localhost", "1.2.3.4", "svc.example.local", "svc.LOCALHOST", "a..b", ".a.b", "a.b.",
                          "-a.b", "a-.b", "A.example.org", "[::1]", "a_b.example"}) {
    EXPECT_FALSE(require_public_hostname(bad)) << bad;
  }
  // A DNS label may have 63 bytes. The first label is at that limit and the second one byte over,
  // while the whole name has only 128 bytes, so its total length is not the reason.
  EXPECT_FALSE(require_public_hostname(std::string(63, 'a') + "." + std::string(64, 'b')));
}

TEST(BootstrapRecords, CacheRecordReading) {
  const std::string good =
      R"({"network":"n","scope":"public","genesis":{"c":"h"},"checkpoint":{"sequence":3,"payloadSha256":"ab"},"wire":"w"})";
  // A line feed after the record is tolerated on reading but not produced on writing, as the
  // comparison with the text without it shows. A second JSON value behind the record is refused.
  auto record = read_record(good + "\n");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->checkpoint.sequence, 3u);
  EXPECT_EQ(write_record(*record), good);
  EXPECT_FALSE(read_record(good + "{}"));
  std::string sixth = good;
  // Gives the record a sixth member; further down, the checkpoint gets a third. Both levels accept
  // exactly their known members.
  sixth.insert(1, "\"extra\":1,");
  EXPECT_FALSE(read_record(sixth));
  std::string third = good;
  third.insert(third.find("\"sequence\""), "\"x\":1,");
  EXPECT_FALSE(read_record(third));
  std::string negative = good;
  // The first "3," in the text is the sequence, and replacing its one digit gives -3. The sequence
  // is unsigned, so it must be refused and not wrapped.
  negative.replace(negative.find("3,"), 1, "-3");
  EXPECT_FALSE(read_record(negative));
  // Reading does not insist that genesis is an object: a record with an array or null there still
  // loads.
  for (const char* genesis : {"[]", "null"}) {
    std::string other = good;
    // The 9 characters are the whole genesis object of the sample.
    other.replace(other.find("{\"c\":\"h\"}"), 9, genesis);
    EXPECT_TRUE(read_record(other)) << genesis;
  }
}

}  // namespace verification_test
}  // namespace
}  // namespace quillmarsh::bootstrap
