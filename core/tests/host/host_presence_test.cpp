// First native host user presence: the texts the presence key signs
// (hand-written golden vectors), the assertion check as a table, the whole
// road through a fake account service on a real pipe whose presence key
// asks a scripted person (approve, decline, cancel, time out) and a fake
// authentication service that verifies the gateway proof request, and the
// host presence evidence of a session bootstrap.

#include "core/host/host_presence.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/time/rfc3339.hpp"
#include "core/tests/host/host_pipe_fixture.hpp"
#include "core/tests/host/host_test_data.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::host {
namespace {

using namespace std::chrono_literals;
using services::CoreErrorKind;
using namespace testdata;
using platform::PresenceOutcome;

// Checks the presence texts against written-out vectors, then checks assertions that the fakes'
// own writers build, so the two sides do not share text code. The digests form a chain: the host
// key digest goes into the evidence text, the evidence digest into the request body, and the body
// digest into the signed payload, so they must be made in that order. The road tests send one
// request through the local checks, the account service, the assertion check and the gateway
// proof, and look at who was contacted to see where a refusal stopped it.
const std::string kPresenceActivationInvalid =
    "first native Keystead host activation is invalid, expired, mismatched, or lacks protected user presence";
// The prefix is followed by 64 lower-case hex digits; the fault table tries 63 digits and
// capitals.
const std::string kNonce = "presence_nonce_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

template <class R>
std::string presence_sentence_of(const R& result) {
  return result ? std::string("ok") : result.error().sentence();
}

// The key texts are placeholders and the signature is empty, which is enough for the text
// builders. signed_assertion starts from this value and replaces the keys, times, digests and
// signature with working ones.
FirstNativeKeysteadHostUserPresenceAssertion golden_assertion() {
  FirstNativeKeysteadHostUserPresenceAssertion a;
  a.contract = "quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1";
  a.activationIntent = "activate_exact_principal_first_native_host";
  a.actorRealm = kRealm;
  a.actorRegistrationId = "reg_0001";
  a.appInstanceId = kInstance;
  a.applicationId = kDesktopApp;
  a.expiresAt = "2026-03-01T10:01:00Z";
  a.hostKey = host_key("p256:x963:HOSTKEY");
  a.issuedAt = "2026-03-01T10:00:00Z";
  a.platform = "windows";
  a.presenceNonce = kNonce;
  a.principalId = "prn_alice";
  a.proof = {"ES256", "p256:x963:PRESENCE", ""};
  a.requestBodySha256 = "sha256:c5698ed054a282b17be8b016bb62d7018f6024919f94e8ac7068369c0bc669f3";
  a.userPresenceEvidence = {"sha256:8718fc12f0513bf13d47a437a7396cc2f5093239eb4e5ef7c6f2a5e2573bb595",
                            "desktop_local_account_service"};
  return a;
}

TEST(FirstNativeHostPresenceTexts, GoldenVectors) {
  const auto a = golden_assertion();
  const std::string key_digest = "sha256:5d9348126542fc6fbf34ff48d35e4e0d1c96a47ef690864c16e3cd45cb19961e";
  // The digest stands in for the host key in the evidence text and in the signed payload, so a
  // change in how the key is written changes both.
  EXPECT_EQ(host_key_digest_text(a.hostKey), key_digest);
  // One value per line in a fixed order, with a line feed after the last one as well. The evidence
  // digest is not among the lines, since it is made from this text.
  EXPECT_EQ(first_native_host_evidence_text(a, key_digest),
            "quillmarsh.keystead-first-native-host-user-presence-evidence.v1\n"
            "activate_exact_principal_first_native_host\n"
            "realm-main\n"
            "reg_0001\n"
            "inst-0001\n"
            "com.tarnwick.desktop.quillmarsh\n"
            "windows\n"
            "prn_alice\n"
            "desktop_local_account_service\n" +
                kNonce + "\n" + key_digest +
                "\n"
                "2026-03-01T10:00:00Z\n"
                "2026-03-01T10:01:00Z\n");
  // These bytes are posted as the body, and their digest is what the assertion carries as
  // requestBodySha256, so the member order and the lack of blanks are part of the contract.
  EXPECT_EQ(write_first_native_host_challenge_request(
                {"activate_exact_principal_first_native_host", "quillmarsh.keystead.first-native-host-challenge-request.v1",
                 a.hostKey, a.userPresenceEvidence}),
            R"({"activationIntent":"activate_exact_principal_first_native_host",)"
            R"("contract":"quillmarsh.keystead.first-native-host-challenge-request.v1",)"
            R"("hostKey":{"algorithm":"P-256","custodyClass":"keystead_vault","publicKey":"p256:x963:HOSTKEY",)"
            R"("userPresenceRequired":true},"userPresenceEvidence":)"
            R"({"evidenceDigest":"sha256:8718fc12f0513bf13d47a437a7396cc2f5093239eb4e5ef7c6f2a5e2573bb595",)"
            R"("provider":"desktop_local_account_service"}})");
  // Members stand in ascending order. The host key appears as its digest, the evidence as two flat
  // members, and the presence key is named inside the text it signs; the signature itself is left
  // out.
  EXPECT_EQ(first_native_host_presence_payload(a, key_digest),
            R"({"activationIntent":"activate_exact_principal_first_native_host","actorRealm":"realm-main",)"
            R"("actorRegistrationId":"reg_0001","appInstanceId":"inst-0001",)"
            R"("applicationId":"com.tarnwick.desktop.quillmarsh",)"
            R"("contract":"quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1",)"
            R"("evidenceDigest":"sha256:8718fc12f0513bf13d47a437a7396cc2f5093239eb4e5ef7c6f2a5e2573bb595",)"
            R"("expiresAt":"2026-03-01T10:01:00Z",)"
            R"("hostKeyDigest":"sha256:5d9348126542fc6fbf34ff48d35e4e0d1c96a47ef690864c16e3cd45cb19961e",)"
            R"("issuedAt":"2026-03-01T10:00:00Z","platform":"windows",)"
            R"("presenceNonce":")" + kNonce + R"(","presencePublicKey":"p256:x963:PRESENCE","principalId":"prn_alice",)"
            R"("provider":"desktop_local_account_service",)"
            R"("requestBodySha256":"sha256:c5698ed054a282b17be8b016bb62d7018f6024919f94e8ac7068369c0bc669f3"})");
}

// ---- the assertion check ----------------------------------------------------------

struct Keys {
  // Three separate keys, because the check refuses an assertion in which two of the roles share
  // one key.
  crypto::P256PrivateKey presence = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey installation = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey host = crypto::P256PrivateKey::generate();
  // Members are initialized in the order they are declared, so the three texts must stay below the
  // keys they are made from.
  std::string presence_text = crypto::p256_public_key_text(presence.public_key());
  std::string installation_text = crypto::p256_public_key_text(installation.public_key());
  std::string host_text = crypto::p256_public_key_text(host.public_key());
};

using Assertion = FirstNativeKeysteadHostUserPresenceAssertion;

// An assertion as the account service makes it, built with the fakes' own
// text writers; `before` changes members before the digests and the
// signature are made, `after` once everything is signed.
Assertion signed_assertion(const Keys& k, UtcTime issued, std::chrono::seconds lifetime,
                           const std::function<void(Assertion&)>& before = {},
                           const std::function<void(Assertion&)>& after = {},
                           const crypto::P256PrivateKey* signer = nullptr) {
  // Defaults are filled in before the first hook runs, so a row can override the keys and the
  // times. The digests are computed afterwards, and setting them in that hook would have no
  // effect.
  auto a = golden_assertion();
  a.hostKey = host_key(k.host_text);
  a.proof.publicKey = k.presence_text;
  a.issuedAt = format_rfc3339_seconds(issued);
  a.expiresAt = format_rfc3339_seconds(issued + lifetime);
  // Values changed here enter the digests and the signature. The assertion stays consistent in
  // itself and can be refused only for the value.
  if (before) before(a);
  const std::string key_digest = test_support::sha256_text(test_support::host_key_compact_json(a.hostKey));
  // Must come before the next line: the request body contains the evidence, and its digest would
  // otherwise cover the old evidence digest.
  a.userPresenceEvidence.evidenceDigest = test_support::sha256_text(test_support::presence_evidence_text(a, key_digest));
  a.requestBodySha256 = test_support::sha256_text(test_support::challenge_request_json(a.hostKey, a.userPresenceEvidence));
  // Another signer can be given for the case where the declared presence key is not the usual one;
  // the signature has to come from the key named in the proof to be valid.
  const auto raw = (signer ? *signer : k.presence)
                       .sign(crypto::as_bytes(test_support::presence_assertion_payload(a, key_digest)));
  a.proof.signature = base64url_encode(std::span<const std::uint8_t>(raw));
  // Changes made here are no longer covered by the signature, or are changes of the signature
  // itself.
  if (after) after(a);
  return a;
}

// The expected values are fixed here and do not come from the assertion, so a row that changes a
// member makes it differ from what the caller asked for.
Result<void, services::CoreError> verify(const Keys& k, const Assertion& a, UtcTime at_time) {
  return verify_first_native_host_user_presence_assertion(a, kRealm, "prn_alice", "reg_0001", "windows", kDesktopApp,
                                                          kInstance, k.installation_text, host_key(k.host_text),
                                                          at_time);
}

TEST(FirstNativeHostPresenceAssertion, TimeWindow) {
  const Keys k;
  // Valid from now - 100 s to now + 20 s: a lifetime of 120 s.
  EXPECT_TRUE(verify(k, signed_assertion(k, now() - 100s, 120s), now()));
  // The issue time may lie up to 30 s ahead of now, the limit included, and 31 s is refused, which
  // leaves room for clocks that disagree slightly.
  EXPECT_TRUE(verify(k, signed_assertion(k, now() + 30s, 60s), now()));
  EXPECT_FALSE(verify(k, signed_assertion(k, now() + 31s, 60s), now()));
  // One second of the 120 is left, so it passes; issued 121 s ago it ended one second before now.
  EXPECT_TRUE(verify(k, signed_assertion(k, now() - 119s, 120s), now()));
  EXPECT_FALSE(verify(k, signed_assertion(k, now() - 121s, 120s), now()));
  // A lifetime of 121 s fails even while now lies inside it.
  EXPECT_FALSE(verify(k, signed_assertion(k, now() - 10s, 121s), now()));
  // Expired at now.
  EXPECT_FALSE(verify(k, signed_assertion(k, now() - 60s, 60s), now()));
  // Looked at one second before the issue time, the assertion has not expired and is well within
  // the 30 s allowed ahead, so the empty lifetime is the reason for the refusal.
  EXPECT_FALSE(verify(k, signed_assertion(k, now(), 0s), now() - 1s));
}

TEST(FirstNativeHostPresenceAssertion, EveryFaultIsRefused) {
  const Keys k;
  // before and after are the two hooks of signed_assertion; an empty one is skipped there.
  struct Row {
    const char* name;
    std::function<void(Assertion&)> before;
    std::function<void(Assertion&)> after;
    // With this set, the assertion names the installation key and is properly signed by it, so the
    // only ground left for refusal is that the presence key must be a key of its own.
    bool sign_with_installation_key = false;
  };
  // The fraction row gives the same instant as now in another spelling, so the form of the time is
  // refused and not its value. In the last row the new nonce is well formed, and it is the
  // signature over the old one that no longer fits.
  const std::vector<Row> rows = {
      {"contract", [](Assertion& a) { a.contract += "x"; }, {}},
      {"intent", [](Assertion& a) { a.activationIntent = "activate_any"; }, {}},
      {"realm", [](Assertion& a) { a.actorRealm = "realm-other"; }, {}},
      {"principal", [](Assertion& a) { a.principalId = "prn_bob"; }, {}},
      {"registration", [](Assertion& a) { a.actorRegistrationId = "reg_0002"; }, {}},
      {"platform", [](Assertion& a) { a.platform = "linux"; }, {}},
      {"application", [](Assertion& a) { a.applicationId = "com.tarnwick.desktop.chatterly"; }, {}},
      {"app instance", [](Assertion& a) { a.appInstanceId = "inst-0002"; }, {}},
      {"host key presence flag", [](Assertion& a) { a.hostKey.userPresenceRequired = false; }, {}},
      {"evidence provider", {}, [](Assertion& a) { a.userPresenceEvidence.provider = "browser"; }},
      {"proof algorithm", {}, [](Assertion& a) { a.proof.algorithm = "ES384"; }},
      {"presence key not a key", {}, [](Assertion& a) { a.proof.publicKey = "p256:x963:AAAA"; }},
      {"presence key is the installation key",
       [&k](Assertion& a) { a.proof.publicKey = k.installation_text; }, {}, true},
      {"presence key is the host key", [&k](Assertion& a) { a.proof.publicKey = k.host_text; }, {}},
      {"upper-case nonce", [](Assertion& a) { a.presenceNonce = "presence_nonce_" + std::string(64, 'A'); }, {}},
      {"short nonce", [](Assertion& a) { a.presenceNonce = "presence_nonce_" + std::string(63, 'a'); }, {}},
      {"issued with fraction", [](Assertion& a) { a.issuedAt = "2026-03-01T10:00:00.0Z"; }, {}},
      {"signature padded", {}, [](Assertion& a) { a.proof.signature += "="; }},
      {"signature as DER",
       {},
       [](Assertion& a) {
         // r and s are unchanged and only their wrapping differs, so DER is refused as a form even
         // though it holds a correct signature.
         auto raw = base64url_decode(a.proof.signature);
         a.proof.signature = base64url_encode(std::span<const std::uint8_t>(*crypto::p256_signature_raw_to_der(*raw)));
       }},
      {"s of zero",
       {},
       [](Assertion& a) {
         auto raw = base64url_decode(a.proof.signature);
         // The second half of the 64 bytes is s, and ECDSA allows no zero there.
         std::fill(raw->begin() + 32, raw->end(), 0);
         a.proof.signature = base64url_encode(std::span<const std::uint8_t>(*raw));
       }},
      {"evidence without its final line",
       {},
       [](Assertion& a) {
         std::string text = test_support::presence_evidence_text(
             a, test_support::sha256_text(test_support::host_key_compact_json(a.hostKey)));
         // Drops the line feed that ends the evidence text; the digest covers that byte, so the
         // text without it gives another digest.
         text.pop_back();
         a.userPresenceEvidence.evidenceDigest = test_support::sha256_text(text);
       }},
      {"request body in another member order",
       {},
       [](Assertion& a) {
         // Here contract stands before activationIntent, while the golden body has them in
         // ascending order. The digest is over bytes, so order counts.
         a.requestBodySha256 = test_support::sha256_text(
             R"({"contract":"quillmarsh.keystead.first-native-host-challenge-request.v1",)"
             R"("activationIntent":"activate_exact_principal_first_native_host"})");
       }},
      {"a member changed after signing", {}, [](Assertion& a) { a.presenceNonce = "presence_nonce_" + std::string(64, 'b'); }},
  };
  for (const auto& row : rows) {
    // Issued at now with 60 s to live, so the times are good in every row that does not change
    // them itself.
    const auto a = signed_assertion(k, now(), 60s, row.before, row.after,
                                    row.sign_with_installation_key ? &k.installation : nullptr);
    EXPECT_EQ(presence_sentence_of(verify(k, a, now())), kPresenceActivationInvalid) << row.name;
  }
  // The installation key and the host key must differ too.
  const auto a = signed_assertion(k, now(), 60s);
  // The same construction without a change is accepted, which shows that the refusals in the table
  // come from the rows.
  EXPECT_TRUE(verify(k, a, now()));
  // The assertion that has just passed is checked again with the host key's text in place of the
  // installation key, so nothing but that equality can refuse it.
  EXPECT_FALSE(verify_first_native_host_user_presence_assertion(a, kRealm, "prn_alice", "reg_0001", "windows",
                                                                kDesktopApp, kInstance, k.host_text,
                                                                host_key(k.host_text), now()));
}

TEST(HostKeys, CloneAndEquality) {
  const auto key = host_key("p256:x963:HOSTKEY");
  EXPECT_TRUE(host_keys_equal(clone_host_key(key), key));
  // One change for each of the four members, so a member left out of the comparison would be
  // noticed. The algorithm differs only in the case of its first letter.
  for (const auto& change : std::vector<std::function<void(FirstNativeKeysteadHostKey&)>>{
           [](auto& k) { k.algorithm = "p-256"; }, [](auto& k) { k.custodyClass += "x"; },
           [](auto& k) { k.publicKey += "x"; }, [](auto& k) { k.userPresenceRequired = false; }}) {
    auto other = key;
    change(other);
    EXPECT_FALSE(host_keys_equal(other, key));
  }
}

// ---- the whole road ------------------------------------------------------------------

const std::string kPresenceToken = "tok_" + std::string(40, 'k');

// Joins a gateway session, a fake authentication service and the account-service client of the
// base fixture, all for the same instance and installation key, so that a test needs to change
// only the part it is about.
class FirstNativeHostPresenceRoad : public HostPipeFixture {
 protected:
  void SetUp() override {
    HostPipeFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this line the
    // setup would go on with no presence key.
    if (HasFatalFailure()) return;
    // The token accepted here must be the one put into the session below, otherwise the bearer
    // check of the proof request fails.
    userauth_.accept_session(kInstance, kPresenceToken, std::nullopt);
    auto gw = std::make_shared<gateway::UserauthGatewaySession>(gateway::UserauthGatewaySession{
        .userauth_base_url = *Url::parse(userauth_.base_url() + "/"),
        .application_id = kDesktopApp,
        .app_instance_id = kInstance,
        .access_token = SecretString(kPresenceToken),
        .app_instance_public_key = keys_.installation_text,
        .principal_id = "prn_alice",
        .actor_registration_id = "reg_0001",
        .platform = "windows",
        .signer_identity = "CN=Quillmarsh Test",
        .authority_pin = std::nullopt,
        .routing_attestation = std::nullopt,
        .gateway_key = keys_.installation,
    });
    session_.gateway = std::move(gw);
    test_support::HostAccountServiceScript script;
    // Gives the fake service the fixed test time, so that its assertions fall into the window that
    // run checks against.
    script.now = now();
    serve(std::move(script));
    session_.host_presence = std::make_shared<account_service::AccountServiceClient>(client());
  }

  Result<FirstNativeHostPresence, services::CoreError> run(const HostPresenceSession& session,
                                                           services::ActorRequestIdentity id = identity(),
                                                           std::string realm = kRealm) {
    // The check runs one second after the time given to the fake service, as if the exchange had
    // taken that long. The default arguments let a test vary the session, the identity or the
    // realm alone.
    return request_first_native_host_presence(session, realm, id, host_key(keys_.host_text), now() + 1s);
  }

  // The installation key goes into the session both as public text and as the gateway key, while
  // the host key is used by run.
  Keys keys_;
  test_support::FakeUserauth userauth_;
  HostPresenceSession session_;
};

TEST_F(FirstNativeHostPresenceRoad, ApprovedPresenceGivesTheBodyAndItsProof) {
  auto presence = run(session_);
  ASSERT_TRUE(presence) << presence.error().sentence();

  // The person was asked once, through the presence key's prompt.
  EXPECT_EQ(approver_->requests().size(), 1U);
  const auto asked = service_->presence_requests();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].contract, "quillmarsh.desktop.first-native-keystead-host-presence-request.v1");
  // The service is told the installation key, which the presence key has to differ from.
  EXPECT_EQ(asked[0].installationPublicKey, keys_.installation_text);
  EXPECT_EQ(asked[0].hostKey, host_key(keys_.host_text));

  // The body to post, byte for byte, and the proof the service vouched.
  EXPECT_EQ(presence->request_json,
            test_support::challenge_request_json(host_key(keys_.host_text), presence->request.userPresenceEvidence));
  // The proof is handed on as base64url of JSON text, here with its members in ascending order and
  // without blanks.
  EXPECT_EQ(presence->gateway_proof, base64url_encode(std::string_view(R"({"a":[true],"kind":"fake","z":1})")));
  const auto checks = userauth_.gateway_proof_checks();
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_TRUE(checks[0].bearer_ok && checks[0].signature_ok && checks[0].routing_ok);
  auto sent = json::parse(userauth_.http().requests().at(0).body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("requestPath")->as_string(), "/actor/desktop/keystead/first-native-host/challenges");
  // The digest of the body to be posted appears in the proof request and, checked below, in the
  // assertion inside it. This binds the person's approval and the gateway proof to the same bytes.
  EXPECT_EQ(sent->find("requestBodySha256")->as_string(), test_support::sha256_text(presence->request_json));
  const auto* assertion = sent->find("firstNativeKeysteadHostUserPresenceAssertion");
  // Has to stop the test on failure, because the next line follows the pointer.
  ASSERT_NE(assertion, nullptr);
  EXPECT_EQ(assertion->find("requestBodySha256")->as_string(), test_support::sha256_text(presence->request_json));
}

TEST_F(FirstNativeHostPresenceRoad, PresenceOutcomesOtherThanApproval) {
  const std::string prefix = "first native Keystead host user presence is unavailable: ";
  // Declining and cancelling give the same code, as both are the person's choice; a prompt that
  // times out is reported as a failure of the prompt.
  const struct {
    PresenceOutcome outcome;
    std::string sentence;
  } rows[] = {
      {PresenceOutcome::Declined, prefix + "keystead_host_presence_cancelled"},
      {PresenceOutcome::Cancelled, prefix + "keystead_host_presence_cancelled"},
      {PresenceOutcome::TimedOut, prefix + "keystead_host_presence_os_prompt_failed"},
  };
  for (const auto& row : rows) {
    // One outcome for one run, so a second prompt within a run would not be covered by the script.
    approver_->set_script({row.outcome});
    EXPECT_EQ(presence_sentence_of(run(session_)), row.sentence);
  }
  // No proof was asked for any of them.
  EXPECT_TRUE(userauth_.http().requests().empty());
}

TEST_F(FirstNativeHostPresenceRoad, RefusalsBeforeTheAccountServiceIsAsked) {
  const std::string unavailable =
      "first native Keystead host user presence is unavailable: keystead_host_presence_enrollment_unavailable";
  // Works on a copy, so that session_ stays good for the cases that follow, and keeps the account
  // service in place so that it could be reached if the check let the request through.
  const auto with_gateway = [&](const std::function<void(gateway::UserauthGatewaySession&)>& change) {
    auto copy = std::make_shared<gateway::UserauthGatewaySession>(*session_.gateway);
    change(*copy);
    return HostPresenceSession{copy, session_.host_presence};
  };
  EXPECT_EQ(
      presence_sentence_of(run(with_gateway([](auto& s) { s.application_id = "com.tarnwick.desktop.chatterly"; }))),
      kPresenceActivationInvalid);
  // The platform is compared with regard to case: "Windows" is not the "windows" of the identity.
  EXPECT_EQ(presence_sentence_of(run(with_gateway([](auto& s) { s.platform = "Windows"; }))),
            kPresenceActivationInvalid);
  EXPECT_EQ(presence_sentence_of(run(session_, identity(), "rm")), kPresenceActivationInvalid);
  auto other = identity();
  other.signerIdentity = "CN=Other";
  EXPECT_EQ(presence_sentence_of(run(session_, other)), kPresenceActivationInvalid);
  // Taken afresh, so that this case differs in the application alone and does not keep the changed
  // signer.
  other = identity();
  other.applicationId = "com.tarnwick.desktop.chatterly";
  EXPECT_EQ(presence_sentence_of(run(session_, other)), kPresenceActivationInvalid);
  // A session without an account service is reported as presence that is unavailable and not as an
  // invalid activation, so a caller can tell a missing enrollment from a mismatch.
  EXPECT_EQ(presence_sentence_of(run(HostPresenceSession{session_.gateway, nullptr})), unavailable);
  // Nothing was sent to the service and nobody was asked, so a request that cannot succeed does
  // not bother the person with a prompt.
  EXPECT_TRUE(service_->operations().empty());
  EXPECT_TRUE(approver_->requests().empty());
}

TEST_F(FirstNativeHostPresenceRoad, AnAssertionThatFailsItsCheckGetsNoProof) {
  service_->update([](test_support::HostAccountServiceScript& s) {
    // 64 digits as required, but capitals, so the check refuses the form of the nonce after the
    // person has already approved.
    s.tamper_assertion = [](Assertion& a) { a.presenceNonce = "presence_nonce_" + std::string(64, 'F'); };
  });
  EXPECT_EQ(presence_sentence_of(run(session_)), kPresenceActivationInvalid);
  service_->update([](test_support::HostAccountServiceScript& s) {
    // Clearing the first change leaves the lifetime of 121 s, one more than allowed, as the only
    // thing wrong in the second run.
    s.tamper_assertion = {};
    s.assertion_lifetime = 121s;
  });
  EXPECT_EQ(presence_sentence_of(run(session_)), kPresenceActivationInvalid);
  // Covers both runs: an assertion that fails its check is not passed on to the authentication
  // service.
  EXPECT_TRUE(userauth_.http().requests().empty());
}

TEST_F(FirstNativeHostPresenceRoad, TheGatewayProofFailurePassesThrough) {
  userauth_.script_gateway_proof(test_support::ScriptedAnswer::json(503, R"({"error":"busy"})"));
  auto presence = run(session_);
  ASSERT_FALSE(presence);
  // Kind and status reach the caller unchanged, so a busy service is not mistaken for a refused
  // presence.
  EXPECT_EQ(presence.error().kind(), CoreErrorKind::ActorHubRejected);
  EXPECT_EQ(presence.error().status(), 503);
}

// ---- host presence evidence of a session bootstrap ------------------------------------

struct Bootstrap {
  // The check reads these four members by name, so this small local type can stand in for a full
  // bootstrap record.
  std::string keysteadHostPresencePublicKey;
  std::string keysteadHostPresenceProvider;
  std::string keysteadHostPresenceAssuranceClass;
  std::string keysteadHostPresenceVerifiedAt;
};

TEST(HostPresenceEvidence, TableOfCases) {
  const Keys k;
  // A clock that stands still at now, so the rows with times slightly ahead give the same result
  // on every run.
  const ManualClock clock(now());
  const Bootstrap good{k.presence_text, "desktop_local_account_service", "desktop_account_service_local_user_presence",
                       "2026-03-01T09:59:00Z"};
  struct Row {
    const char* name;
    std::function<void(Bootstrap&)> change;
    bool accepted;
  };
  // The four members go together: all empty means there is no evidence and is accepted, while a
  // provider alone is refused. 11:59 at +02:00 is 09:59 UTC and so lies in the past. Offsets and
  // fractions are allowed here, unlike in the assertion. Five seconds ahead passes and ten does
  // not, and there is no limit on age.
  const std::vector<Row> rows = {
      {"complete", [](Bootstrap&) {}, true},
      {"all four empty", [](Bootstrap& b) { b = {}; }, true},
      {"only the provider", [](Bootstrap& b) { b = {"", "desktop_local_account_service", "", ""}; }, false},
      {"past time with +02:00", [](Bootstrap& b) { b.keysteadHostPresenceVerifiedAt = "2026-03-01T11:59:00+02:00"; }, true},
      {"fraction", [](Bootstrap& b) { b.keysteadHostPresenceVerifiedAt = "2026-03-01T09:59:00.25Z"; }, true},
      {"five seconds ahead", [](Bootstrap& b) { b.keysteadHostPresenceVerifiedAt = "2026-03-01T10:00:05Z"; }, true},
      {"ten seconds ahead", [](Bootstrap& b) { b.keysteadHostPresenceVerifiedAt = "2026-03-01T10:00:10Z"; }, false},
      {"years ago", [](Bootstrap& b) { b.keysteadHostPresenceVerifiedAt = "2001-03-01T10:00:10Z"; }, true},
      {"not a time", [](Bootstrap& b) { b.keysteadHostPresenceVerifiedAt = "yesterday"; }, false},
      {"installation key", [&k](Bootstrap& b) { b.keysteadHostPresencePublicKey = k.installation_text; }, false},
      {"not a key", [](Bootstrap& b) { b.keysteadHostPresencePublicKey = "p256:x963:AAAA"; }, false},
      {"provider", [](Bootstrap& b) { b.keysteadHostPresenceProvider = "browser"; }, false},
      {"assurance", [](Bootstrap& b) { b.keysteadHostPresenceAssuranceClass = "device_key_unattested_desktop"; }, false},
  };
  for (const auto& row : rows) {
    auto b = good;
    row.change(b);
    // The installation key is passed as well, because evidence naming it as the presence key has
    // to be refused.
    EXPECT_EQ(verify_host_presence_evidence(b, k.installation_text, clock), row.accepted) << row.name;
  }
}

}  // namespace
}  // namespace quillmarsh::host
