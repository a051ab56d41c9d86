// "Create private account": the device-native start from the gate, against
// the fake authentication service that checks the proof of work and the
// gateway key's signature, down to what is stored and what the page hears.

#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"
#include "core/admission/source_absent_target.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

// Expected twice: as the answer to the start and as the next status, so both commands must
// describe a fresh session in the same words.
constexpr std::string_view kStarted =
    R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"protected_on_this_computer"})";
// Given when a session answer does not fit this installation. A challenge or an identity that does
// not fit gets the bootstrap sentence below instead, so the sentence tells which stage refused.
constexpr std::string_view kStoredInvalid =
    "the stored desktop actor session is invalid, expired, or belongs to another installation";
constexpr std::string_view kBootstrapInvalid = "desktop Keystead alignment bootstrap is invalid or mismatched";

using DeviceNativeStart = GateFixture;

TEST_F(DeviceNativeStart, StartsAPrivateAccountAndKeepsItsSession) {
  auto answer = run("start_device_native_account");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, kStarted);

  const auto checks = userauth_.checks();
  // A start is two requests in a fixed order: the first carries the proof of work, the second the
  // signature of the gateway key.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].shape_ok);
  EXPECT_TRUE(checks[0].work_ok);
  EXPECT_TRUE(checks[1].shape_ok);
  EXPECT_TRUE(checks[1].signature_ok);

  auto verified = services::VerifiedApplicationIdentity{"linux", std::string(kApp), "signer.tarnwick"};
  auto linked = session::load_installed_session_credential_from(store_, kApp, kInstance, verified);
  ASSERT_TRUE(linked) << linked.error().sentence();
  EXPECT_EQ(linked->authProvider, "device_native");
  EXPECT_EQ(linked->actorBaseUrl, kActorUrl);
  EXPECT_EQ(linked->runtimeFamilies, std::vector<std::string>{"home"});
  // The credential id is kept as an entry of its own beside the session; the failure tests below
  // check the two separately.
  EXPECT_TRUE(stored(admission::kSourceAbsentCredentialIdEntryPrefix));

  // The gate asks again and finds the new session waiting for the host.
  auto status = run("desktop_connection_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.text, kStarted);
}

TEST_F(DeviceNativeStart, AnExistingDeviceAccountMustBeChosenInstead) {
  // The account is neither selected nor aligned, and it still blocks the start: that any account
  // exists is enough.
  accounts_ = {account("dacc_1", "A", false, "pending")};
  auto answer = run("start_device_native_account");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Choose the existing Device Account before starting another account.");
  EXPECT_TRUE(userauth_.http().requests().empty());
  // The account list is consulted before the gateway key is made, so this refusal leaves nothing
  // behind. A refusal by the service, further down, does leave the key.
  EXPECT_FALSE(stored(gateway::kGatewayKeyEntryPrefix));
}

TEST_F(DeviceNativeStart, AnIdentityTheServiceCannotBindIsRefusedBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::function<void(account_service::LocalApplicationIdentity&)> change;
  };
  const std::vector<Row> rows = {
      {"platform in another case", [](auto& c) { c.platform = "Linux"; }},
      {"unknown platform", [](auto& c) { c.platform = "beos"; }},
      {"257-character signer", [](auto& c) { c.signerIdentity = std::string(257, 's'); }},
      {"signer with a blank", [](auto& c) { c.signerIdentity = "CN Tarnwick"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores all four fields before each row, since the row before changed one of them in place.
    // Without this, later rows would be refused for an earlier row's reason.
    caller_ = {"linux", std::string(kApp), std::string(kInstance), "signer.tarnwick"};
    row.change(caller_);
    EXPECT_EQ(run("start_device_native_account").text, kBootstrapInvalid);
  }
  // Counted once after the loop: none of the four identities may cost a request, not even the one
  // for a challenge.
  EXPECT_TRUE(userauth_.http().requests().empty());
}

TEST_F(DeviceNativeStart, AChallengeAtItsLongestLifetimeIsAnswered) {
  // 125 seconds still has to be accepted; a challenge that runs until 2999 is refused as too far
  // ahead in a later test.
  userauth_.set_challenge_lifetime_seconds(125);
  auto answer = run("start_device_native_account");
  EXPECT_TRUE(answer.ok) << answer.text;
}

TEST_F(DeviceNativeStart, RefusedChallengeNamesTheStatusAndKeepsTheGatewayKey) {
  userauth_.http().answer("POST", "/api/device-native/challenge",
                          test_support::ScriptedAnswer::json(401, R"({"error":"<script>secret</script>"})"));
  auto answer = run("start_device_native_account");
  // The page hears the status and a fixed sentence. Nothing from the service's own error body,
  // markup included, may appear in the answer.
  EXPECT_EQ(answer.text, "actor-hub rejected the request (401 Unauthorized): Userauth rejected the device-native challenge");
  // The key is made before the challenge is requested and is kept after the refusal, so a new
  // attempt can go on with the same key.
  EXPECT_TRUE(stored(gateway::kGatewayKeyEntryPrefix));
  EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
}

TEST_F(DeviceNativeStart, ChallengesTheServiceMustNotIssueAreRefused) {
  struct Row {
    const char* name;
    std::function<void(json::Value::Object&)> spoil;
    std::string_view expected_prefix;
  };
  const std::vector<Row> rows = {
      {"path with a trailing slash", [](auto& c) { c["requestPath"] = "/actor/device-native-memberships/"; },
       kBootstrapInvalid},
      {"lower-case method", [](auto& c) { c["requestMethod"] = "post"; }, kBootstrapInvalid},
      {"padded nonce", [](auto& c) { c["nonce"] = c["nonce"].as_string() + "="; }, kBootstrapInvalid},
      {"other digest", [](auto& c) { c["requestBodySha256"] = "sha256:" + std::string(64, '0'); }, kBootstrapInvalid},
      {"already expired", [](auto& c) { c["expiresAt"] = "2001-01-01T00:00:00Z"; }, kBootstrapInvalid},
      {"too far ahead", [](auto& c) { c["expiresAt"] = "2999-01-01T00:00:00Z"; }, kBootstrapInvalid},
      {"an extra key", [](auto& c) { c["extra"] = "x"; }, "actor-hub request failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    userauth_.spoil_challenge(row.spoil);
    auto answer = run("start_device_native_account");
    EXPECT_FALSE(answer.ok);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the answer begins with the prefix. The row with the extra key needs that: it fails while the
    // answer is being read, and the text after the prefix is left open.
    EXPECT_EQ(answer.text.rfind(row.expected_prefix, 0), 0u) << answer.text;
    EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
  }
  // A refused challenge is never answered, so over all seven rows the second request is not sent
  // once.
  EXPECT_EQ(userauth_.http().request_count("/api/device-native/session-bootstrap"), 0u);
}

TEST_F(DeviceNativeStart, SessionsThatDoNotFitAreNeverStored) {
  struct Row {
    const char* name;
    std::function<void(json::Value::Object&)> spoil;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"authority granted", [](auto& a) { a["keysteadAuthorityGranted"] = true; }, std::string(kStoredInvalid)},
      {"revision 0", [](auto& a) { a["accountSpaceRevision"] = json::Value(std::uint64_t{0}); },
       std::string(kStoredInvalid)},
      {"readmitted class", [](auto& a) { a["assuranceClass"] = "device_key_current_writer_readmitted"; },
       std::string(kStoredInvalid)},
      {"another app instance", [](auto& a) { a["appInstanceId"] = "inst-0002"; }, std::string(kStoredInvalid)},
      {"malformed presence key",
       [](auto& a) {
         a["keysteadHostPresencePublicKey"] = "p256:x963:AA";
         a["keysteadHostPresenceProvider"] = "desktop_local_account_service";
       },
       std::string(kStoredInvalid)},
      {"already expired", [](auto& a) { a["expiresAt"] = "2001-01-01T00:00:00Z"; },
       "this desktop application must be linked to a Quillmarsh actor account"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    userauth_.spoil_answer(row.spoil);
    auto answer = run("start_device_native_account");
    EXPECT_FALSE(answer.ok);
    // An answer that has already expired gets the sentence about linking the application; the
    // other rows get the one about an invalid stored session.
    EXPECT_EQ(answer.text, row.expected);
    EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
    // These answers are refused before anything is written, so not even the credential id stays.
    // The next row depends on that too, as the store is not emptied between rows.
    EXPECT_FALSE(stored(admission::kSourceAbsentCredentialIdEntryPrefix));
  }
}

// Unlike the answers above, this one fails late: the credential id is already written when the
// 31-character token is turned down. Finding that entry without a session is therefore a possible
// state, and code that reads the store must not take the id as proof of a session.
TEST_F(DeviceNativeStart, AShortTokenLeavesOnlyTheCredentialIdStored) {
  userauth_.spoil_answer([](auto& a) { a["accessToken"] = std::string(31, 't'); });
  auto answer = run("start_device_native_account");
  EXPECT_EQ(answer.text, kStoredInvalid);
  EXPECT_TRUE(stored(admission::kSourceAbsentCredentialIdEntryPrefix));
  EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
}

TEST_F(DeviceNativeStart, AnAnswerBeyondItsBoundIsNotRead) {
  // 70,000 characters of padding push the body over the size the client accepts. The answer then
  // begins as a failed request does, not with the sentence for a session that was read and found
  // unfit.
  userauth_.spoil_answer([](auto& a) { a["padding"] = std::string(70'000, 'p'); });
  auto answer = run("start_device_native_account");
  EXPECT_EQ(answer.text.rfind("actor-hub request failed: ", 0), 0u) << answer.text;
  EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
