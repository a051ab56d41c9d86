// Host presence-key enrollment through a fake account service on a real
// pipe (its presence key in the platform's software key storage, every
// signature approved by a scripted person) and a fake authentication
// service on loopback that checks the bearer token, the routing header, the
// presence key's signature over its twelve lines and the app instance's DER
// signature over the gateway lines. Every refusal is a table; the signed
// texts are hand-written golden vectors.

#include "core/host/presence_enrollment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/host/host_pipe_fixture.hpp"
#include "core/tests/host/host_test_data.hpp"

namespace quillmarsh::host {
namespace {

using namespace std::chrono_literals;
using account_service::desktop::DeviceAccountSummary;
using account_service::KeysteadHostPresenceEnrollmentPreparation;
using json::Value;
using platform::PresenceOutcome;
using services::CoreErrorKind;
using session::DesktopLinkedSession;
using namespace testdata;

const std::string kRejected =
    "first native Keystead host user presence is unavailable: keystead_presence_enrollment_rejected";
const std::string kEnrollmentToken = "tok_" + std::string(40, 'k');

template <class R>
std::string enrollment_sentence_of(const R& result) {
  return result ? std::string("ok") : result.error().sentence();
}

std::string attestation_for(std::string_view token) {
  return R"({"claims":{"bearerSha256":")" + crypto::to_hex(crypto::sha256(token)) +
         R"("},"version":"quillmarsh-native-session-route-v1"})";
}

DesktopLinkedSession linked_session() {
  return DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = "prn_alice",
      .accountSpaceId = "as_home",
      .accountSpaceRevision = 7,
      .actorRegistrationId = "reg_0001",
      .actorBaseUrl = "https://actor.example/",
      .deviceId = "device_0001",
      .appInstanceId = kInstance,
      .applicationId = kDesktopApp,
      .platform = "windows",
      .signerIdentity = "CN=Quillmarsh Test",
      .runtimeFamilies = {"home"},
      .authProvider = "device_native",
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "2026-02-01T10:00:00Z",
      .expiresAt = "2030-01-01T00:00:00Z",
  };
}

DeviceAccountSummary selected_account(std::string id = "dacct_0001") {
  DeviceAccountSummary a;
  a.contract = "quillmarsh.device-account.registry-record.v3";
  a.deviceAccountId = std::move(id);
  a.actorRegistrationId = "reg_0001";
  a.actorAccountSpaceId = "as_home";
  a.actorAccountSpaceRevision = 7;
  a.actorEndpointId = "endpoint-1";
  a.selected = true;
  a.display = json::Value(json::Value::Object{{"label", json::Value("Home")}});
  a.deviceFamilyId = "family-1";
  a.alignmentState = "aligned";
  a.updatedAt = kNowText;
  return a;
}

class PresenceEnrollment : public HostPipeFixture {
 protected:
  void SetUp() override {
    HostPipeFixture::SetUp();
    if (HasFatalFailure()) return;
    auto gw = gateway::open_gateway_client(store_, kDesktopApp, kInstance);
    ASSERT_TRUE(gw);
    gateway_public_key_ = gw->public_key_text();
    ASSERT_TRUE(session::store_installed_session_credential(*gw, kEnrollmentToken, attestation_for(kEnrollmentToken),
                                                            session_, clock_));

    userauth_ = std::make_unique<test_support::FakePresenceEnrollmentUserauth>(
        http_, test_support::FakePresenceEnrollmentUserauth::Settings{kInstance, gateway_public_key_, kEnrollmentToken,
                                                                      attestation_for(kEnrollmentToken),
                                                                      presence_key_->public_key_text(), now()});
    test_support::HostAccountServiceScript script;
    script.caller = {"windows", kDesktopApp, kInstance, "CN=Quillmarsh Test"};
    script.accounts = {selected_account()};
    script.descriptor = {"quillmarsh.desktop.keystead-host-presence-enrollment-descriptor.v1",
                         {"P-256", "userauth-keystead-host-presence-key", "1", "desktop_local_account_service",
                          "desktop_local_account_service", presence_key_->public_key_text(), true},
                         "windows_tpm_cng_p256_non_exportable",
                         "windows_cng_high_protection_per_use"};
    script.now = now();
    serve(std::move(script));
  }

  Result<void, services::CoreError> run(std::string realm = kRealm, std::optional<DesktopLinkedSession> s = {},
                                        std::optional<Url> endpoint = {},
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto settings = presence_enrollment_http_settings();
    settings.total_timeout = timeout;
    return run_keystead_host_presence_enrollment(endpoint ? *endpoint : *Url::parse(http_.base_url() + "/"), realm,
                                                 s ? *s : session_, client(), store_, clock_, settings);
  }

  std::size_t completions_sent() const { return http_.request_count(std::string(kPresenceCompletePath)); }
  std::size_t challenges_sent() const { return http_.request_count(std::string(kPresenceChallengePath)); }

  void replace_credential() {
    auto gw = gateway::open_existing_gateway_client(store_, kDesktopApp, kInstance);
    ASSERT_TRUE(gw);
    const std::string other = "tok_" + std::string(40, 'z');
    ASSERT_TRUE(session::store_installed_session_credential(*gw, other, attestation_for(other), session_, clock_));
  }

  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  ManualClock clock_{now()};
  DesktopLinkedSession session_ = linked_session();
  std::string gateway_public_key_;
  test_support::FakeHttpService http_;
  std::unique_ptr<test_support::FakePresenceEnrollmentUserauth> userauth_;
};

TEST_F(PresenceEnrollment, EnrollsAndCommitsTheReceipt) {
  ASSERT_EQ(enrollment_sentence_of(run()), "ok");

  EXPECT_TRUE(userauth_->challenge_request_ok());
  const auto completions = userauth_->completions();
  ASSERT_EQ(completions.size(), 1U);
  EXPECT_TRUE(completions[0].bearer_ok);
  EXPECT_TRUE(completions[0].routing_ok);
  EXPECT_TRUE(completions[0].shape_ok);
  EXPECT_TRUE(completions[0].presence_signature_ok);
  EXPECT_TRUE(completions[0].app_signature_ok);
  EXPECT_EQ(approver_->requests().size(), 1U);

  // Initialize, prepare and commit, each after a recheck of the selection.
  EXPECT_EQ(service_->operations(),
            (std::vector<std::string>{"list_accounts", "describe_caller", "list_accounts",
                                      "initialize_keystead_host_presence_enrollment", "list_accounts", "list_accounts",
                                      "prepare_keystead_host_presence_enrollment", "list_accounts", "list_accounts",
                                      "commit_keystead_host_presence_enrollment", "list_accounts"}));
  const auto preparations = service_->preparations();
  ASSERT_EQ(preparations.size(), 1U);
  EXPECT_EQ(preparations[0].contract, "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1");
  EXPECT_EQ(preparations[0].challengeRef, "khpc_" + std::string(48, 'e'));
  EXPECT_EQ(preparations[0].installationPublicKey, gateway_public_key_);
  EXPECT_EQ(preparations[0].actorRealm, kRealm);

  const auto commits = service_->commits();
  ASSERT_EQ(commits.size(), 1U);
  EXPECT_EQ(commits[0].contract, "quillmarsh.desktop.keystead-host-presence-enrollment-commit-request.v1");
  EXPECT_EQ(commits[0].installationPublicKey, gateway_public_key_);
  EXPECT_EQ(commits[0].receipt.enrollmentRef, "khpe_0001");
  EXPECT_EQ(commits[0].receipt.authoritySignature, "c2lnbmF0dXJl");
  EXPECT_EQ(commits[0].appInstanceId, kInstance);
}

TEST_F(PresenceEnrollment, AReceiptInsteadOfAChallengeMustBeIdempotent) {
  Value::Object receipt = userauth_->receipt();
  receipt["idempotent"] = false;
  userauth_->answer_challenge_with(Value(receipt));
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected);
  EXPECT_TRUE(service_->commits().empty());

  receipt["idempotent"] = true;
  userauth_->answer_challenge_with(Value(receipt));
  ASSERT_EQ(enrollment_sentence_of(run()), "ok");
  EXPECT_EQ(completions_sent(), 0U);
  EXPECT_TRUE(service_->preparations().empty());
  EXPECT_TRUE(approver_->requests().empty());
  ASSERT_EQ(service_->commits().size(), 1U);
  EXPECT_TRUE(service_->commits()[0].receipt.idempotent);

  // The short road checks the receipt as the long one does.
  receipt["sessionRefreshRequired"] = false;
  userauth_->answer_challenge_with(Value(receipt));
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected);
  EXPECT_EQ(service_->commits().size(), 1U);
}

TEST_F(PresenceEnrollment, ReceiptRefusals) {
  const struct {
    const char* name;
    const char* key;
    Value value;
  } rows[] = {
      {"session refresh not required", "sessionRefreshRequired", Value(false)},
      {"state", "state", Value("pending")},
      {"upper-case digest", "publicKeyDigest", Value("SHA256:" + std::string(64, 'A'))},
      {"digest of another key", "publicKeyDigest", Value("sha256:" + std::string(64, '0'))},
      {"family", "contractFamily", Value("userauth-keystead-host-presence-key-enrollment-receipt-v2")},
      {"version", "contractVersion", Value("2")},
      {"provider", "provider", Value("browser")},
      {"assurance", "assuranceClass", Value("device_key_unattested_desktop")},
      {"an unknown member", "extra", Value("x")},
      {"a member of another kind", "idempotent", Value("true")},
  };
  const Value::Object good = userauth_->receipt();
  for (const auto& row : rows) {
    userauth_->receipt() = good;
    userauth_->receipt()[row.key] = row.value;
    if (std::string_view(row.name) == "upper-case digest") {
      userauth_->receipt()["publicKeyDigest"] = Value(
          "sha256:" + [&] {
            std::string hex = test_support::sha256_text(presence_key_->public_key_text()).substr(7);
            for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return hex;
          }());
    }
    EXPECT_EQ(enrollment_sentence_of(run()), kRejected) << row.name;
  }
  userauth_->receipt() = good;
  userauth_->receipt().erase("authoritySignature");
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected) << "a member missing";
  EXPECT_TRUE(service_->commits().empty());
}

TEST_F(PresenceEnrollment, PresenceOutcomesOtherThanApproval) {
  for (const auto outcome : {PresenceOutcome::Declined, PresenceOutcome::Cancelled, PresenceOutcome::TimedOut}) {
    approver_->set_script({outcome});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::AccountServiceRequestFailed);
  }
  EXPECT_EQ(approver_->requests().size(), 3U);
  EXPECT_EQ(completions_sent(), 0U);
  EXPECT_TRUE(service_->commits().empty());
}

TEST_F(PresenceEnrollment, RefusalsBeforeAnyExchange) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string realm;
    std::optional<DesktopLinkedSession> session;
    std::optional<Url> endpoint;
    std::string sentence;
  };
  auto other_session = linked_session();
  other_session.linkedAt = "2026-02-02T10:00:00Z";
  const std::string stored_invalid =
      "the stored desktop actor session is invalid, expired, or belongs to another installation";
  const auto row = [&](const char* name, std::function<void()> arrange, std::string realm = kRealm,
                       std::optional<DesktopLinkedSession> s = std::nullopt, std::optional<Url> endpoint = std::nullopt,
                       std::string sentence = kRejected) {
    return Row{name, std::move(arrange), std::move(realm), std::move(s), std::move(endpoint), std::move(sentence)};
  };
  std::vector<Row> rows = {
      row("realm of two characters", {}, "rm"),
      row("credential of another session", {}, kRealm, other_session),
      row("endpoint with a path", {}, kRealm, std::nullopt, *Url::parse(http_.base_url() + "/v1")),
      row("endpoint with a query", {}, kRealm, std::nullopt, *Url::parse(http_.base_url() + "/?a=1")),
      row("endpoint with a user", {}, kRealm, std::nullopt, *Url::parse("http://u@127.0.0.1:1/")),
      row("endpoint on another loopback address", {}, kRealm, std::nullopt, *Url::parse("http://127.0.0.2:1/")),
      row("caller of another app instance",
          [&] { service_->update([](auto& s) { s.caller.appInstanceId = "inst-0002"; }); }),
      row("caller of another signer", [&] { service_->update([](auto& s) { s.caller.signerIdentity = "CN=Other"; }); },
          kRealm, std::nullopt, std::nullopt, stored_invalid),
      row("no credential",
          [&] { custody::delete_stored_credential(store_, kDesktopApp, session::installed_session_entry_name(kInstance)); }),
  };
  for (const auto& r : rows) {
    if (r.arrange) r.arrange();
    EXPECT_EQ(enrollment_sentence_of(run(r.realm, r.session, r.endpoint)), r.sentence) << r.name;
  }
  const auto operations = service_->operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "initialize_keystead_host_presence_enrollment"), 0);
  EXPECT_EQ(challenges_sent(), 0U);
}

// A fresh identity's candidate enrolls while the account service still
// describes this program as the old app instance, but only while the
// service's slot names the candidate as pending beside that instance.
TEST_F(PresenceEnrollment, AFreshIdentityCandidateEnrollsOnlyWhileTheSlotNamesIt) {
  using account_service::FreshIdentityCredentialSlotRecord;
  const auto slot = [](std::string active, std::string pending, std::string expires) {
    return FreshIdentityCredentialSlotRecord{"quillmarsh.desktop.logical-credential-slot.v1",
                                             "inst-old",
                                             std::move(active),
                                             std::move(pending),
                                             std::move(expires),
                                             "",
                                             "2026-03-01T09:00:00.000Z"};
  };
  const std::string later = "2026-03-02T09:00:00.000Z";
  const auto candidate_run = [&] {
    return enrollment_sentence_of(run_fresh_identity_candidate_presence_enrollment(
        *Url::parse(http_.base_url() + "/"), kRealm, session_, client(), store_, clock_));
  };
  service_->update([](auto& s) { s.caller.appInstanceId = "inst-old"; });
  struct Row {
    const char* name;
    std::optional<FreshIdentityCredentialSlotRecord> slot;
  };
  const Row rows[] = {
      {"another candidate pending", slot("inst-old", "inst-0009", later)},
      {"another app instance active", slot("inst-other", kInstance, later)},
      {"its time ran out", slot("inst-old", kInstance, "2026-03-01T09:30:00.000Z")},
      {"no candidate pending", slot("inst-old", "", "")},
  };
  for (const auto& r : rows) {
    service_->update([&](auto& s) { s.slot = r.slot; });
    EXPECT_EQ(candidate_run(), kRejected) << r.name;
  }
  service_->update([](auto& s) { s.slot.reset(); });
  EXPECT_NE(candidate_run(), "ok") << "a slot the service does not describe names no one";
  auto operations = service_->operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "initialize_keystead_host_presence_enrollment"), 0);

  service_->update([&](auto& s) { s.slot = slot("inst-old", kInstance, later); });
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected)
      << "the ordinary enrollment acts for the caller's own app instance only";
  // Until the switch the account service selects the old identity's device
  // account: the candidate has none there yet, which is no mismatch.
  service_->update([](auto& s) {
    auto old = selected_account("dacct_old");
    old.actorRegistrationId = "reg_old";
    s.accounts = {old};
  });
  ASSERT_EQ(candidate_run(), "ok");
  const auto commits = service_->commits();
  ASSERT_EQ(commits.size(), 1U);
  EXPECT_EQ(commits[0].appInstanceId, kInstance);
  EXPECT_EQ(userauth_->completions().size(), 1U);
}

TEST_F(PresenceEnrollment, ASessionOfAnotherProviderIsRefusedBeforeInitializing) {
  auto browser_session = linked_session();
  browser_session.authProvider = "desktop_browser_authorization";
  auto gw = gateway::open_existing_gateway_client(store_, kDesktopApp, kInstance);
  ASSERT_TRUE(gw);
  ASSERT_TRUE(session::store_installed_session_credential(*gw, kEnrollmentToken, attestation_for(kEnrollmentToken),
                                                          browser_session, clock_));
  auto result = run(kRealm, browser_session);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::StoredSessionInvalid);
  const auto operations = service_->operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "initialize_keystead_host_presence_enrollment"), 0);
  EXPECT_EQ(challenges_sent(), 0U);
}

TEST_F(PresenceEnrollment, WithoutAGatewayKeyNothingIsAsked) {
  custody::delete_stored_credential(store_, kDesktopApp, gateway::gateway_key_entry_name(kInstance));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::GatewayProofUnavailable);
  EXPECT_TRUE(service_->operations().empty());
}

TEST_F(PresenceEnrollment, DescriptorRefusals) {
  using D = account_service::KeysteadHostPresenceEnrollmentDescriptor;
  const struct {
    const char* name;
    std::function<void(D&, const std::string& installation_key)> change;
  } rows[] = {
      {"mechanism of another platform", [](D& d, auto&) { d.userPresenceMechanism = "macos_local_authentication_per_use"; }},
      {"linux words on windows",
       [](D& d, auto&) {
         d.custodyMechanism = "linux_tpm2_p256_non_exportable";
         d.userPresenceMechanism = "linux_polkit_pam_one_use";
       }},
      {"contract", [](D& d, auto&) { d.contract += "x"; }},
      {"algorithm", [](D& d, auto&) { d.enrollment.algorithm = "P-384"; }},
      {"family", [](D& d, auto&) { d.enrollment.contractFamily = "userauth-other"; }},
      {"custody class", [](D& d, auto&) { d.enrollment.custodyClass = "software"; }},
      {"no user authentication", [](D& d, auto&) { d.enrollment.userAuthenticationRequired = false; }},
      {"presence key is the installation key", [](D& d, const std::string& k) { d.enrollment.publicKey = k; }},
  };
  for (const auto& row : rows) {
    service_->update([&](test_support::HostAccountServiceScript& s) {
      auto d = s.descriptor;
      row.change(d, gateway_public_key_);
      s.descriptor = d;
    });
    EXPECT_EQ(enrollment_sentence_of(run()), kRejected) << row.name;
    service_->update([&](test_support::HostAccountServiceScript& s) {
      s.descriptor.enrollment.publicKey = presence_key_->public_key_text();
      s.descriptor.contract = "quillmarsh.desktop.keystead-host-presence-enrollment-descriptor.v1";
      s.descriptor.enrollment = {"P-256", "userauth-keystead-host-presence-key", "1", "desktop_local_account_service",
                                 "desktop_local_account_service", presence_key_->public_key_text(), true};
      s.descriptor.custodyMechanism = "windows_tpm_cng_p256_non_exportable";
      s.descriptor.userPresenceMechanism = "windows_cng_high_protection_per_use";
    });
  }
  EXPECT_EQ(challenges_sent(), 0U);
}

TEST_F(PresenceEnrollment, ChallengeTable) {
  struct Row {
    const char* name;
    const char* key;
    std::string value;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"second part of one character", "challengeId", "khpct1.a." + std::string(43, 'c'), true},
      {"expiring in 125 s", "expiresAt", "2026-03-01T10:02:05Z", true},
      {"expiring with an offset", "expiresAt", "2026-03-01T11:01:00+01:00", true},
      {"second part empty", "challengeId", "khpct1.." + std::string(43, 'c'), false},
      {"third part of 42", "challengeId", "khpct1.a." + std::string(42, 'c'), false},
      {"four parts", "challengeId", "khpct1.a.b." + std::string(43, 'c'), false},
      {"other prefix", "challengeId", "khpct2.a." + std::string(43, 'c'), false},
      {"id over 4096", "challengeId", "khpct1." + std::string(4050, 'a') + "." + std::string(43, 'c'), false},
      {"upper-case reference", "challengeRef", "khpc_" + std::string(48, 'E'), false},
      {"reference of 47", "challengeRef", "khpc_" + std::string(47, 'e'), false},
      {"reference of 49", "challengeRef", "khpc_" + std::string(49, 'e'), false},
      {"challenge of 31 bytes", "challenge", base64url_encode(std::vector<std::uint8_t>(31, 9)), false},
      {"challenge padded", "challenge", kChallenge32 + "=", false},
      {"family", "contractFamily", "userauth-keystead-host-presence-key-enrollment-receipt-x", false},
      {"version", "contractVersion", "2", false},
      {"provider", "provider", "browser", false},
      {"expired", "expiresAt", kNowText, false},
      {"expiring in 126 s", "expiresAt", "2026-03-01T10:02:06Z", false},
      {"expiry unreadable", "expiresAt", "soon", false},
  };
  const Value::Object good = userauth_->challenge();
  for (const auto& row : rows) {
    userauth_->challenge() = good;
    userauth_->challenge()[row.key] = Value(row.value);
    EXPECT_EQ(enrollment_sentence_of(run()), row.accepted ? "ok" : kRejected) << row.name;
  }
  userauth_->challenge() = good;
  userauth_->challenge()["extra"] = Value("x");
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected) << "an unknown member";
}

TEST_F(PresenceEnrollment, PreparationRefusals) {
  using P = KeysteadHostPresenceEnrollmentPreparation;
  const struct {
    const char* name;
    std::function<void(P&)> change;
  } rows[] = {
      {"contract", [](P& p) { p.contract += "x"; }},
      {"challenge id", [](P& p) { p.challengeId += "x"; }},
      {"enrollment", [](P& p) { p.enrollment.provider = "other"; }},
      {"policy evidence", [](P& p) { p.policyEvidence.assuranceScope = "remote"; }},
      {"evidence of another installation key", [](P& p) { p.policyEvidence.installationPublicKeySha256 = "sha256:" + std::string(64, '0'); }},
      {"proof algorithm", [](P& p) { p.presenceKeyProof.algorithm = "ES384"; }},
      {"signature padded", [](P& p) { p.presenceKeyProof.signature += "="; }},
      {"signature as DER",
       [](P& p) {
         auto raw = base64url_decode(p.presenceKeyProof.signature);
         p.presenceKeyProof.signature =
             base64url_encode(std::span<const std::uint8_t>(*crypto::p256_signature_raw_to_der(*raw)));
       }},
      {"signature over other lines",
       [](P& p) {
         auto raw = base64url_decode(p.presenceKeyProof.signature);
         (*raw)[10] ^= 1;
         p.presenceKeyProof.signature = base64url_encode(std::span<const std::uint8_t>(*raw));
       }},
  };
  for (const auto& row : rows) {
    service_->update([&](test_support::HostAccountServiceScript& s) { s.tamper_preparation = row.change; });
    EXPECT_EQ(enrollment_sentence_of(run()), kRejected) << row.name;
  }
  EXPECT_EQ(completions_sent(), 0U);
  EXPECT_TRUE(service_->commits().empty());
}

TEST_F(PresenceEnrollment, AReplacedCredentialStopsTheEnrollment) {
  // The credential is replaced while the account service asks the person.
  service_->update([&](test_support::HostAccountServiceScript& s) {
    s.on_operation = [this](const std::string& operation, int) {
      if (operation == "prepare_keystead_host_presence_enrollment") replace_credential();
    };
  });
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected);
  EXPECT_EQ(completions_sent(), 0U);
  EXPECT_TRUE(service_->commits().empty());
}

TEST_F(PresenceEnrollment, AnotherSelectedAccountStopsTheEnrollment) {
  // Another device account is selected once the challenge is in (the
  // fourth list is the recheck after the challenge).
  service_->update([&](test_support::HostAccountServiceScript& s) {
    s.on_operation = [this](const std::string& operation, int count) {
      if (operation == "list_accounts" && count == 4) {
        service_->update([](auto& script) { script.accounts = {selected_account("dacct_0002")}; });
      }
    };
  });
  EXPECT_EQ(enrollment_sentence_of(run()), kRejected);
  EXPECT_EQ(service_->preparations().size(), 0U);
  EXPECT_TRUE(service_->commits().empty());
}

TEST_F(PresenceEnrollment, AnswersOfTheAuthenticationService) {
  const std::string challenge_path(kPresenceChallengePath);
  const std::string good = json::write_compact(Value(userauth_->challenge()));
  struct Row {
    const char* name;
    test_support::ScriptedAnswer answer;
    std::string sentence;
  };
  auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  auto chunked = test_support::ScriptedAnswer::json(200, padded(16'385));
  chunked.chunked = true;
  auto slow = test_support::ScriptedAnswer::json(200, good);
  slow.delay_before_head = std::chrono::milliseconds(1500);
  auto truncated = test_support::ScriptedAnswer::json(200, good);
  truncated.announced_length = good.size() + 100;
  std::vector<Row> rows = {
      {"exactly 16384 bytes", test_support::ScriptedAnswer::json(200, padded(16'384)), "ok"},
      {"16385 bytes announced", test_support::ScriptedAnswer::json(200, padded(16'385)), kRejected},
      {"16385 bytes unannounced", chunked, kRejected},
      {"status 500", test_support::ScriptedAnswer::json(500, good), kRejected},
      {"status 204", test_support::ScriptedAnswer::json(204, ""), kRejected},
      {"a redirect", test_support::ScriptedAnswer::redirect(302, http_.url("/elsewhere")), kRejected},
      {"not JSON", test_support::ScriptedAnswer::json(200, "challenge"), kRejected},
      {"a secret-bearing key", test_support::ScriptedAnswer::json(200, R"({"access_token":"x"})"),
       "secret-bearing data is forbidden at the desktop broker boundary"},
  };
  for (const auto& row : rows) {
    http_.answer("POST", challenge_path, row.answer);
    EXPECT_EQ(enrollment_sentence_of(run()), row.sentence) << row.name;
  }

  http_.answer("POST", challenge_path, slow);
  auto timed_out = run(kRealm, std::nullopt, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  ASSERT_TRUE(timed_out.error().http_failure());
  EXPECT_TRUE(timed_out.error().http_failure()->is_timeout());

  http_.answer("POST", challenge_path, truncated);
  auto cut = run();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), CoreErrorKind::ActorHubRequestFailed);

  auto refused = run(kRealm, std::nullopt,
                     *Url::parse("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::ActorHubRequestFailed);
}

TEST(PresenceEnrollmentTexts, GoldenVectors) {
  const account_service::KeysteadHostPresenceKeyEnrollment enrollment{
      "P-256", "userauth-keystead-host-presence-key", "1", "desktop_local_account_service",
      "desktop_local_account_service", "p256:x963:PRESENCE", true};
  const PresenceEnrollmentChallenge challenge{"userauth-keystead-host-presence-key-enrollment-challenge",
                                              "1",
                                              "khpct1.a.x",
                                              "khpc_ref",
                                              kChallenge32,
                                              "desktop_local_account_service",
                                              kNowText};
  EXPECT_EQ(presence_key_proof_text(challenge, enrollment, "sha256:bbbb"),
            "quillmarsh.keystead-host-presence-key-enrollment-proof.v1\n"
            "khpct1.a.x\n"
            "khpc_ref\n"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n"
            "P-256\n"
            "userauth-keystead-host-presence-key\n"
            "1\n"
            "desktop_local_account_service\n"
            "desktop_local_account_service\n"
            "p256:x963:PRESENCE\n"
            "true\n"
            "sha256:bbbb\n");
  KeysteadHostPresenceEnrollmentPreparation preparation;
  preparation.challengeId = "khpct1.a.x";
  preparation.enrollment = enrollment;
  preparation.presenceKeyProof = {"ES256", "SIG"};
  EXPECT_EQ(presence_completion_binding_text(preparation, "sha256:bbbb"),
            R"({"challengeId":"khpct1.a.x","enrollment":{"algorithm":"P-256",)"
            R"("contractFamily":"userauth-keystead-host-presence-key","contractVersion":"1",)"
            R"("custodyClass":"desktop_local_account_service","provider":"desktop_local_account_service",)"
            R"("publicKey":"p256:x963:PRESENCE","userAuthenticationRequired":true},)"
            R"("policyEvidenceSha256":"sha256:bbbb","presenceKeyProof":{"algorithm":"ES256","signature":"SIG"}})");
}

TEST(PresenceEnrollmentEndpoint, OriginRule) {
  const struct {
    const char* url;
    bool accepted;
  } rows[] = {
      {"https://userauth.example/", true},
      {"https://userauth.example", true},
      {"http://localhost:8443/", true},
      {"http://127.0.0.1:9/", true},
      {"https://userauth.example/v1", false},
      {"https://userauth.example/?q", false},
      {"https://userauth.example/#f", false},
      {"https://user@userauth.example/", false},
      {"https://user:pw@userauth.example/", false},
      {"http://127.0.0.2/", false},
      {"http://userauth.example/", false},
      {"ftp://userauth.example/", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validate_presence_enrollment_endpoint(*Url::parse(row.url)).has_value(), row.accepted) << row.url;
  }
}

}  // namespace
}  // namespace quillmarsh::host
