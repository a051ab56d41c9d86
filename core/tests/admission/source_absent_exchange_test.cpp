// The two source-absent exchanges through the real HTTP layer against a fake
// authentication service on loopback that checks the requests' digests,
// proofs and headers and signs its recovery targets with its issuer key.

#include "core/admission/source_absent_exchange.hpp"
#include "core/admission/source_absent_nonces.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "tests/support/admission_fake_userauth.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreErrorKind;
using test_support::AdmissionFakeUserauth;
using test_support::ScriptedAnswer;

// The path asked for a signed recovery target. The fake keeps one log for both paths, so tests
// filter or count requests by this text.
constexpr std::string_view kRecoveryPath = "/api/device-native/source-absent-recovery-target";
constexpr std::string_view kAdmissionPath = "/api/device-native/source-absent-admission";
// The instant is a quarter of a second past the whole second 1772366400, so whole-second times
// fall to one side of it. A time of 1772366400 is already 250 ms in the past, and 1772366460 is
// 59.75 s ahead.
const UtcTime kNow = UtcTime::from_unix_seconds(1772366400) + std::chrono::milliseconds(250);

// Joins a gateway client on an in-memory store to the fake service. An exchange takes two steps
// that share the store: recover() fetches and checks a signed target, store_source_absent_target()
// saves it, and admit() then works from the saved target and not from an argument. The stored
// credential id ties the steps together, since both are refused when it differs from the one in
// the context or target.
class SourceAbsentExchangeTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the gateway can already write to the store.
  // Without this credential id recover() is refused before any request goes out. EXPECT is used
  // because a fatal assertion returns from its function and does not work in a constructor.
  SourceAbsentExchangeTest() { EXPECT_TRUE(store_source_absent_credential_id(gateway, "cred-0001")); }

  // Builds a context that matches both the gateway's own identity and the records the fake writes.
  // It is returned by value, so a test can change one field and know that this field alone causes
  // the refusal.
  SourceAbsentRequestContext context() const {
    return SourceAbsentRequestContext{
        .userauthOrigin = *Url::parse(fake.base_url()),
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
        .actorOrigin = *Url::parse("https://actor.example"),
        .replacementActorRuntimeId = "actor-runtime-1",
        .replacementActorTrustKeyRef = fake.replacement_actor_trust_key_ref,
    };
  }

  // Passes the fake's real issuer key id and public key as the expected ones, so the signature
  // check can succeed. The nonce and kNow are fixed, which makes repeated calls ask for the same
  // thing and lets a recorded answer be replayed.
  Result<SourceAbsentAdmissionTarget, services::CoreError> recover(
      const SourceAbsentRequestContext& c, std::chrono::milliseconds timeout = kSourceAbsentExchangeTimeout) {
    const auto key = fake.issuer_public_key();
    return exchange_source_absent_recovery_target(gateway, c, fake.issuer_key_id, key, "native-source-absent-target-1",
                                                  kNow, timeout);
  }
  Result<SourceAbsentAdmissionTarget, services::CoreError> recover() { return recover(context()); }

  // A recovery target obtained and stored, ready for the admission.
  void obtain_and_store() {
    auto target = recover();
    // A fatal assertion ends only this helper. The calling test goes on, and its next admission
    // then fails for want of a stored target.
    ASSERT_TRUE(target) << target.error().sentence();
    // Storing checks the target against the clock, so the clock must still stand inside the
    // target's window.
    ASSERT_TRUE(store_source_absent_target(gateway, *target, clock));
  }

  // The target is read from the store, so obtain_and_store() has to come first. The nonce is the
  // text that source_absent_admission_nonce("device-1") gives.
  Result<json::Value, services::CoreError> admit(std::chrono::milliseconds timeout = kSourceAbsentExchangeTimeout) {
    return exchange_source_absent_admission(gateway, "native-source-absent-device-1", kNow, clock, timeout);
  }

  AdmissionFakeUserauth fake;
  // Declared before the gateway because members are initialised in order and the gateway is opened
  // on this store.
  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  gateway::GatewayClient gateway = *gateway::open_gateway_client(store, "com.tarnwick.desktop.quillmarsh", "inst-0001");
  // The stored target's expiry is judged by this clock, while the exchanges also take kNow as an
  // argument. Moving the clock alone is therefore enough to make a stored target expire.
  ManualClock clock{kNow};
};

// Walks the whole path once: fetch, check the fields, store, admit, then look at what the fake saw
// of both requests.
TEST_F(SourceAbsentExchangeTest, RecoveryTargetThenAdmission) {
  const auto target = recover();
  ASSERT_TRUE(target) << target.error().sentence();
  // The fake's base URL has no final slash, but the parsed URL's href has one.
  EXPECT_EQ(target->userauthOrigin.href(), fake.base_url() + "/");
  EXPECT_EQ(target->replacementActorMemberId, "member-0001");
  EXPECT_EQ(target->expiresAt.unix_seconds(), 1772366460);
  EXPECT_EQ(target->sourceLossBoundaryAt.unix_seconds(), 1772366390);
  EXPECT_EQ(target->platform, "windows");
  ASSERT_TRUE(store_source_absent_target(gateway, *target, clock));

  const auto answer = admit();
  ASSERT_TRUE(answer) << answer.error().sentence();
  const auto checks = fake.checks();
  // The size must be asserted before the entries are indexed below. Two entries also show that
  // neither exchange sent its request twice.
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks) EXPECT_TRUE(c.all_ok()) << c.path;
  EXPECT_EQ(checks[0].path, kRecoveryPath);
  EXPECT_EQ(checks[1].path, kAdmissionPath);
  // The answer has to carry the digest of the request it answers, so it is compared with the
  // digest the fake holds for the second request.
  EXPECT_EQ(answer->find("clientRequestDigest")->as_string(), checks[1].request_digest);
  EXPECT_EQ(answer->find("contract")->as_string(), "quillmarsh.actor.source-absent-native-admission-response");
}

// The admission's nonce is its request identifier: a retried admission sends
// the same one, and the service refuses a nonce with anything after the
// device id.
TEST_F(SourceAbsentExchangeTest, ARetriedAdmissionIsTheSameRequest) {
  // Holds the nonces as passed in, to compare with those read back from the request bodies.
  std::vector<std::string> sent;
  for (int run = 0; run < 2; ++run) {
    // Fetches a new target for both runs, so the nonce stays the same even when the target behind
    // it was obtained again.
    obtain_and_store();
    const auto nonce = source_absent_admission_nonce("device-1");
    const auto answer = exchange_source_absent_admission(gateway, nonce, kNow, clock);
    ASSERT_TRUE(answer) << answer.error().sentence();
    sent.push_back(nonce);
  }
  for (const auto& c : fake.checks()) EXPECT_TRUE(c.all_ok()) << c.path;
  std::vector<std::string> nonces;
  // The log also holds the recovery requests, whose nonces are of another form, so only the
  // admission path is kept.
  for (const auto& request : fake.http().requests()) {
    if (request.path != kAdmissionPath) continue;
    nonces.push_back(json::parse(request.body)->find("nonce")->as_string());
  }
  EXPECT_EQ(nonces, sent);
  EXPECT_EQ(nonces, (std::vector<std::string>{"native-source-absent-device-1", "native-source-absent-device-1"}));

  // The suffixed nonce is sent with a good stored target, which leaves the nonce as the only thing
  // the fake can object to.
  obtain_and_store();
  EXPECT_FALSE(exchange_source_absent_admission(gateway, "native-source-absent-device-1-00ff", kNow, clock));
  // Calling back() on an empty list is undefined, so this has to be a fatal assertion.
  ASSERT_FALSE(fake.checks().empty());
  EXPECT_FALSE(fake.checks().back().all_ok());
}

TEST_F(SourceAbsentExchangeTest, RecoveryTargetVariantsTheServiceMayWrite) {
  // Upper-case witness digest (the default), an origin without its final
  // slash, an actor origin with an upper-case host: all accepted.
  fake.replacement_userauth_origin = fake.base_url();
  fake.replacement_actor_origin = "https://ACTOR.example:443";
  const auto target = recover();
  ASSERT_TRUE(target) << target.error().sentence();
  EXPECT_EQ(target->userauthOrigin.href(), fake.base_url() + "/");
}

// Shows both edges of the accepted window. An expiry offset of 60 passes and 61 does not, while 1
// passes and 0 does not, because kNow is already 250 ms past the whole second. The loss boundary
// may lie at offset 0 but not at 1, which would put the loss in the future.
TEST_F(SourceAbsentExchangeTest, RecoveryTargetWindow) {
  const struct {
    std::int64_t loss;
    std::int64_t expires;
    bool ok;
  } cases[] = {
      {-10, 60, true}, {-10, 61, false}, {-10, 0, false}, {-10, 1, true}, {0, 60, true}, {1, 60, false},
  };
  for (const auto& c : cases) {
    fake.source_loss_offset = c.loss;
    fake.expires_offset = c.expires;
    const auto target = recover();
    EXPECT_EQ(target.has_value(), c.ok) << c.loss << " " << c.expires;
    if (!target) {
      // All refusals here share one kind, so a caller cannot tell an expired target from one that
      // lives too long.
      EXPECT_EQ(target.error().kind(), CoreErrorKind::RuntimeInvalidContract);
    }
  }
}

using RecordEdit = std::function<void(json::Value::Object&)>;

// Edits made before signing leave a record whose digest and signature are right, so the refusal
// must come from a check of the content. Edits made after signing leave believable content that no
// longer agrees with its digest, key or signature. Both groups are needed, because either kind of
// check could be lost while the other still refused its own rows.
TEST_F(SourceAbsentExchangeTest, RecoveryTargetRefusals) {
  const std::string mismatch = "runtime returned an invalid or mismatched public contract";
  const std::string bootstrap = "desktop Keystead alignment bootstrap is invalid or mismatched";
  // An empty sentence marks the rows where the record's shape is wrong. For those only the error
  // kind and the start of the sentence are compared, as the rest is the JSON reader's own wording.
  const struct {
    const char* name;
    RecordEdit before;
    RecordEdit after;
    std::string sentence;
  } cases[] = {
      {"member id not an opaque id", [](auto& r) { r["replacementActorMemberId"] = "m"; }, nullptr, bootstrap},
      {"contract version 2", [](auto& r) { r["contractVersion"] = "2"; }, nullptr, mismatch},
      {"contract version 01", [](auto& r) { r["contractVersion"] = "01"; }, nullptr, mismatch},
      {"other contract", [](auto& r) { r["contract"] = "quillmarsh.userauth.source-absent-recovery-target.v2"; },
       nullptr, mismatch},
      {"other principal", [](auto& r) { r["principalId"] = "prn_0002"; }, nullptr, mismatch},
      {"other installation", [](auto& r) { r["installation"].as_object()["deviceId"] = "device-2"; }, nullptr,
       mismatch},
      {"other actor runtime", [](auto& r) { r["replacementActorRuntimeId"] = "actor-runtime-2"; }, nullptr, mismatch},
      {"other userauth origin", [](auto& r) { r["replacementUserauthOrigin"] = "https://auth.example/"; }, nullptr,
       mismatch},
      {"witness not a digest", [](auto& r) { r["witnessDigest"] = "sha256:abc"; }, nullptr, mismatch},
      {"origin not a URL", [](auto& r) { r["replacementActorOrigin"] = "not a url"; }, nullptr, mismatch},
      {"expiry off the calendar", [](auto& r) { r["expiresAt"] = std::int64_t{INT64_MAX}; }, nullptr, mismatch},
      {"witness changed after signing", nullptr, [](auto& r) { r["witnessDigest"] = "sha256:" + std::string(64, 'b'); },
       mismatch},
      {"record digest in upper case", nullptr,
       [](auto& r) {
         auto& d = r["recordDigest"].as_string();
         // Index 7 is the first character after "sha256:", so only the hex digits change case. The
         // record digest must be in lower case, although the witness digest is accepted in upper
         // case.
         for (std::size_t i = 7; i < d.size(); ++i) d[i] = static_cast<char>(std::toupper(d[i]));
       },
       mismatch},
      {"issuer runtime changed after signing", nullptr, [](auto& r) { r["issuerRuntimeId"] = "auth-runtime-2"; },
       mismatch},
      {"issuer key unpadded", nullptr,
       [](auto& r) {
         // 32 bytes in base64 take 43 characters and one "=", so dropping the last character
         // removes just the padding. The key bytes are unchanged and the text is still refused.
         auto& k = r["issuerPublicKey"].as_string();
         k.pop_back();
       },
       mismatch},
      {"signature URL-safe", nullptr,
       [](auto& r) {
         auto& s = r["signature"].as_string();
         // "-" belongs to the URL-safe base64 alphabet and not to the standard one, so the text
         // does not decode as standard base64.
         s[0] = '-';
       },
       mismatch},
      {"signature of other bytes", nullptr,
       [](auto& r) { r["signature"] = base64_encode(std::string(64, '\x01')); }, mismatch},
      {"extra key", nullptr, [](auto& r) { r["comment"] = "x"; }, ""},
      {"version as a number", nullptr, [](auto& r) { r["contractVersion"] = 1; }, ""},
  };
  for (const auto& c : cases) {
    // Both hooks are set on each pass, with nullptr clearing the one a row does not use. Otherwise
    // the edit of an earlier row would stay active and could cause the refusal.
    fake.before_signing = c.before;
    fake.after_signing = c.after;
    const auto target = recover();
    ASSERT_FALSE(target) << c.name;
    if (!c.sentence.empty()) {
      EXPECT_EQ(target.error().sentence(), c.sentence) << c.name;
    } else {
      // A record that does not fit the expected fields fails while it is read, with another kind
      // than a record that reads well but does not match.
      EXPECT_EQ(target.error().kind(), CoreErrorKind::ActorHubInvalidContract) << c.name;
      EXPECT_TRUE(target.error().sentence().starts_with("actor-hub returned an invalid public contract: ")) << c.name;
    }
  }
  fake.before_signing = nullptr;
  fake.after_signing = nullptr;
  // Pins the beginning of the unknown-field wording, including the name of the offending key and
  // the first of the expected ones.
  fake.after_signing = [](auto& r) { r["comment"] = "x"; };
  EXPECT_TRUE(recover().error().sentence().starts_with(
      "actor-hub returned an invalid public contract: unknown field `comment`, expected one of `contract`, "));
}

// The issuer is decided by what the caller expects and not by what the record says of itself. The
// fake's records are signed correctly throughout, yet a different expected key id, key or realm
// refuses them.
TEST_F(SourceAbsentExchangeTest, RecoveryTargetExpectedIssuer) {
  const auto key = fake.issuer_public_key();
  auto other_key = key;
  // Flipping one bit gives a key of the right length that differs from the issuer's own.
  other_key[0] ^= 1;
  const struct {
    const char* name;
    std::string key_id;
    std::array<std::uint8_t, 32> public_key;
  } cases[] = {{"other key id", "issuer-key-2", key}, {"other public key", "issuer-key-1", other_key}};
  for (const auto& c : cases) {
    const auto target = exchange_source_absent_recovery_target(gateway, context(), c.key_id, c.public_key, "n", kNow);
    ASSERT_FALSE(target) << c.name;
    EXPECT_EQ(target.error().kind(), CoreErrorKind::RuntimeInvalidContract) << c.name;
  }
  // Here the service changes instead of the caller: the context still expects auth-realm-1.
  fake.issuer_realm_id = "auth-realm-2";
  EXPECT_EQ(recover().error().kind(), CoreErrorKind::RuntimeInvalidContract);
}

// The identity and origin checks come before the network. A context for another credential, key or
// instance gets the stored-session sentence, and a bad origin gets the bootstrap kind.
TEST_F(SourceAbsentExchangeTest, NothingIsSentForAnotherInstallation) {
  const std::string stored = "the stored desktop actor session is invalid, expired, or belongs to another installation";
  auto other_credential = context();
  other_credential.credentialId = "cred-0002";
  auto other_key = context();
  other_key.appPublicKey = "p256:x963:" + std::string(88, 'A');
  auto other_instance = context();
  other_instance.appInstanceId = "inst-0002";
  for (const auto& c : {other_credential, other_key, other_instance}) {
    const auto target = recover(c);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().sentence(), stored);
  }
  auto bad_context = context();
  // Plain http is accepted for loopback, as the fake's own address shows, but not for another
  // host.
  bad_context.userauthOrigin = *Url::parse("http://auth.example/");
  EXPECT_EQ(recover(bad_context).error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  // Covers the four refused calls above. A check moved to after the send would still give the
  // right errors, but this count would no longer be zero.
  EXPECT_EQ(fake.http().request_count(std::string(kRecoveryPath)), 0u);

  // A client on an empty store has a key but no credential id. The context takes over that new
  // key, so the missing id is what causes the refusal and not a key mismatch.
  custody::CredentialStore empty = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  auto fresh = *gateway::open_gateway_client(empty, "com.tarnwick.desktop.quillmarsh", "inst-0001");
  auto c = context();
  c.appPublicKey = fresh.public_key_text();
  const auto key = fake.issuer_public_key();
  const auto none = exchange_source_absent_recovery_target(fresh, c, "issuer-key-1", key, "n", kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sentence(), stored);
}

TEST_F(SourceAbsentExchangeTest, RecoveryTargetHttpAnswers) {
  // The first call makes the fake write a valid record, which is then replayed under other
  // statuses and lengths. It stays valid because kNow does not move.
  ASSERT_TRUE(recover());
  const std::string record = fake.last_record();
  const std::string path(kRecoveryPath);
  // Spaces after a JSON value are allowed, so padding changes the length and not the meaning. The
  // size must be at least the record's own, as the unsigned subtraction would wrap round.
  const auto padded = [&](std::size_t size) { return record + std::string(size - record.size(), ' '); };
  // The bound is 65,536 bytes and is applied before the status: an oversized 500 gives the
  // mismatch sentence and not a rejection. Within the bound, 200 and 201 are read as records,
  // while 300, 404 and 503 are rejections.
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string sentence;  // empty: accepted
  } cases[] = {
      {"exactly the bound", ScriptedAnswer::json(200, padded(65'536)), ""},
      {"status 201", ScriptedAnswer::json(201, record), ""},
      {"one byte over", ScriptedAnswer::json(200, padded(65'537)),
       "runtime returned an invalid or mismatched public contract"},
      {"over, as an error", ScriptedAnswer::json(500, std::string(65'537, ' ')),
       "runtime returned an invalid or mismatched public contract"},
      {"announced over", [] {
         auto a = ScriptedAnswer::json(200, "{}");
         // The body is only two bytes long, so the refusal rests on the announced length.
         a.announced_length = 70'000;
         return a;
       }(), "runtime returned an invalid or mismatched public contract"},
      {"chunked over", [&] {
         auto a = ScriptedAnswer::json(200, padded(65'537));
         // A chunked answer announces no length, so the bound has to hold on the bytes as they
         // arrive.
         a.chunked = true;
         return a;
       }(), "runtime returned an invalid or mismatched public contract"},
      {"status 300", ScriptedAnswer::json(300, "  moved \n"),
       "actor-hub rejected the request (300 Multiple Choices): "},
      {"status 404", ScriptedAnswer::json(404, R"( {"error":"no_such_target"} )"),
       "actor-hub rejected the request (404 Not Found): no_such_target"},
      {"status 503 blank", ScriptedAnswer::json(503, " \n\t "),
       "actor-hub rejected the request (503 Service Unavailable): "},
      {"empty 200", ScriptedAnswer::json(200, ""), "runtime returned an invalid or mismatched public contract"},
      {"not JSON", ScriptedAnswer::json(200, "<html>"),
       "actor-hub returned an invalid public contract: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    fake.http().answer("POST", path, c.answer);
    const auto target = recover();
    if (c.sentence.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(target) << c.name << ": " << target.error().sentence();
    } else {
      ASSERT_FALSE(target) << c.name;
      EXPECT_EQ(target.error().sentence(), c.sentence) << c.name;
    }
  }
}

// A refusal's own words never reach the sentence: only its status and a
// short code of safe characters, when the answer names one.
TEST_F(SourceAbsentExchangeTest, RejectionTextNeverReachesTheSentence) {
  // The code may come from "error" or "code" and may hold characters such as "_" and ".". One with
  // a space, one of 65 characters and one that is a number are dropped, which leaves the sentence
  // ending after the status.
  struct {
    std::string body;
    std::string sentence;
  } rows[] = {
      {R"({"error":"target_expired","message":"Call +1 555 0100 to restore access"})",
       "actor-hub rejected the request (400 Bad Request): target_expired"},
      {R"({"code":"recovery.denied"})", "actor-hub rejected the request (400 Bad Request): recovery.denied"},
      {R"({"error":"call support"})", "actor-hub rejected the request (400 Bad Request): "},
      {R"({"error":")" + std::string(65, 'e') + R"("})", "actor-hub rejected the request (400 Bad Request): "},
      {R"({"error":7})", "actor-hub rejected the request (400 Bad Request): "},
  };
  for (const auto& row : rows) {
    fake.http().answer("POST", std::string(kRecoveryPath), ScriptedAnswer::json(400, row.body));
    const auto refused = recover();
    ASSERT_FALSE(refused) << row.body;
    EXPECT_EQ(refused.error().sentence(), row.sentence) << row.body;
  }
  // This body is not JSON and holds a terminal escape, a byte that is invalid in UTF-8 and 2,000
  // further characters. None of it is copied, so the sentence stays short enough to log or show.
  fake.http().answer("POST", std::string(kRecoveryPath),
                     ScriptedAnswer::json(400, " bad\x1b[31m \xff request " + std::string(2'000, 'x')));
  const auto target = recover();
  ASSERT_FALSE(target);
  const std::string sentence = target.error().sentence();
  EXPECT_EQ(sentence, "actor-hub rejected the request (400 Bad Request): ") << sentence;
  EXPECT_EQ(sentence.find('\x1b'), std::string::npos);
  EXPECT_EQ(sentence.find('\xff'), std::string::npos);
  EXPECT_LT(sentence.size(), 700u);
}

TEST_F(SourceAbsentExchangeTest, TransportFailuresAndTimeouts) {
  // Nothing listens on the chosen port, so the connection itself fails and there is no status to
  // report.
  auto unreachable = context();
  unreachable.userauthOrigin =
      *Url::parse("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/");
  const auto refused = recover(unreachable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  EXPECT_TRUE(refused.error().sentence().starts_with("actor-hub request failed: ")) << refused.error().sentence();

  // A service that never answers in time: the exchange gives up at its
  // time-out (shortened here; 20 s by default) instead of holding the lock.
  EXPECT_EQ(kSourceAbsentExchangeTimeout, std::chrono::seconds(20));
  auto slow = ScriptedAnswer::json(200, "{}");
  // The 5 s delay is far longer than the 300 ms limit, so a slow machine does not change the
  // outcome.
  slow.delay_before_head = std::chrono::seconds(5);
  fake.http().answer("POST", std::string(kRecoveryPath), slow);
  const auto timed_out = recover(context(), std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  // http_failure() has to hold something before the next line follows it.
  ASSERT_TRUE(timed_out.error().http_failure());
  EXPECT_TRUE(timed_out.error().http_failure()->is_timeout());

  // The head comes at once and the body trickles in. Its 32,768 bytes are under the 65,536 bound,
  // so size is not the cause of the failure. The 200 ms pause is shorter than the 300 ms limit, so
  // a limit on single reads would not end this; the limit has to cover the whole exchange.
  auto slow_body = ScriptedAnswer::json(200, std::string(4096 * 8, ' '));
  slow_body.chunked = true;
  slow_body.delay_per_chunk = std::chrono::milliseconds(200);
  fake.http().answer("POST", std::string(kRecoveryPath), slow_body);
  const auto body_timed_out = recover(context(), std::chrono::milliseconds(300));
  ASSERT_FALSE(body_timed_out);
  EXPECT_EQ(body_timed_out.error().kind(), CoreErrorKind::ActorHubRequestFailed);
}

// The answer must have exactly four keys, with the version as text, the bundle as an object and
// the digest of this very request. An empty bundle passes, but a missing, null or array one does
// not. One stored target serves all the rows, so an admission does not use it up.
TEST_F(SourceAbsentExchangeTest, AdmissionAnswerChecks) {
  obtain_and_store();
  const std::string mismatch = "runtime returned an invalid or mismatched public contract";
  const struct {
    const char* name;
    RecordEdit edit;
    std::string sentence;  // empty: accepted
  } cases[] = {
      {"empty bundle", [](auto& a) { a["validationBundle"] = json::Value::Object{}; }, ""},
      {"fifth key", [](auto& a) { a["extra"] = true; }, mismatch},
      {"version as a number", [](auto& a) { a["contractVersion"] = 1; }, mismatch},
      {"bundle an array", [](auto& a) { a["validationBundle"] = json::Value::Array{}; }, mismatch},
      {"bundle null", [](auto& a) { a["validationBundle"] = nullptr; }, mismatch},
      {"bundle missing", [](auto& a) { a.erase("validationBundle"); }, mismatch},
      {"other contract", [](auto& a) { a["contract"] = "quillmarsh.actor.other"; }, mismatch},
      {"digest off by one character",
       [](auto& a) {
         auto& d = a["clientRequestDigest"].as_string();
         // Picks a digit that differs from the present one: "0" becomes "1", and anything else
         // becomes "0".
         d.back() = d.back() == '0' ? '1' : '0';
       },
       mismatch},
      {"secret inside the bundle",
       [](auto& a) { a["validationBundle"] = json::Value::Object{{"inner", json::Value::Object{{"privateKey", "k"}}}}; },
       "secret-bearing data is forbidden at the desktop broker boundary"},
  };
  // The secret row has its own sentence although its outer shape is right, so the search for
  // secret names goes below the top level of the bundle.
  for (const auto& c : cases) {
    fake.edit_admission_answer = c.edit;
    const auto answer = admit();
    if (c.sentence.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().sentence();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().sentence(), c.sentence) << c.name;
    }
  }
  // Confirms that the requests were correct, so the refusals above come from the edited answers.
  for (const auto& c : fake.checks()) EXPECT_TRUE(c.all_ok()) << c.path;
}

TEST_F(SourceAbsentExchangeTest, AdmissionHttpAnswers) {
  obtain_and_store();
  const std::string path(kAdmissionPath);
  // The admission bound is 2 MiB, or 2,097,152 bytes, and the oversized rows exceed it by one. It
  // too is applied before the status, as the 502 row shows.
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string sentence;
  } cases[] = {
      {"not JSON", ScriptedAnswer::json(200, "{\"a\":"),
       "actor-hub returned an invalid public contract: EOF while parsing a value at line 1 column 5"},
      {"over 2 MiB", ScriptedAnswer::json(200, std::string(2'097'153, ' ')),
       "runtime returned an invalid or mismatched public contract"},
      {"over 2 MiB, as an error", ScriptedAnswer::json(502, std::string(2'097'153, ' ')),
       "runtime returned an invalid or mismatched public contract"},
      {"refused", ScriptedAnswer::json(409, R"({"error":"already_admitted","detail":"see evil.example"})"),
       "actor-hub rejected the request (409 Conflict): already_admitted"},
  };
  for (const auto& c : cases) {
    fake.http().answer("POST", path, c.answer);
    const auto answer = admit();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().sentence(), c.sentence) << c.name;
  }
  auto slow = ScriptedAnswer::json(200, "{}");
  slow.delay_before_head = std::chrono::seconds(5);
  fake.http().answer("POST", path, slow);
  // The time-out also covers the admission, and it is reported as an HTTP failure in the same way
  // as for the recovery target.
  const auto timed_out = admit(std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out);
  ASSERT_TRUE(timed_out.error().http_failure());
  EXPECT_TRUE(timed_out.error().http_failure()->is_timeout());
}

TEST_F(SourceAbsentExchangeTest, AdmissionNeedsAUsableStoredTarget) {
  const std::string stored = "the stored desktop actor session is invalid, expired, or belongs to another installation";
  EXPECT_EQ(admit().error().sentence(), stored);  // nothing stored yet

  obtain_and_store();
  // The target expires 60 s after it was issued; the clock has moved past it.
  clock.set(UtcTime::from_unix_seconds(1772366460));
  // The clock stands exactly at the expiry, and that already counts as expired.
  EXPECT_EQ(admit().error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched");
  // Puts the clock back so that the next refusal can only come from the changed credential id.
  clock.set(kNow);

  // A credential id changed since the target was stored.
  ASSERT_TRUE(store_source_absent_credential_id(gateway, "cred-0002"));
  EXPECT_EQ(admit().error().sentence(), stored);
  // All three refusals were decided from the store and the clock, before anything was sent.
  EXPECT_EQ(fake.http().request_count(std::string(kAdmissionPath)), 0u);
}

}  // namespace
}  // namespace quillmarsh::admission
