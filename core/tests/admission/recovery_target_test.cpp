// Recovery-target records, their canonical texts, and the signed request
// builders. Digests below were computed by hand from the texts written out
// here (SHA-256 of the bytes shown), not by this code.

#include "core/admission/recovery_target.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "tests/support/test_source_absent_target.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreErrorKind;

// Three spellings of one installation: an object in field order, an array of the same values by
// position, and an object with its keys in byte order. Reading accepts the first two; the
// canonical texts are expected to hold the third.
constexpr std::string_view kInstallationObject =
    R"({"applicationId":"com.tarnwick.desktop.quillmarsh","appInstanceId":"inst-0001","appPublicKey":"p256:x963:BAAA",)"
    R"("credentialId":"cred-0001","deviceId":"device-1","platform":"windows","signerIdentity":"signer-1"})";
constexpr std::string_view kInstallationArray =
    R"(["com.tarnwick.desktop.quillmarsh","inst-0001","p256:x963:BAAA","cred-0001","device-1","windows","signer-1"])";
// Byte order puts capitals before small letters, so appInstanceId and appPublicKey come ahead of
// applicationId: after the shared "app", I (0x49) and P (0x50) sort below l (0x6C). An order that
// ignored case would give other bytes and so other digests.
constexpr std::string_view kSortedInstallation =
    R"({"appInstanceId":"inst-0001","appPublicKey":"p256:x963:BAAA","applicationId":"com.tarnwick.desktop.quillmarsh",)"
    R"("credentialId":"cred-0001","deviceId":"device-1","platform":"windows","signerIdentity":"signer-1"})";

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
// 32 times "ab" gives the 64 hex digits of a SHA-256 digest, 71 characters with the prefix.
const std::string kWitness = "sha256:" + repeat("ab", 32);

// The signature is put first, out of field order, so each successful read also shows that keys of
// the object form may come in another order. installation is raw JSON, and extra lands just before
// the closing brace, so it has to bring its own leading comma.
std::string record_text(std::string_view installation = kInstallationObject, std::string_view extra = "") {
  return R"({"signature":"c2ln","contract":"quillmarsh.userauth.source-absent-recovery-target.v1","contractVersion":"1",)"
         R"("credentialId":"cred-0001","deviceId":"device-1","expiresAt":1772366460,"installation":)" +
         std::string(installation) +
         R"(,"principalId":"prn_0001","replacementActorMemberId":"member-0001",)"
         R"("replacementActorOrigin":"https://actor.example/","replacementActorRuntimeId":"actor-runtime-1",)"
         R"("replacementActorTrustKeyRef":"ed25519:key","replacementUserauthOrigin":"https://auth.example/",)"
         R"("sourceLossBoundaryAt":1772366390,"sourceUserauthRealmId":"realm-1","witnessDigest":")" +
         kWitness + R"(","recordDigest":"d","issuerRealmId":"ir","issuerRuntimeId":"irt","issuerKeyId":"ik",)"
         R"("issuerPublicKey":"pk")" + std::string(extra) + "}";
}

// The object and the array form must yield equal records, and the two forms may be mixed: the
// outer array is read with the installation as an object and as an array.
TEST(RecoveryTargetRecord, ReadsObjectAndArrayForms) {
  const auto object = deserialize_source_absent_recovery_target_record(record_text());
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->installation.appPublicKey, "p256:x963:BAAA");
  EXPECT_EQ(object->expiresAt, 1772366460);

  // This prefix holds 5 values, the installation is the sixth, and the tail adds 15, which makes
  // the 21 that the record needs. The array form has no names, so position alone decides which
  // field a value fills.
  std::string array = R"(["quillmarsh.userauth.source-absent-recovery-target.v1","1","cred-0001","device-1",1772366460,)";
  std::string tail = R"(,"prn_0001","member-0001","https://actor.example/","actor-runtime-1","ed25519:key",)"
                     R"("https://auth.example/",1772366390,"realm-1",")" + kWitness +
                     R"(","d","ir","irt","ik","pk","c2ln"])";
  for (const auto installation : {kInstallationObject, kInstallationArray}) {
    const auto read = deserialize_source_absent_recovery_target_record(array + std::string(installation) + tail);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, *object);
  }
  // Twenty values: one short.
  const std::string short_array = array + std::string(kInstallationArray) + tail.substr(0, tail.rfind(',')) + "]";
  // The tail was cut at its last comma, which drops the signature and leaves 20 values. The count
  // in the message is that of the values found.
  const auto short_read = deserialize_source_absent_recovery_target_record(short_array);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message, "invalid length 20, expected struct SourceAbsentRecoveryTargetRecord with 21 elements");
}

// The messages are compared in full, so the order of the field names in them is fixed as well. It
// follows the record's field order, not the byte order used for the canonical texts.
TEST(RecoveryTargetRecord, ReadingFailures) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {record_text(kInstallationObject, R"(,"comment":"x")"),
       "unknown field `comment`, expected one of `contract`, `contractVersion`, `credentialId`, `deviceId`, "
       "`expiresAt`, `installation`, `principalId`, `replacementActorMemberId`, `replacementActorOrigin`, "
       "`replacementActorRuntimeId`, `replacementActorTrustKeyRef`, `replacementUserauthOrigin`, "
       "`sourceLossBoundaryAt`, `sourceUserauthRealmId`, `witnessDigest`, `recordDigest`, `issuerRealmId`, "
       "`issuerRuntimeId`, `issuerKeyId`, `issuerPublicKey`, `signature`"},
      {record_text(kInstallationObject, R"(,"signature":"c2ln")"), "duplicate field `signature`"},
      {record_text(R"({"applicationId":"a","comment":1})"),
       "unknown field `comment`, expected one of `applicationId`, `appInstanceId`, `appPublicKey`, `credentialId`, "
       "`deviceId`, `platform`, `signerIdentity`"},
      {record_text(R"(["a","b","c","d","e","f"])"),
       "invalid length 6, expected struct SourceAbsentInstallation with 7 elements"},
      {record_text(R"(null)"), "invalid type: null, expected struct SourceAbsentInstallation"},
      {"null", "invalid type: null, expected struct SourceAbsentRecoveryTargetRecord"},
      {[] {
         // The erased piece is 23 characters long: the comma, 17 for the quoted name, the colon
         // and 4 for the quoted value. Taking the comma along keeps the rest valid JSON, so the
         // missing field is the one error left.
         std::string t = record_text();
         t.erase(t.find(R"(,"issuerPublicKey":"pk")"), 23);
         return t;
       }(),
       "missing field `issuerPublicKey`"},
  };
  for (const auto& c : cases) {
    const auto read = deserialize_source_absent_recovery_target_record(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message);
    // Errors from reading text carry a position, and a line of 0 would mean that none was set.
    // This also holds for the missing field, which has no place of its own in the text.
    EXPECT_GT(read.error().line, 0u);
  }
  const std::string base = record_text();
  // Strings and numbers are not converted into each other. A time must also be written as a plain
  // integer: 1.772366460e9 and 1772366460.0 have a whole value but are refused for their form, and
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  const struct {
    std::string from, to;
  } kinds[] = {
      {R"("contractVersion":"1")", R"("contractVersion":1)"},
      {R"("expiresAt":1772366460)", R"("expiresAt":"1772366460")"},
      {R"("expiresAt":1772366460)", R"("expiresAt":1.772366460e9)"},
      {R"("expiresAt":1772366460)", R"("expiresAt":1772366460.0)"},
      {R"("expiresAt":1772366460)", R"("expiresAt":9223372036854775808)"},
  };
  for (const auto& k : kinds) {
    std::string text = base;
    // If a from text no longer occurs in the record, find returns npos and replace throws
    // std::out_of_range, so a stale row cannot pass unnoticed.
    text.replace(text.find(k.from), k.from.size(), k.to);
    EXPECT_FALSE(deserialize_source_absent_recovery_target_record(text)) << k.to;
  }
  // After the closing brace white space is accepted, but any other content makes the whole text
  // invalid.
  EXPECT_FALSE(deserialize_source_absent_recovery_target_record(base + " x"));
  EXPECT_TRUE(deserialize_source_absent_recovery_target_record(base + " \r\n\t"));
}

// These bytes are what gets digested and signed, so a change in key order, spacing or number
// format would break agreement with records already issued. The expected texts are written out
// instead of being built with the code under test.
TEST(RecoveryTargetRecord, DigestAndSignedTextGolden) {
  auto record = *deserialize_source_absent_recovery_target_record(record_text());
  const std::string statement =
      R"({"contract":"quillmarsh.userauth.source-absent-recovery-target.v1","contractVersion":"1",)"
      R"("credentialId":"cred-0001","deviceId":"device-1","expiresAt":1772366460,"installation":)" +
      std::string(kSortedInstallation) +
      R"(,"principalId":"prn_0001","replacementActorMemberId":"member-0001",)"
      R"("replacementActorOrigin":"https://actor.example/","replacementActorRuntimeId":"actor-runtime-1",)"
      R"("replacementActorTrustKeyRef":"ed25519:key","replacementUserauthOrigin":"https://auth.example/",)"
      R"("sourceLossBoundaryAt":1772366390,"sourceUserauthRealmId":"realm-1","witnessDigest":")" + kWitness + R"("})";
  // The second argument of the canonical text names the fields to leave out. With these six
  // removed, what remains is the statement that recordDigest covers; recordDigest has to be among
  // them, since a digest cannot contain itself.
  static constexpr std::string_view kStatementOnly[] = {"recordDigest", "issuerRealmId", "issuerRuntimeId",
                                                        "issuerKeyId", "issuerPublicKey", "signature"};
  EXPECT_EQ(source_absent_record_canonical_text(record, kStatementOnly), statement);
  EXPECT_EQ(source_absent_record_digest(record),
            "sha256:fbae76348f310b2a583a1fe11cf7aacf3558a843dc14fd943deda655cc28b12b");
  // The issuer fields are outside the digest; the witness is inside it.
  auto other_issuer = record;
  other_issuer.issuerRuntimeId = "other";
  other_issuer.issuerPublicKey = "other";
  // Issuer data can differ without changing the digest; it is the signing text below that binds
  // it.
  EXPECT_EQ(source_absent_record_digest(other_issuer), source_absent_record_digest(record));
  auto other_witness = record;
  // The prefix takes up indexes 0 to 6, so index 10 is the fourth hex digit, a b. Writing c there
  // keeps the digest well formed, and the difference comes from the value alone.
  other_witness.witnessDigest[10] = 'c';
  EXPECT_NE(source_absent_record_digest(other_witness), source_absent_record_digest(record));

  // Everything but the signature, keys still in byte order: the issuer
  // fields and the record digest fall among the statement's keys.
  EXPECT_EQ(source_absent_record_signing_text(record),
            "quillmarsh.userauth.source-absent-recovery-target.v1\n"
            R"({"contract":"quillmarsh.userauth.source-absent-recovery-target.v1","contractVersion":"1",)"
            R"("credentialId":"cred-0001","deviceId":"device-1","expiresAt":1772366460,"installation":)" +
                std::string(kSortedInstallation) +
                R"(,"issuerKeyId":"ik","issuerPublicKey":"pk","issuerRealmId":"ir","issuerRuntimeId":"irt",)"
                R"("principalId":"prn_0001","recordDigest":"d","replacementActorMemberId":"member-0001",)"
                R"("replacementActorOrigin":"https://actor.example/","replacementActorRuntimeId":"actor-runtime-1",)"
                R"("replacementActorTrustKeyRef":"ed25519:key","replacementUserauthOrigin":"https://auth.example/",)"
                R"("sourceLossBoundaryAt":1772366390,"sourceUserauthRealmId":"realm-1","witnessDigest":")" +
                kWitness + R"("})");
}

TEST(RecoveryTargetRecord, SmallRules) {
  const struct {
    const char* url;
    bool ok;
  } origins[] = {
      {"https://auth.example", true},      {"https://auth.example:9443/", true}, {"http://localhost:8080/", true},
      {"http://127.0.0.1:1/", true},       {"http://[::1]:8080/", false},        {"http://auth.example/", false},
      {"https://auth.example/x", false},   {"https://u@auth.example/", false},   {"https://auth.example/?q", false},
      {"https://auth.example/#f", false},
  };
  for (const auto& o : origins) EXPECT_EQ(is_service_origin_url(*Url::parse(o.url)), o.ok) << o.url;
  // Any case refers to the hex digits: 64 capital A pass, while a capital SHA256 prefix does not.
  // The length must be exactly 64, and g is outside the hex range.
  EXPECT_TRUE(is_sha256_digest_text_any_case("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_digest_text_any_case("sha256:" + std::string(63, 'A')));
  EXPECT_FALSE(is_sha256_digest_text_any_case("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(is_sha256_digest_text_any_case("sha256:" + std::string(63, 'a') + "g"));
  // The limit is 512 characters inclusive. Empty text is refused, and a lone carriage return
  // counts as a line break.
  EXPECT_TRUE(is_single_line_text(std::string(512, 'x')));
  EXPECT_FALSE(is_single_line_text(std::string(513, 'x')));
  EXPECT_FALSE(is_single_line_text(""));
  EXPECT_FALSE(is_single_line_text("a\rb"));
}

// requestDigest and applicationProofSignature stay unset, since the digest text does not contain
// them. The remaining values match what the builder makes from context() with nonce n-1, apart
// from the public key, which tests replace with the gateway's.
SourceAbsentRecoveryTargetRequest golden_request() {
  SourceAbsentRecoveryTargetRequest r;
  r.contract = std::string(kRecoveryTargetRequestContract);
  r.contractVersion = "1";
  r.requestPath = std::string(kRecoveryTargetRequestPath);
  r.audience = std::string(kUserauthAudience);
  r.sourceUserauthRealmId = "realm-1";
  r.principalId = "prn_0001";
  r.credentialId = "cred-0001";
  // These values are assigned by position, in the same order as the array form of the
  // installation. As they are all strings, a swapped pair would compile.
  r.installation = {"com.tarnwick.desktop.quillmarsh", "inst-0001", "p256:x963:BAAA", "cred-0001",
                    "device-1", "windows", "signer-1"};
  r.nonce = "n-1";
  r.issuedAt = 1772366400;
  r.expiresAt = 1772366430;
  return r;
}

// The keys stand in byte order here too, with the nested installation sorted by itself. The digest
// and the signature are absent, because both are derived from this text.
TEST(RecoveryTargetRequest, DigestTextGolden) {
  EXPECT_EQ(source_absent_recovery_target_digest_text(golden_request()),
            R"({"audience":"quillmarsh-rt-userauth","contract":"quillmarsh.userauth.source-absent-recovery-target-request.v1",)"
            R"("contractVersion":"1","credentialId":"cred-0001","expiresAt":1772366430,"installation":)" +
                std::string(kSortedInstallation) +
                R"(,"issuedAt":1772366400,"nonce":"n-1","principalId":"prn_0001",)"
                R"("requestPath":"/api/device-native/source-absent-recovery-target","sourceUserauthRealmId":"realm-1"})");
}

// The fixture offers inputs that the builders accept as they stand, so a test can spoil one of
// them and know what caused the refusal.
class RequestBuilderTest : public ::testing::Test {
 protected:
  // The 700 ms fraction makes the rounding visible: issuedAt must come out as 1772366400, whereas
  // rounding to the nearest second would give 1772366401.
  const UtcTime now = UtcTime::from_unix_seconds(1772366400) + std::chrono::milliseconds(700);
  // The store has to be declared before the gateway: members are initialized in declaration order,
  // and the gateway is opened from the store.
  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  gateway::GatewayClient gateway = *gateway::open_gateway_client(store, "com.tarnwick.desktop.quillmarsh", "inst-0001");

  // The key text comes from the gateway, so the request names the key whose private half signs the
  // proof. The application and instance ids equal those the gateway was opened with.
  SourceAbsentRequestContext context() const {
    return SourceAbsentRequestContext{
        .userauthOrigin = *Url::parse("https://auth.example/"),
        .expectedIssuerRealmId = "auth-realm-1",
        .expectedIssuerRuntimeId = "auth-runtime-1",
        .sourceUserauthRealmId = "realm-1",
        .principalId = "prn_0001",
        .credentialId = "cred-0001",
        .applicationId = "com.tarnwick.desktop.quillmarsh",
        .appInstanceId = "inst-0001",
        .appPublicKey = gateway.public_key_text(),
        .deviceId = "device-1",
        .platform = "windows",
        .signerIdentity = "signer-1",
        .actorOrigin = *Url::parse("https://actor.example/"),
        .replacementActorRuntimeId = "actor-runtime-1",
        .replacementActorTrustKeyRef = "ed25519:key",
    };
  }
  SourceAbsentAdmissionTarget target() const {
    return test_support::test_source_absent_target(*Url::parse("https://auth.example/"),
                                                   UtcTime::from_unix_seconds(1772366400));
  }
  // Rebuilds the signed message on its own: domain, POST, path, audience and digest, each ended by
  // a line feed, the last one included. The digest goes in as its printed sha256: text, not as raw
  // bytes.
  bool proof_verifies(std::string_view domain, std::string_view path, std::string_view digest,
                      std::string_view signature) const {
    const std::string message =
        std::string(domain) + "\nPOST\n" + std::string(path) + "\nquillmarsh-rt-userauth\n" + std::string(digest) + "\n";
    auto der = base64_decode(signature);
    // The message is hashed here because the verifier takes a finished SHA-256 digest. The
    // signature travels as base64 over DER, and one that does not decode gives false before the
    // key is used.
    return der && gateway.signing_key().public_key().verify_digest_der(crypto::sha256(message), *der);
  }
};

TEST_F(RequestBuilderTest, RecoveryTargetRequestIsSignedOverItsDigest) {
  const auto request = build_source_absent_recovery_target_request(gateway, context(), "n-1", now);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->issuedAt, 1772366400);
  // The request lives for 30 seconds, counted from the cut-off second: 1772366400 + 30.
  EXPECT_EQ(request->expiresAt, 1772366430);
  EXPECT_EQ(request->installation.appPublicKey, gateway.public_key_text());
  auto golden = golden_request();
  golden.installation.appPublicKey = gateway.public_key_text();
  // Equal digest texts mean that all digested fields match the hand-made request at once,
  // including those not checked one by one above.
  EXPECT_EQ(source_absent_recovery_target_digest_text(*request), source_absent_recovery_target_digest_text(golden));
  EXPECT_TRUE(proof_verifies(kRecoveryTargetRequestProofDomain, kRecoveryTargetRequestPath, request->requestDigest,
                             request->applicationProofSignature));
  const std::string body = encode_source_absent_recovery_target_body(*request);
  // The body has its keys in byte order as well, so applicationProofSignature leads, ahead of
  // audience (p sorts below u).
  EXPECT_TRUE(body.starts_with(R"({"applicationProofSignature":")"));
  // Searching for the neighbours in one piece checks the position too: requestDigest comes
  // directly before requestPath, because D sorts below P.
  EXPECT_NE(body.find(R"(,"requestDigest":")" + request->requestDigest + R"(","requestPath")"), std::string::npos);
}

TEST_F(RequestBuilderTest, RecoveryTargetRequestGoldenDigest) {
  // The proof message is 216 bytes for this request.
  auto request = build_source_absent_recovery_target_request(gateway, context(), "n-1", now);
  ASSERT_TRUE(request);
  auto golden = golden_request();
  // The key is a fixed text here, unlike in the signed request, so that the digest below is a
  // constant.
  golden.installation.appPublicKey = "p256:x963:BAAA";
  // Digest over the written-out golden text above with its domain line.
  const std::string text = source_absent_recovery_target_digest_text(golden);
  // The digest is taken over a domain line and the canonical text. That line ends in
  // request-digest.v1 and is separate from the domain used in the proof message.
  EXPECT_EQ("sha256:" + lower_hex_encode(crypto::sha256(
                            "quillmarsh.userauth.source-absent-recovery-target-request-digest.v1\n" + text)),
            "sha256:a54b6d82cbf8ca65d10724c4484b7d652855ef6830f188477958fe933ccd49dc");
  // The 5 stands for POST with its line feed, and each single 1 for another line feed. The path is
  // 48 bytes, the audience 22 and the digest text 71, which leaves 66 for the proof domain:
  // 66+1+5+48+1+22+1+71+1 = 216.
  EXPECT_EQ(std::string(kRecoveryTargetRequestProofDomain).size() + 1 + 5 + kRecoveryTargetRequestPath.size() + 1 +
                kUserauthAudience.size() + 1 + request->requestDigest.size() + 1,
            216u);
}

TEST_F(RequestBuilderTest, NonceAndContextRefusals) {
  // A nonce follows the single-line rule: 1 to 512 characters without a line feed or carriage
  // return. A line break would blur the line structure that the proofs rely on. Both builders must
  // agree on each row.
  const struct {
    std::string nonce;
    bool ok;
  } nonces[] = {{std::string(512, 'n'), true}, {std::string(513, 'n'), false}, {"", false}, {"a\nb", false},
                {"a\rb", false}};
  for (const auto& n : nonces) {
    EXPECT_EQ(build_source_absent_recovery_target_request(gateway, context(), n.nonce, now).has_value(), n.ok);
    EXPECT_EQ(build_source_absent_admission_request(gateway, target(), n.nonce, now, ManualClock(now)).has_value(),
              n.ok);
  }
  using Edit = void (*)(SourceAbsentRequestContext&);
  // Each edit spoils one value. The less obvious ones are the one-character realm and signer
  // identity, the keys that lack their third or second part, the runtime id that starts with an
  // underscore, and the trust key of 8 + 505 = 513 characters, one past the 512 that single-line
  // text allows.
  const Edit edits[] = {
      [](SourceAbsentRequestContext& c) { c.userauthOrigin = *Url::parse("http://[::1]:8080/"); },
      [](SourceAbsentRequestContext& c) { c.userauthOrigin = *Url::parse("http://auth.example/"); },
      [](SourceAbsentRequestContext& c) { c.userauthOrigin = *Url::parse("https://u@auth.example/"); },
      [](SourceAbsentRequestContext& c) { c.actorOrigin = *Url::parse("https://actor.example/base/"); },
      [](SourceAbsentRequestContext& c) { c.expectedIssuerRealmId = "r"; },
      [](SourceAbsentRequestContext& c) { c.appPublicKey = "p256:x963"; },
      [](SourceAbsentRequestContext& c) { c.appPublicKey = "ed25519:abcdef"; },
      [](SourceAbsentRequestContext& c) { c.replacementActorTrustKeyRef = "ed25519"; },
      [](SourceAbsentRequestContext& c) { c.replacementActorTrustKeyRef = "ed25519:" + std::string(505, 'k'); },
      [](SourceAbsentRequestContext& c) { c.replacementActorRuntimeId = "_rt"; },
      [](SourceAbsentRequestContext& c) { c.signerIdentity = "s"; },
  };
  for (const auto edit : edits) {
    // A fresh context for each edit keeps one spoiled value from hiding the effect of the next.
    auto c = context();
    edit(c);
    const auto result = build_source_absent_recovery_target_request(gateway, c, "n-1", now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  }
  // This is the positive counterpart to the refused http origins above, and it also shows that the
  // port and the missing slash do no harm.
  auto localhost = context();
  localhost.userauthOrigin = *Url::parse("http://localhost:8080");
  EXPECT_TRUE(build_source_absent_recovery_target_request(gateway, localhost, "n-1", now));
}

TEST_F(RequestBuilderTest, AdmissionRequestWindowAndFields) {
  // expiresAt 1772366460: from now (…400.7) that is 59.3 s.
  const auto request = build_source_absent_admission_request(gateway, target(), "n-2", now, ManualClock(now));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->contract, "quillmarsh.userauth.source-absent-native-admission-request");
  // Unlike the recovery-target request with its 30 seconds, this one takes its expiry from the
  // target, so the admission cannot outlive the target it refers to.
  EXPECT_EQ(request->expiresAt, 1772366460);
  EXPECT_EQ(request->sourceLossBoundaryAt, 1772366390);
  EXPECT_EQ(request->issuedAt, 1772366400);
  // The domain and path differ from those of the recovery-target request, so a proof made for one
  // does not verify for the other.
  EXPECT_TRUE(proof_verifies(kAdmissionRequestProofDomain, kAdmissionRequestPath, request->requestDigest,
                             request->applicationProofSignature));
  EXPECT_EQ(request->requestDigest,
            "sha256:" + lower_hex_encode(crypto::sha256("quillmarsh.userauth.source-absent-native-admission-request-digest.v1\n" +
                                                        source_absent_admission_digest_text(*request))));
  const std::string text = source_absent_admission_digest_text(*request);
  EXPECT_TRUE(text.starts_with(R"({"audience":"quillmarsh-rt-userauth","contract":)"));
  // requestDigest would sort between replacementActorMemberId and requestPath, so finding those
  // two side by side proves that it is left out. The closing brace shows that nothing follows the
  // realm id.
  EXPECT_NE(text.find(R"("replacementActorMemberId":"member-0001","requestPath":"/api/device-native/source-absent-admission","sourceLossBoundaryAt":1772366390,"sourceUserauthRealmId":"realm-1"})"),
            std::string::npos);

  const UtcTime expires = target().expiresAt;
  // With expiry at 1772366460, the time left must be above zero and at most 60 seconds. So
  // 1772366400.0 is the earliest accepted moment, one nanosecond earlier is refused, and the
  // expiry itself is already too late. The limits are thus compared in nanoseconds, not in whole
  // seconds.
  const struct {
    UtcTime at;
    bool ok;
  } windows[] = {
      {expires - std::chrono::seconds(60), true},
      {expires - std::chrono::seconds(60) - std::chrono::nanoseconds(1), false},
      {expires - std::chrono::nanoseconds(1), true},
      {expires, false},
      {target().sourceLossBoundaryAt, false},  // 70 s before expiry
  };
  for (const auto& w : windows) {
    // The clock is set to the same instant as the now argument, so that the window decides and the
    // later clock check adds nothing.
    const auto result = build_source_absent_admission_request(gateway, target(), "n", w.at, ManualClock(w.at));
    EXPECT_EQ(result.has_value(), w.ok) << w.at.unix_seconds() << "." << w.at.nanos();
  }
  auto early = target();
  // The loss boundary must not lie in the future. One second after now is refused, though still
  // well before the expiry, and exactly now is accepted.
  early.sourceLossBoundaryAt = now + std::chrono::seconds(1);
  EXPECT_FALSE(build_source_absent_admission_request(gateway, early, "n", now, ManualClock(now)));
  early.sourceLossBoundaryAt = now;
  EXPECT_TRUE(build_source_absent_admission_request(gateway, early, "n", now, ManualClock(now)));
  // The clock read just before signing has passed the expiry.
  const auto late = build_source_absent_admission_request(gateway, target(), "n", now, ManualClock(expires));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  auto same = target();
  // The boundary then equals the expiry at 1772366460, which leaves no span between the two and
  // also lies 59.3 s after now.
  same.sourceLossBoundaryAt = same.expiresAt;
  EXPECT_FALSE(build_source_absent_admission_request(gateway, same, "n", now, ManualClock(now)));
}

TEST(PersistedTarget, ReadsBackAndRefusesAnEleventhKey) {
  const std::string text =
      R"({"userauthOrigin":"https://auth.example/","sourceUserauthRealmId":"realm-1","replacementActorMemberId":"m-1",)"
      R"("principalId":"prn_0001","credentialId":"cred-0001","deviceId":"device-1","platform":"windows",)"
      R"("signerIdentity":"signer-1","sourceLossBoundaryAt":1772366390,"expiresAt":1772366460})";
  const auto read = deserialize_persisted_source_absent_admission_target(text);
  ASSERT_TRUE(read);
  // This record is written back in its field order, not in byte order, and must match the input
  // byte for byte, without added spaces.
  EXPECT_EQ(json::write_text(kPersistedSourceAbsentAdmissionTarget, *read), text);
  // The closing brace is cut off and put back after the extra member, so the text stays valid JSON
  // and fails for the unknown key.
  const auto extra = deserialize_persisted_source_absent_admission_target(text.substr(0, text.size() - 1) + R"(,"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().message.starts_with("unknown field `x`, expected one of `userauthOrigin`, "));
  // The array form is read by position here too, and three values are counted against the ten
  // needed. The reported column 30 is that of the closing bracket, the last character of the text,
  // where the shortage becomes certain.
  const auto short_array = deserialize_persisted_source_absent_admission_target(R"(["https://a.example/","r","m"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().sentence(),
            "invalid length 3, expected struct PersistedSourceAbsentAdmissionTarget with 10 elements at line 1 column 30");
}

}  // namespace
}  // namespace quillmarsh::admission
