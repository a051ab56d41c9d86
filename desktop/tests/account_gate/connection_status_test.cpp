// Where the account connection stands, the chooser and choosing an account:
// the words for each disposition without a session, a stored session that
// only a refresh can use, the selection words with a session, and the
// chooser's filter, order and bounds.

#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

// The text is joined as is, with no JSON escaping, so the three arguments must hold no quotes or
// backslashes. The member order state, accountLabel, accountPosture matters because the tests
// compare whole answers as strings, not as parsed values.
std::string view_json(std::string_view state, std::string_view label, std::string_view posture) {
  return R"({"state":")" + std::string(state) + R"(","accountLabel":")" + std::string(label) +
         R"(","accountPosture":")" + std::string(posture) + R"("})";
}

// The application, instance and actor address come from the fixture's constants. A test varies the
// provider and expiry through the arguments and any other field on the returned value before
// storing it. The account space as_0001 is what the selection test plays against a record of
// as_0002.
session::DesktopLinkedSession linked_session(std::string provider, std::string expires = "2100-01-01T00:00:00Z") {
  return session::DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = "prn_0001",
      .accountSpaceId = "as_0001",
      .accountSpaceRevision = 2,
      .actorRegistrationId = "reg-0001",
      .actorBaseUrl = kActorUrl,
      .deviceId = "device-0001",
      .appInstanceId = std::string(kInstance),
      .applicationId = std::string(kApp),
      .platform = "linux",
      .signerIdentity = "signer.tarnwick",
      .runtimeFamilies = {"home"},
      .authProvider = std::move(provider),
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "2029-01-01T00:00:00+00:00",
      .expiresAt = std::move(expires),
  };
}

class ConnectionStatus : public GateFixture {
 protected:
  // Stores a session as the sign-in would; the write checks it at a time
  // before its expiry, so an expired one can be stored too.
  void store_session(const session::DesktopLinkedSession& linked) {
    auto gateway = gateway::open_gateway_client(store_, kApp, kInstance);
    // A failed ASSERT leaves this helper only; the calling test carries on and then fails on its
    // own expectations, so the first reported failure is the one to read.
    ASSERT_TRUE(gateway);
    // The sessions the tests store as expired end on 2026-01-01, seven months after this instant.
    // An expiry passed to linked_session has to stay later than this clock for the write to
    // succeed.
    ManualClock before(*parse_rfc3339("2025-06-01T00:00:00Z"));
    ASSERT_TRUE(session::store_installed_session_credential(*gateway, std::string(40, 'a'), std::nullopt, linked,
                                                            before));
  }
};

// State and label are decided separately. The state follows the exact disposition text: "Ready"
// with a capital and "anything" both fall back to link_required. The label follows the account id,
// and an empty id counts as none, so the "" row still says that no account is connected. The
// posture stays disconnected in all six rows.
TEST_F(ConnectionStatus, WithoutSessionTheDispositionNamesTheState) {
  struct Row {
    const char* disposition;
    std::optional<std::string> account;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ready", std::nullopt, view_json("chatterly_approval_available", "No account connected", "disconnected")},
      {"Ready", std::nullopt, view_json("link_required", "No account connected", "disconnected")},
      {"account_choice_required", "dacc_1",
       view_json("account_choice_required", "Quillmarsh Device Account", "disconnected")},
      {"reauthentication_required", "", view_json("reauthentication_required", "No account connected", "disconnected")},
      {"device_native_start_available", std::nullopt,
       view_json("device_native_start_available", "No account connected", "disconnected")},
      {"anything", "dacc_2", view_json("link_required", "Quillmarsh Device Account", "disconnected")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.disposition);
    disposition_ = {row.disposition, row.account, std::nullopt};
    auto answer = run("desktop_connection_status");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, row.expected);
  }
  // One status command costs one disposition request, so six rows must leave six requests; a retry
  // or a skipped call would show here.
  EXPECT_EQ(count_operation("bootstrap_disposition"), rows.size());
  // Taken after the last command has run and held to the end of the test, while the loop below
  // walks the recorded requests.
  std::lock_guard lock(mutex_);
  for (const auto& request : sent_) {
    // Other operations may be recorded in between; the sibling application's identifier is
    // expected in the disposition requests alone.
    if (request.find("operation")->as_string() != "bootstrap_disposition") continue;
    EXPECT_EQ(request.find("payload")->find("preferredSourceApplicationId")->as_string(),
              "com.tarnwick.desktop.chatterly");
  }
}

TEST_F(ConnectionStatus, AnExpiredRefreshableSessionAsksForARefresh) {
  // Stored while the helper's clock reads 2025, this session has run out by the time the command
  // looks at it.
  store_session(linked_session("device_native", "2026-01-01T00:00:00Z"));
  auto answer = run("desktop_connection_status");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            view_json("session_refresh_required", "Unified Quillmarsh account", "protected_on_this_computer"));
  // The stored session alone gives the answer: a session that can be refreshed must not lead to a
  // question about the disposition.
  EXPECT_EQ(count_operation("bootstrap_disposition"), 0u);
}

TEST_F(ConnectionStatus, AnExpiredSessionThatCannotBeRefreshedFallsBackToTheDisposition) {
  auto linked = linked_session("device_native", "2026-01-01T00:00:00Z");
  // This is the one difference from the session in the test before, so the runtime family decides
  // whether an expired session counts as refreshable. Storing it still succeeds; it is the later
  // reading that passes it over.
  linked.runtimeFamilies = {"other-family"};
  store_session(linked);
  // The disposition here differs from link_required on purpose, so the answer shows that the
  // service's reply was used and not a default.
  disposition_ = {"device_native_start_available", std::nullopt, std::nullopt};
  auto answer = run("desktop_connection_status");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, view_json("device_native_start_available", "No account connected", "disconnected"));
}

// The session stays the same while the account list changes. No accounts at all, or one selected
// and aligned account of the session's space, leave the state at keystead_approval_required. Two
// selected accounts, or a selected one still pending, ask for a choice, and a single selection of
// another space asks for a new sign-in. Label and posture come from the session, so they do not
// move.
TEST_F(ConnectionStatus, WithSessionTheSelectionDecidesTheWords) {
  struct Row {
    const char* name;
    std::vector<account_service::DeviceAccountRecord> accounts;
    std::string expected;
  };
  auto other_space = account("dacc_2", "B", true);
  // The stored session belongs to as_0001, so this record is selected and aligned but points at
  // another space.
  other_space.actorAccountSpaceId = "as_0002";
  const std::vector<Row> rows = {
      {"matching selection", {account("dacc_1", "A", true)},
       view_json("keystead_approval_required", "Unified Quillmarsh account", "verified_account")},
      {"empty list", {}, view_json("keystead_approval_required", "Unified Quillmarsh account", "verified_account")},
      {"two selected", {account("dacc_1", "A", true), account("dacc_2", "B", true)},
       view_json("account_choice_required", "Unified Quillmarsh account", "verified_account")},
      {"one selected of another space", {other_space},
       view_json("reauthentication_required", "Unified Quillmarsh account", "verified_account")},
      {"selected but not aligned", {account("dacc_1", "A", true, "pending")},
       view_json("account_choice_required", "Unified Quillmarsh account", "verified_account")},
  };
  // Stored once for all rows, since the status command is expected to leave the session in place.
  // The browser provider is what gives the verified_account posture; device_native sessions show
  // protected_on_this_computer.
  store_session(linked_session("desktop_browser_authorization"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The inner block releases the mutex before the command runs, so the command is never
      // executed with it held by this thread.
      std::lock_guard lock(mutex_);
      accounts_ = row.accounts;
    }
    auto answer = run("desktop_connection_status");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, row.expected);
  }
}

// Two conditions have to hold together, and the steps switch them one at a time: no host check
// set, host ready without an account, both present, host no longer ready, and a host check that
// fails. Only the middle step answers connected.
TEST_F(ConnectionStatus, ADeviceNativeSessionIsConnectedOnlyWithAReadyHostAndAnAccount) {
  store_session(linked_session("device_native"));
  const auto waiting = view_json("keystead_approval_required", "Unified Quillmarsh account", "protected_on_this_computer");
  EXPECT_EQ(run("desktop_connection_status").text, waiting);

  bool ready = true;
  // The flag is captured by reference, so setting it to false further down changes what the
  // installed check returns without installing it again.
  services_->protected_host_ready = [&ready](const services::ActorClient&,
                                             const session::DesktopLinkedSession&) -> Outcome<bool> { return ready; };
  EXPECT_EQ(run("desktop_connection_status").text, waiting) << "no account yet";
  accounts_ = {account("dacc_1", "A", true)};
  EXPECT_EQ(run("desktop_connection_status").text,
            view_json("connected", "Unified Quillmarsh account", "keystead_host_approved"));
  ready = false;
  EXPECT_EQ(run("desktop_connection_status").text, waiting);
  services_->protected_host_ready = [](const services::ActorClient&, const session::DesktopLinkedSession&) -> Outcome<bool> {
    return fail("actor unreachable");
  };
  // The error text "actor unreachable" must not reach the page: a failed check counts as not
  // ready, and the command still gives its ordinary status.
  EXPECT_EQ(run("desktop_connection_status").text, waiting) << "a failed host check only withholds connected";
}

TEST_F(ConnectionStatus, AnotherApplicationIsRefused) {
  // The identifier differs from the right one by a trailing blank, so the comparison has to be
  // exact, with no trimming.
  caller_.applicationId = "com.tarnwick.desktop.quillmarsh ";
  for (const char* command : {"desktop_connection_status", "start_device_native_account"}) {
    SCOPED_TRACE(command);
    auto answer = run(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "The OS-verified application is not Quillmarsh.");
  }
  // The caller is checked before a gateway key is created, so a refused application leaves no key
  // entry in the store, not even through the start command.
  EXPECT_FALSE(stored(gateway::kGatewayKeyEntryPrefix));
}

TEST_F(ConnectionStatus, WithoutAnAccountServiceItsSentenceIsTheAnswer) {
  // The factory itself fails, so no client exists to send a request. The command must pass on this
  // sentence unchanged, with no prefix of its own.
  services_->account_service = [] { return Outcome<account_service::AccountServiceClient>(fail("desktop account service request failed: Account Service installation record is invalid")); };
  auto answer = run("desktop_connection_status");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "desktop account service request failed: Account Service installation record is invalid");
}

// Labels sort by byte, so "Beta" comes before "beta" and the label of z's comes last. The two
// "beta" rows come out as dacc_2 then dacc_3, which is both their id order and their input order.
// "alpha" is missing because its alignment is spelled "Aligned", and that match is exact.
TEST_F(ConnectionStatus, ChooserListsAlignedAccountsInLabelOrder) {
  auto with_detail = account("dacc_3", "beta");
  with_detail.display.detail = "Work laptop";
  auto long_detail = account("dacc_4", "Beta");
  // At 121 characters the detail is dropped to null and its row stays, whereas an overlong label
  // refuses the whole list. The 80-character label below is still accepted.
  long_detail.display.detail = std::string(121, 'd');
  accounts_ = {account("dacc_2", "beta", true), with_detail, long_detail, account("dacc_1", "alpha", false, "Aligned"),
               account("dacc_0", std::string(80, 'z'))};
  accounts_[0].defaultAccount = true;
  auto answer = run("list_device_account_choices");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            R"([{"deviceAccountId":"dacc_4","label":"Beta","detail":null,"selected":false,"defaultAccount":false},)"
            R"({"deviceAccountId":"dacc_2","label":"beta","detail":null,"selected":true,"defaultAccount":true},)"
            R"({"deviceAccountId":"dacc_3","label":"beta","detail":"Work laptop","selected":false,"defaultAccount":false},)"
            R"({"deviceAccountId":"dacc_0","label":")" +
                std::string(80, 'z') + R"(","detail":null,"selected":false,"defaultAccount":false}])");
  EXPECT_EQ(count_operation("describe_caller"), 0u);
}

TEST_F(ConnectionStatus, ChooserRefusesBadLabelsAndTooManyRows) {
  // One character more than the longest label accepted above. A single bad label refuses the whole
  // answer rather than hiding its row.
  accounts_ = {account("dacc_1", std::string(81, 'x'))};
  EXPECT_EQ(run("list_device_account_choices").text, "The Device Account label is invalid.");
  // The same bad label on a pending account does no harm: the alignment filter runs first, so the
  // label is never judged and the list is simply empty.
  accounts_ = {account("dacc_1", std::string(81, 'x'), false, "pending")};
  EXPECT_EQ(run("list_device_account_choices").text, "[]");
  accounts_.clear();
  // Indexes 0 to 31 are aligned and 32 to 39 are not. The forty records therefore give 32 rows,
  // which shows that the bound counts what is left after the filter and not what the service sent.
  for (int i = 0; i < 40; ++i) accounts_.push_back(account("dacc_" + std::to_string(i), "L", false, i < 32 ? "aligned" : "x"));
  auto answer = run("list_device_account_choices");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(json::parse(answer.text)->as_array().size(), 32u);
  // The 33rd aligned account passes the bound, and the command refuses instead of cutting the list
  // short.
  accounts_.push_back(account("dacc_extra", "L"));
  EXPECT_EQ(run("list_device_account_choices").text, "The Device Account chooser exceeds its bounded inventory.");
}

TEST_F(ConnectionStatus, SelectingAnAccountSendsItAndAnswersTheNewStatus) {
  accounts_ = {account("dacc_1", "A", false, "pending"), account("dacc_2", "B")};
  // Respectively an account that is not aligned, the right id in another case, and an id the
  // service does not list. All three get the same sentence, so the page cannot tell them apart.
  for (const char* refused : {"dacc_1", "DACC_2", "dacc_9"}) {
    SCOPED_TRACE(refused);
    auto answer = run("select_device_account", {{"deviceAccountId", refused}});
    EXPECT_EQ(answer.text, "The selected Device Account is not available to this installation.");
  }
  // The choice is checked against the list before anything is sent, so the refused ids never reach
  // the service as a selection.
  EXPECT_EQ(count_operation("select_account"), 0u);
  // No session is stored in this test, so the status answered after the selection comes from this
  // disposition.
  disposition_ = {"account_choice_required", "dacc_2", std::nullopt};
  auto answer = run("select_device_account", {{"deviceAccountId", "dacc_2"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, view_json("account_choice_required", "Quillmarsh Device Account", "disconnected"));
  std::lock_guard lock(mutex_);
  // Points into the recorded requests, so it may be used only while the lock above is held. The
  // loop keeps the last match.
  const json::Value* select = nullptr;
  for (const auto& request : sent_) {
    if (request.find("operation")->as_string() == "select_account") select = &request;
  }
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->find("payload")->find("deviceAccountId")->as_string(), "dacc_2");
  const auto& now = select->find("payload")->find("now")->as_string();
  // A UTC time with milliseconds, such as 2025-06-01T00:00:00.000Z, has 10 characters of date, the
  // T, 12 of time and the Z, which makes 24.
  EXPECT_EQ(now.size(), 24u);
  EXPECT_EQ(now.back(), 'Z');
}

TEST_F(ConnectionStatus, SelectingNeedsItsArgument) {
  auto answer = run("select_device_account");
  EXPECT_FALSE(answer.ok);
  // Only the start is compared, which fixes the argument and command names but leaves the wording
  // of the reason after them free.
  EXPECT_EQ(answer.text.rfind("invalid args `deviceAccountId` for command `select_device_account`", 0), 0u)
      << answer.text;
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
