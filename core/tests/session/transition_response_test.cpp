// The receipt of an applied authority transition and its replacement
// session: strict reading, the acceptance checks against the retained
// expectation and the current session, and the adoption into the stored
// credential.

#include "core/session/transition_response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/keystead/transition_completion.hpp"
#include "core/tests/custody/custody_fixtures.hpp"
#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;
using services::CoreErrorKind;
using json::Value;

const std::string kTransitionToken = "tok_" + std::string(40, 'r');
const std::string kOldToken = "tok_" + std::string(40, 'o');
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kInvalidContract = "runtime returned an invalid or mismatched public contract";
const std::string kTransitionStored =
    "the stored desktop actor session is invalid, expired, or belongs to another installation";
const UtcTime kTransitionNow = at("2029-06-01T00:00:00Z");

const TransitionExpectation kExpected{
    .transitionId = "tr-1",
    .requestDigest = "sha256:" + std::string(64, 'b'),
    .configurationDigest = "sha256:" + std::string(64, 'c'),
    .newActorRuntimeId = "runtime-2",
    .newActorRegistrationId = "reg-0002",
    .newActorBaseUrl = "https://actor-two.example",
};

Value::Object replacement_members() {
  const auto s = good_session();
  Value::Array families;
  for (const auto& f : s.runtimeFamilies) families.emplace_back(f);
  return Value::Object{
      {"contract", "quillmarsh.userauth.authority-transition-session.v1"},
      {"accessToken", kTransitionToken},
      {"principalId", s.principalId},
      {"accountSpaceId", s.accountSpaceId},
      {"accountSpaceRevision", Value(s.accountSpaceRevision)},
      {"actorRegistrationId", kExpected.newActorRegistrationId},
      {"actorBaseUrl", kExpected.newActorBaseUrl},
      {"deviceId", s.deviceId},
      {"appInstanceId", s.appInstanceId},
      {"applicationId", s.applicationId},
      {"platform", s.platform},
      {"signerIdentity", s.signerIdentity},
      {"assuranceClass", s.assuranceClass},
      {"runtimeFamilies", Value(std::move(families))},
      {"expiresAt", "2029-06-08T00:00:00Z"},
      {"routingAttestation", attestation_for(kTransitionToken)},
  };
}

Value::Object response_members() {
  return Value::Object{
      {"contract", "quillmarsh.userauth.authority-transition-receipt.v1"},
      {"transitionId", kExpected.transitionId},
      {"status", "applied"},
      {"requestDigest", kExpected.requestDigest},
      {"evidenceDigest", kDigest},
      {"configurationDigest", kExpected.configurationDigest},
      {"promotionTerm", Value(4)},
      {"committedLogPosition", Value(17)},
      {"newActorRuntimeId", kExpected.newActorRuntimeId},
      {"appliedAt", "2029-06-01T00:00:00Z"},
      {"idempotent", false},
      {"replacementSession", Value(replacement_members())},
  };
}

// The body after a change to the response's or the replacement's members,
// then checked; gives the sentence, or "" when accepted.
std::string outcome(const std::function<void(Value::Object&, Value::Object&)>& change) {
  auto response = response_members();
  auto replacement = replacement_members();
  change(response, replacement);
  // The replacement goes in unless the change put something else there.
  if (response.at("replacementSession").is_object()) response["replacementSession"] = Value(std::move(replacement));
  auto read = read_transition_answer(json::write_compact(Value(std::move(response))));
  if (!read) return read.error().sentence();
  auto checked = check_transition_response(*read, kExpected, good_session(), kTransitionNow);
  return checked ? "" : checked.error().sentence();
}

TEST(TransitionResponse, AcceptsOnlyTheExpectedReceipt) {
  using R = Value::Object;
  const struct {
    const char* what;
    std::function<void(R&, R&)> change;
    std::string sentence;
  } rows[] = {
      {"as sent", [](R&, R&) {}, ""},
      {"idempotent", [](R& r, R&) { r["idempotent"] = true; }, ""},
      {"idempotent missing", [](R& r, R&) { r.erase("idempotent"); }, kInvalidContract},
      {"idempotent as text", [](R& r, R&) { r["idempotent"] = "true"; }, kInvalidContract},
      {"an extra key", [](R& r, R&) { r["extra"] = nullptr; }, kInvalidContract},
      {"an extra key inside", [](R&, R& s) { s["extra"] = 1; }, kInvalidContract},
      {"status in capitals", [](R& r, R&) { r["status"] = "Applied"; }, kInvalidContract},
      {"status pending", [](R& r, R&) { r["status"] = "pending"; }, kInvalidContract},
      {"contract", [](R& r, R&) { r["contract"] = "other"; }, kInvalidContract},
      {"transition", [](R& r, R&) { r["transitionId"] = "tr-2"; }, kInvalidContract},
      {"request digest", [](R& r, R&) { r["requestDigest"] = kDigest; }, kInvalidContract},
      {"evidence digest in capitals", [](R& r, R&) { r["evidenceDigest"] = "sha256:" + std::string(64, 'A'); },
       kInvalidContract},
      {"configuration digest", [](R& r, R&) { r["configurationDigest"] = kDigest; }, kInvalidContract},
      {"promotion term 0", [](R& r, R&) { r["promotionTerm"] = 0; }, kInvalidContract},
      {"largest promotion term", [](R& r, R&) { r["promotionTerm"] = Value(std::uint64_t{18446744073709551615u}); }, ""},
      {"promotion term -1", [](R& r, R&) { r["promotionTerm"] = -1; }, kInvalidContract},
      {"promotion term 1.0", [](R& r, R&) { r["promotionTerm"] = 1.0; }, kInvalidContract},
      {"log position 0", [](R& r, R&) { r["committedLogPosition"] = 0; }, kInvalidContract},
      {"runtime", [](R& r, R&) { r["newActorRuntimeId"] = "runtime-3"; }, kInvalidContract},
      {"applied 30 s ahead", [](R& r, R&) { r["appliedAt"] = "2029-06-01T00:00:30Z"; }, ""},
      {"applied 31 s ahead", [](R& r, R&) { r["appliedAt"] = "2029-06-01T00:00:31Z"; }, kInvalidContract},
      {"applied with an offset", [](R& r, R&) { r["appliedAt"] = "2029-06-01T02:00:30+02:00"; }, ""},
      {"applied unreadable", [](R& r, R&) { r["appliedAt"] = "now"; }, kInvalidContract},
      {"replacement null", [](R& r, R&) { r["replacementSession"] = nullptr; }, kInvalidContract},
      {"session contract", [](R&, R& s) { s["contract"] = "other"; }, kInvalidContract},
      {"principal", [](R&, R& s) { s["principalId"] = "prn_0002"; }, kInvalidContract},
      {"account space", [](R&, R& s) { s["accountSpaceId"] = "as_0002"; }, kInvalidContract},
      {"same revision", [](R&, R& s) { s["accountSpaceRevision"] = 2; }, ""},
      {"lower revision", [](R&, R& s) { s["accountSpaceRevision"] = 1; }, kInvalidContract},
      {"registration", [](R&, R& s) { s["actorRegistrationId"] = "reg-0001"; }, kInvalidContract},
      {"actor URL with a slash", [](R&, R& s) { s["actorBaseUrl"] = "https://actor-two.example/"; }, kInvalidContract},
      {"device", [](R&, R& s) { s["deviceId"] = "other"; }, kInvalidContract},
      {"app instance", [](R&, R& s) { s["appInstanceId"] = "inst-0002"; }, kInvalidContract},
      {"application", [](R&, R& s) { s["applicationId"] = "other.app"; }, kInvalidContract},
      {"platform", [](R&, R& s) { s["platform"] = "linux"; }, kInvalidContract},
      {"signer", [](R&, R& s) { s["signerIdentity"] = "CN=Other"; }, kInvalidContract},
      {"assurance", [](R&, R& s) { s["assuranceClass"] = "device_key_current_writer_readmitted"; }, kInvalidContract},
      {"no runtime families", [](R&, R& s) { s["runtimeFamilies"] = Value(Value::Array{}); }, kInvalidContract},
      {"expires now", [](R&, R& s) { s["expiresAt"] = "2029-06-01T00:00:00Z"; }, kInvalidContract},
      {"expires in 7 days 5 s", [](R&, R& s) { s["expiresAt"] = "2029-06-08T00:00:05Z"; }, ""},
      {"expires in 7 days 6 s", [](R&, R& s) { s["expiresAt"] = "2029-06-08T00:00:06Z"; }, kInvalidContract},
      {"token of 31", [](R&, R& s) { s["accessToken"] = std::string(31, 't'); }, kTransitionStored},
      {"empty attestation", [](R&, R& s) { s["routingAttestation"] = ""; }, kTransitionStored},
      {"attestation of another token", [](R&, R& s) { s["routingAttestation"] = attestation_for(kOldToken); },
       kTransitionStored},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outcome(row.change), row.sentence);
  }
}

TEST(TransitionResponse, ReadsStrictlyInEitherForm) {
  const std::string body = json::write_compact(Value(response_members()));
  EXPECT_TRUE(read_transition_answer(body));
  EXPECT_TRUE(read_transition_answer(" " + body + "\n"));

  // Array forms at either level, in declaration order.
  auto as_array = [](const Value::Object& members, const std::vector<std::string>& keys) {
    Value::Array out;
    for (const auto& key : keys) out.push_back(members.at(key));
    return out;
  };
  const std::vector<std::string> session_keys{"contract", "accessToken", "principalId", "accountSpaceId",
                                              "accountSpaceRevision", "actorRegistrationId", "actorBaseUrl",
                                              "deviceId", "appInstanceId", "applicationId", "platform",
                                              "signerIdentity", "assuranceClass", "runtimeFamilies", "expiresAt",
                                              "routingAttestation"};
  const std::vector<std::string> response_keys{"contract", "transitionId", "status", "requestDigest",
                                               "evidenceDigest", "configurationDigest", "promotionTerm",
                                               "committedLogPosition", "newActorRuntimeId", "appliedAt",
                                               "idempotent", "replacementSession"};
  auto members = response_members();
  members["replacementSession"] = Value(as_array(replacement_members(), session_keys));
  auto nested_array = read_transition_answer(json::write_compact(Value(members)));
  ASSERT_TRUE(nested_array);
  EXPECT_EQ(nested_array->replacementSession.accessToken.view(), kTransitionToken);
  auto twelve = as_array(response_members(), response_keys);
  EXPECT_TRUE(read_transition_answer(json::write_compact(Value(twelve))));
  auto eleven = twelve;
  eleven.pop_back();
  EXPECT_FALSE(read_transition_answer(json::write_compact(Value(eleven))));
  auto thirteen = twelve;
  thirteen.emplace_back(1);
  EXPECT_FALSE(read_transition_answer(json::write_compact(Value(thirteen))));

  // A key twice, even with the same value.
  std::string twice = body;
  twice.insert(1, R"("status":"applied",)");
  EXPECT_FALSE(parse_transition_response(twice));
  EXPECT_EQ(read_transition_answer(twice).error().sentence(), kInvalidContract);
  // Trailing content, nothing, and one byte over the bound.
  EXPECT_FALSE(read_transition_answer(body + "x"));
  EXPECT_FALSE(read_transition_answer(""));
  std::string padded = body;
  padded.append(kTransitionAnswerMaxBytes - body.size(), ' ');
  EXPECT_TRUE(read_transition_answer(padded));
  padded.push_back(' ');
  EXPECT_EQ(read_transition_answer(padded).error().sentence(), kInvalidContract);
  // Nested past the reader's allowance.
  EXPECT_FALSE(read_transition_answer(std::string(200, '[') + std::string(200, ']')));
}

TEST(TransitionResponse, AdoptsTheReplacementIntoTheStoredCredential) {
  auto store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  ManualClock clock{kTransitionNow};
  const auto current = good_session();
  auto gateway = *gateway::open_gateway_client(store, kApp, kInstance);
  auto response = *read_transition_answer(json::write_compact(Value(response_members())));

  // Nothing stored yet.
  EXPECT_EQ(install_replacement_session(store, current, response, clock).error().sentence(), kInvalidContract);
  // Another session stored.
  auto other = current;
  other.linkedAt = "earlier";
  ASSERT_TRUE(store_installed_session_credential(gateway, kOldToken, attestation_for(kOldToken), other, clock));
  EXPECT_EQ(install_replacement_session(store, current, response, clock).error().sentence(), kTransitionStored);

  ASSERT_TRUE(store_installed_session_credential(gateway, kOldToken, attestation_for(kOldToken), current, clock));
  auto next = install_replacement_session(store, current, response, clock);
  ASSERT_TRUE(next) << next.error().sentence();
  auto expected = current;
  expected.actorRegistrationId = "reg-0002";
  expected.actorBaseUrl = "https://actor-two.example";
  expected.expiresAt = "2029-06-08T00:00:00Z";
  EXPECT_EQ(*next, expected);
  EXPECT_EQ(next->linkedAt, current.linkedAt);
  EXPECT_EQ(next->authProvider, current.authProvider);

  auto read = custody::read_stored_credential(store, kApp, installed_session_entry_name(kInstance));
  ASSERT_TRUE(read.found());
  auto stored = parse_installed_session_credential(
      std::string_view(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken.view(), kTransitionToken);
  EXPECT_EQ(stored->routingAttestation, attestation_for(kTransitionToken));
  EXPECT_EQ(stored->session, expected);
}

// The adoption through the sealed store, whose failures the in-memory map
// cannot show: an installed credential that is absent or cannot be read
// means the answer does not belong to this installation; a new credential
// that cannot be stored is the store's own failure.
class TransitionAdoptionStore : public custody::testing::TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    std::filesystem::create_directories(app_data_);
    ::chmod(app_data_.c_str(), 0700);
  }
  std::filesystem::path app_data_ = dir_.path() / "app-data";
};

TEST_F(TransitionAdoptionStore, EachFailureOfTheStoreGivesItsSentence) {
  const std::string kProofUnavailable = "request-bound desktop Keystead gateway proof is unavailable";
  struct Row {
    const char* name;
    bool store_current;
    std::function<void(platform::InMemoryCredentialStore&)> after;
    std::string sentence;
  };
  const std::string entry = installed_session_entry_name(kInstance);
  const std::vector<Row> rows = {
      {"nothing installed", false, [](platform::InMemoryCredentialStore&) {}, kInvalidContract},
      {"installed text that is no sealed credential", false,
       [&](platform::InMemoryCredentialStore& c) { c.put_raw(kApp, entry, "not an envelope"); }, kInvalidContract},
      {"installed credential the platform cannot read", true,
       [](platform::InMemoryCredentialStore& c) {
         platform::CredentialFaults faults;
         faults.fail_read = true;
         c.set_faults(faults);
       },
       kInvalidContract},
      {"new credential the platform cannot store", true,
       [](platform::InMemoryCredentialStore& c) {
         platform::CredentialFaults faults;
         faults.fail_write = true;
         c.set_faults(faults);
       },
       kProofUnavailable},
  };
  ManualClock clock{kTransitionNow};
  const auto current = good_session();
  auto response = *read_transition_answer(json::write_compact(Value(response_members())));
  for (const auto& row : rows) {
    platform::InMemoryCredentialStore credentials;
    const custody::CredentialStore store(custody::SealedCredentialPlatform{
        *keys_, credentials, [this] { return std::optional<std::string>(app_data_.string()); }});
    if (row.store_current) {
      auto gateway = gateway::open_gateway_client(store, kApp, kInstance);
      ASSERT_TRUE(gateway) << row.name;
      ASSERT_TRUE(store_installed_session_credential(*gateway, kOldToken, attestation_for(kOldToken), current, clock))
          << row.name;
    }
    row.after(credentials);
    auto adopted = install_replacement_session(store, current, response, clock);
    ASSERT_FALSE(adopted) << row.name;
    EXPECT_EQ(adopted.error().sentence(), row.sentence) << row.name;
  }
}


TEST(TransitionCompletion, MovesTheSessionAndGivesItsEvidence) {
  auto store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  ManualClock clock{kTransitionNow};
  const auto current = good_session();
  auto gateway = *gateway::open_gateway_client(store, kApp, kInstance);
  ASSERT_TRUE(store_installed_session_credential(gateway, kOldToken, attestation_for(kOldToken), current, clock));
  const auto body = json::write_compact(Value(response_members()));

  // Refused before anything is read: a malformed expectation, a body out of bounds.
  auto bad = kExpected;
  bad.newActorBaseUrl += "/";
  EXPECT_EQ(keystead::complete_authority_transition(store, body, bad, current, clock).error().sentence(),
            kInvalidContract);
  EXPECT_FALSE(keystead::complete_authority_transition(store, "", kExpected, current, clock));

  auto done = keystead::complete_authority_transition(store, body, kExpected, current, clock);
  ASSERT_TRUE(done) << done.error().sentence();
  EXPECT_EQ(done->session.actorBaseUrl, kExpected.newActorBaseUrl);
  const auto& e = done->evidence;
  EXPECT_EQ(e.contract, "quillmarsh.desktop.authority-transition-completion-evidence.v1");
  EXPECT_EQ(e.promotionTerm, 4u);
  EXPECT_EQ(e.committedLogPosition, 17u);
  EXPECT_EQ(e.sourcePrincipalId, current.principalId);
  EXPECT_EQ(e.newActorRegistrationId, "reg-0002");
  EXPECT_EQ(e.sessionExpiresAt, "2029-06-08T00:00:00Z");
  EXPECT_EQ(e.appliedAt, "2029-06-01T00:00:00Z");
  // The evidence and the stored credential both keep the route.
  EXPECT_EQ(e.routingAttestation, attestation_for(kTransitionToken));
  auto read = custody::read_stored_credential(store, kApp, installed_session_entry_name(kInstance));
  ASSERT_TRUE(read.found());
  auto stored = parse_installed_session_credential(
      std::string_view(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->routingAttestation, attestation_for(kTransitionToken));
}

TEST(TransitionCompletion, BareHttpsOrigins) {
  for (const auto* good : {"https://actor.example", "https://actor.example:8443", "http://127.0.0.1:8080",
                           "http://localhost"}) {
    EXPECT_TRUE(keystead::is_valid_https_origin(good)) << good;
  }
  for (const auto* bad : {"https://actor.example/", "https://actor.example/x", "http://[::1]:8080",
                          "http://actor.example", "https://u@actor.example", "https://actor.example?q",
                          "https://Actor.example", "https://actor.example:443"}) {
    EXPECT_FALSE(keystead::is_valid_https_origin(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmarsh::session
