// The actor calls of the native host against the fake actor service, which
// requires the request-bound proof of each request, and against scripted
// answers for the ways a broken or hostile service can answer.

#include "core/keystead/actor_calls.hpp"

#include <gtest/gtest.h>

#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/host_signing.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/test_actor_identity.hpp"

namespace quillmarsh::keystead {
namespace {

using json::Value;
using services::CoreErrorKind;
using test_support::ScriptedAnswer;

// Drives each actor call through a client connected to an in-process fake, then checks either the
// value read, the kind of error or the request that was sent. The fake, the client and the sample
// host record all take their identity from this one reference, so a plain record matches the
// caller and a refusal comes from what the test changed. Some tests set the fake's own state,
// while others script a raw answer for one method and path just before the read that meets it.
// Several also look at the log of requests, to show that bad input is stopped before anything is
// sent.
const services::ActorRequestIdentity& kIdentity = test_support::kTestActorIdentity;

// The key is generated once per process, so each call gives the same text. Records built by
// separate calls to host() could not compare equal with a fresh key each time.
std::string host_key_text() {
  static const auto key = crypto::P256PrivateKey::generate();
  return crypto::p256_public_key_text(key.public_key());
}

// Only a "ready" host gets a key ref, derived from its own public key. With any other state, such
// as "binding_required", the ref stays empty.
NativeHostState host(std::string state = "ready") {
  NativeHostState h{std::string(kNativeHostStateContract), kIdentity.principalId, kIdentity.actorRegistrationId,
                    kIdentity.appInstanceId, "dev-0001", host_key_text(), std::nullopt, state};
  if (state == "ready") h.keyRef = desktop_key_ref(h.publicKey);
  return h;
}

// The client is made from the fake, so actor_ has to be declared before client_. Each test gets a
// new fixture, which is why a test may expect the request log to start empty.
class ActorCalls : public ::testing::Test {
 protected:
  test_support::FakeKeysteadActor actor_{kIdentity};
  services::ActorClient client_ = actor_.client();

  // Puts a fixed answer in place of what the fake would say for this method and path.
  void script(const std::string& method, std::string_view path, ScriptedAnswer answer) {
    actor_.http().answer(method, std::string(path), std::move(answer));
  }
};

TEST_F(ActorCalls, HostStateRules) {
  actor_.set_host_state(host());
  auto ready = read_native_host_state(client_);
  ASSERT_TRUE(ready) << ready.error().sentence();
  EXPECT_EQ(*ready, host());

  // Changes a copy of a valid ready record, so each row below differs from an accepted one in a
  // single member.
  const auto with = [](auto change) {
    auto h = host();
    change(h);
    return h;
  };
  // A ready host must have a key ref, and "pk" will not do as one. The state and the principal are
  // compared with their letter case, a public key needs more than its prefix, and one extra
  // character spoils the contract name.
  const NativeHostState refused[] = {
      with([](NativeHostState& h) { h.keyRef.reset(); }),
      with([](NativeHostState& h) { h.keyRef = "pk"; }),
      with([](NativeHostState& h) { h.state = "revoked"; }),  // with a keyRef
      with([](NativeHostState& h) { h.state = "Ready"; }),
      with([](NativeHostState& h) { h.principalId = "PRN_alice"; }),
      with([](NativeHostState& h) { h.publicKey = "p256:x963:"; }),
      with([](NativeHostState& h) { h.contract += "x"; }),
  };
  for (const auto& state : refused) {
    actor_.set_host_state(state);
    auto read = read_native_host_state(client_);
    ASSERT_FALSE(read) << state.state;
    EXPECT_EQ(read.error().kind(), CoreErrorKind::SigningIntentInvalid);
  }
  // The missing key ref that was refused for a ready host is right here, since the key is not
  // bound yet.
  actor_.set_host_state(host("binding_required"));
  EXPECT_TRUE(read_native_host_state(client_));
}

TEST_F(ActorCalls, HostStateAnswersOfABrokenService) {
  const auto body = json::write_compact(json::to_value(kNativeHostState, host()));
  // The body is a perfectly valid host state, so this shows that the status decides before the
  // body is considered.
  script("GET", kHostStatePath, ScriptedAnswer::json(404, body));
  auto rejected = read_native_host_state(client_);
  EXPECT_EQ(rejected.error().sentence(),
            "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native approval read");

  // Trailing spaces keep the JSON valid while bringing it to exactly 16,385 bytes, so size alone
  // is the reason for the refusal.
  script("GET", kHostStatePath, ScriptedAnswer::json(200, body + std::string(16'385 - body.size(), ' ')));
  EXPECT_EQ(read_native_host_state(client_).error().kind(), CoreErrorKind::RuntimeInvalidContract);
  // A chunked answer declares no length up front, so the limit has to hold while the body is being
  // read.
  auto chunked = ScriptedAnswer::json(200, body + std::string(16'385 - body.size(), ' '));
  chunked.chunked = true;
  script("GET", kHostStatePath, chunked);
  EXPECT_EQ(read_native_host_state(client_).error().kind(), CoreErrorKind::RuntimeInvalidContract);

  // The forbidden key sits one level down, and it is reported as secret-bearing even though the
  // object also lacks the members of a host state.
  script("GET", kHostStatePath, ScriptedAnswer::json(200, R"({"nested":{"private_key":"x"}})"));
  EXPECT_EQ(read_native_host_state(client_).error().kind(), CoreErrorKind::SecretBearingData);
}

TEST_F(ActorCalls, OnlyNotFoundMeansNoHost) {
  auto none = read_optional_native_host_state(client_);  // the fake holds no host: 404
  ASSERT_TRUE(none) << none.error().sentence();
  // Two layers are checked: the read itself succeeded, and the optional inside it is empty.
  EXPECT_FALSE(*none);
  script("GET", kHostStatePath, ScriptedAnswer::json(403, R"({"error":"forbidden"})"));
  auto forbidden = read_optional_native_host_state(client_);
  ASSERT_FALSE(forbidden);
  // A refusal keeps its status and stays an error. Treating it as "no host" would hide a host that
  // does exist.
  EXPECT_EQ(forbidden.error().status(), 403);
}

TEST_F(ActorCalls, HostKeyDescriptor) {
  const auto h = host("binding_required");
  const auto ref = desktop_key_ref(h.publicKey);
  // The ref is passed separately because a host in "binding_required" does not hold one yet.
  const auto text = native_host_key_descriptor(h, ref);
  EXPECT_TRUE(text.starts_with(R"({"actorRegistrationRef":"reg_0001",)"));
  EXPECT_TRUE(text.ends_with(R"("keyRef":")" + ref + R"(","publicKey":")" + h.publicKey + "\"}"));

  signing::KeysteadSigningIntent intent{};
  intent.operationKind = "public_key_binding";
  intent.requestedKeyRef = ref;
  // The intent commits to the SHA-256 of the exact descriptor text in lower-case hex, so a change
  // in member order or spacing would break the match.
  intent.payloadHash = {"sha256", lower_hex_encode(crypto::sha256(text))};
  EXPECT_TRUE(build_native_host_key_descriptor(h, intent, ref));
  auto upper = intent;
  // The same digest in upper case is refused, so the hash is compared as text. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper.payloadHash.value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(build_native_host_key_descriptor(h, upper, ref));
  auto other = intent;
  // The hash still matches here; only the key the intent asks for differs from the one offered.
  other.requestedKeyRef = desktop_key_ref("p256:x963:other");
  EXPECT_FALSE(build_native_host_key_descriptor(h, other, ref));
}

TEST_F(ActorCalls, BindingJournalText) {
  NativeBindingJournal journal{std::string(kNativeBindingJournalContract), host("binding_required"), {}, {}};
  const auto text = json::write_text(kNativeBindingJournal, journal);
  // An absent key ref is written as an explicit null rather than left out.
  EXPECT_NE(text.find(R"("keyRef":null)"), std::string::npos);
  // Padding with spaces reaches the limit exactly, and that length is still accepted.
  auto exact = text + std::string(kNativeBindingJournalMaxBytes - text.size(), ' ');
  auto read = parse_native_binding_journal(exact);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, journal);
  // One more space goes over the limit. The next line stays well under it and fails because text
  // other than whitespace follows the object.
  EXPECT_EQ(parse_native_binding_journal(exact + " ").error().kind(), CoreErrorKind::SigningIntentInvalid);
  EXPECT_EQ(parse_native_binding_journal(text + "x").error().kind(), CoreErrorKind::SigningIntentInvalid);
}

TEST_F(ActorCalls, SigningIntentRead) {
  // One id is too short and the other holds a slash, which would change the request path. The
  // empty log afterwards shows that both were refused locally.
  for (const auto* id : {"ab", "ksi/0001"}) {
    EXPECT_EQ(fetch_keystead_signing_intent(client_, id).error().kind(), CoreErrorKind::SigningIntentInvalid);
  }
  EXPECT_TRUE(actor_.http().requests().empty());
  auto missing = fetch_keystead_signing_intent(client_, "ksi_absent0001");
  EXPECT_EQ(missing.error().sentence(),
            "actor-hub rejected the request (404 Not Found): Actor rejected the bounded native approval read");
  script("GET", std::string(kSigningIntentsPath) + "/ksi_large0001", ScriptedAnswer::json(200, std::string(65'537, ' ')));
  EXPECT_EQ(fetch_keystead_signing_intent(client_, "ksi_large0001").error().kind(),
            CoreErrorKind::RuntimeInvalidContract);
}

TEST_F(ActorCalls, SubmittingResults) {
  KeysteadSigningResult result{std::string(kSigningResultContract), "rejected", "ksi_0001", "", "", "", "", ""};
  // A rejected outcome cannot be submitted as a signing result, and the call fails before it
  // reaches the service.
  EXPECT_EQ(submit_keystead_signing_result(client_, result).error().kind(), CoreErrorKind::SigningIntentInvalid);
  EXPECT_TRUE(actor_.http().requests().empty());

  const std::string path = std::string(kSigningIntentsPath) + "/ksi_0001/consume";
  // Changing only the outcome lets the result through, although its key, signature and time are
  // still empty; judging those is left to the service.
  result.outcome = "approved";
  script("POST", path,
         ScriptedAnswer::json(200, R"({"intentId":"ksi_0001","state":"consumed","signedResultRef":"r",)"
                                   R"("consumedAt":"2026-03-01T10:00:00Z"})"));
  auto consumed = submit_keystead_signing_result(client_, result);
  ASSERT_TRUE(consumed) << consumed.error().sentence();
  // The answer above has no trusted device id, and the absence reads as empty text instead of an
  // error.
  EXPECT_EQ(consumed->trustedDeviceId, "");
  // The body is the result's eight members in the order of their names.
  const auto sent = actor_.http().requests().back().body;
  EXPECT_TRUE(sent.starts_with(R"({"contract":)")) << sent;
  EXPECT_NE(sent.find(R"("decidedAt":"","intentHash":)"), std::string::npos) << sent;

  // This answer differs from the accepted one in its time text and an added signature member. It
  // is refused as a contract error despite status 200.
  script("POST", path,
         ScriptedAnswer::json(200, R"({"intentId":"ksi_0001","state":"consumed","signedResultRef":"r",)"
                                   R"("consumedAt":"t","signature":"x"})"));
  EXPECT_EQ(submit_keystead_signing_result(client_, result).error().kind(), CoreErrorKind::ActorContractInvalid);
}

TEST_F(ActorCalls, ActiveTrustedSigner) {
  // The revocation time can take three forms: nullopt leaves the key out, Value() writes null, and
  // Value("") writes empty text.
  const auto device = [](std::string trust, std::optional<Value> revoked) {
    Value::Object d{{"deviceId", "dev-0001"},      {"signerPublicKey", host_key_text()},
                    {"appInstanceId", "inst-0001"}, {"role", "active_signer"},
                    {"trustState", std::move(trust)}, {"approvalScope", "actor_intent_signing"}};
    if (revoked) d["revokedAt"] = *revoked;
    return Value(std::move(d));
  };
  // Only an empty revocation text counts as not revoked; null, a missing key and a real time all
  // deny trust. Entries that are not objects or are still pending are passed over, so a trusted
  // entry after them counts.
  const struct {
    Value devices;
    bool trusted;
  } cases[] = {
      {Value(Value::Array{device("trusted", Value(""))}), true},
      {Value(Value::Array{device("Trusted", Value(""))}), false},
      {Value(Value::Array{device("trusted", Value())}), false},
      {Value(Value::Array{device("trusted", std::nullopt)}), false},
      {Value(Value::Array{device("trusted", Value("2026-01-01T00:00:00Z"))}), false},
      {Value(Value::Array{Value(1), device("pending", Value("")), device("trusted", Value(""))}), true},
      {Value(Value::Array{}), false},
  };
  for (const auto& c : cases) {
    actor_.set_trusted_devices(c.devices);
    auto answer = is_active_trusted_signer(client_, "dev-0001", host_key_text());
    // An untrusted device is a successful answer of false, not a failed call.
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.trusted) << json::write_compact(c.devices);
  }
}

TEST_F(ActorCalls, EnrollmentsRegistryAndAppInstances) {
  // One year after 29 February 2024 there is no such day, so the expiry must fall back to 28
  // February 2025.
  const auto leap = *parse_rfc3339("2024-02-29T00:00:00Z");
  ASSERT_TRUE(enroll_device_account(client_, "dev-0001", "p256:x963:", leap));
  ASSERT_TRUE(enroll_device_account(client_, "dev-0001", host_key_text(), leap));
  const auto requests = actor_.http().requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = *json::parse(requests[0].body);
  auto second = *json::parse(requests[1].body);
  // The two enrollments differ only in their public key, yet share an id, so the key plays no part
  // in it.
  EXPECT_EQ(first.find("enrollmentId")->as_string(), second.find("enrollmentId")->as_string());
  EXPECT_EQ(first.find("expiresAt")->as_string(), "2025-02-28T00:00:00Z");
  // Past their first five characters the account id and the enrollment id are the same text.
  EXPECT_EQ(first.find("deviceAccountId")->as_string().substr(5), first.find("enrollmentId")->as_string().substr(5));
  // The bare prefix "p256:x963:" was accepted above, but a text that stops short of the full
  // prefix is not.
  EXPECT_EQ(enroll_device_account(client_, "dev-0001", "p256:x96", leap).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);

  auto absent = fetch_registry_record(client_);
  // Unlike the optional host read, a missing registry record is an error that carries its 404.
  EXPECT_EQ(absent.error().kind(), CoreErrorKind::ActorRejected);
  EXPECT_EQ(absent.error().status(), 404);

  ASSERT_TRUE(list_app_instances(client_, "dev-0001", "keystead_host"));
  // The app instance id is not an argument of the call, so the client has to supply it.
  EXPECT_EQ(actor_.http().requests().back().body,
            R"({"appInstanceId":"inst-0001","deviceId":"dev-0001","role":"keystead_host"})");
}

TEST_F(ActorCalls, ProtectedCredentialWitness) {
  // Builds an answer with the four fixed members and then merges in the numbers, so a case can
  // change one part and keep the rest valid.
  const auto status = [](std::string s, Value::Object numbers, bool configured = true, std::string version = "1") {
    Value::Object o{{"contractFamily", "actor-protected-native-credential-witness-status"},
                    {"contractVersion", std::move(version)},
                    {"status", std::move(s)},
                    {"authorityConfigured", configured}};
    for (auto& [k, v] : numbers) o[k] = v;
    return Value(std::move(o));
  };
  const auto numbers = [](std::uint64_t security, std::uint64_t tombstone, std::uint64_t revision = 3) {
    return Value::Object{{"credentialRevision", revision}, {"accountSpaceRevision", std::uint64_t{7}},
                         {"securityFloor", security},      {"tombstoneFloor", tombstone},
                         {"witnessedAt", std::uint64_t{1}}, {"accountSpaceCurrent", true}};
  };
  // With security floor 0, an active answer passes at tombstone 0 and fails at 1; with floor 6, a
  // revoked one passes at 6 and fails at 5. A credential revision of 0 is refused, and an answer
  // of not_enrolled may not carry even one of the numbers.
  const struct {
    Value answer;
    bool accepted;
  } cases[] = {
      {status("active", numbers(0, 0)), true},
      {status("active", numbers(0, 1)), false},
      {status("active", numbers(0, 0, 0)), false},
      {status("revoked", numbers(6, 5)), false},
      {status("revoked", numbers(6, 6)), true},
      {status("not_enrolled", {}), true},
      {status("not_enrolled", {{"witnessedAt", std::uint64_t{1}}}), false},
      {status("not_enrolled", {}, false), false},
      {status("Active", numbers(0, 0)), false},
      {status("active", numbers(0, 0), true, "2"), false},
  };
  for (const auto& c : cases) {
    actor_.set_witness_answer(c.answer);
    auto witnessed = request_protected_native_credential_witness(client_, "status");
    EXPECT_EQ(witnessed.has_value(), c.accepted) << json::write_compact(c.answer);
    // The error may be read only when the call failed, hence the guard.
    if (!witnessed) {
      EXPECT_EQ(witnessed.error().kind(), CoreErrorKind::RuntimeInvalidContract);
    }
  }
  EXPECT_EQ(actor_.http().requests().back().body, R"({"action":"status"})");
}

}  // namespace
}  // namespace quillmarsh::keystead
