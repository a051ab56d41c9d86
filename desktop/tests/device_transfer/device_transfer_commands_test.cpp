// The device-transfer commands as the table runs them, with an in-memory
// credential store for the one-use recipient and the ledger: what the page
// receives, the refusals that come before any helper or service is asked,
// and the receipt argument cleared whichever way a confirmation ends.

#include <functional>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

// One shape for both outcomes: text is the command's result when ok is true and the error message
// otherwise.
struct Answer {
  bool ok = false;
  std::string text;
};

// Only the host context and the credential store are supplied here. GoogleTest builds a new
// fixture for each test, so every test starts with an empty credential map and no pending
// invitation.
class DeviceTransferCommands : public ::testing::Test {
 protected:
  DeviceTransferCommands() {
    auto services = std::make_shared<DesktopServices>();
    // services_ and the environment share one object, so a test that replaces a function through
    // services_ changes what the next command sees.
    services_ = services;
    services->custody_host_context = []() -> Outcome<CustodyHostContext> {
      return CustodyHostContext{"app-target", "reg-app-target"};
    };
    // Each call builds a new store over the same shared map. That is how a recipient saved by one
    // command is found by the next; a map made inside the lambda would forget it between commands.
    services->credential_store = [map = map_]() -> std::optional<custody::CredentialStore> {
      return custody::CredentialStore::in_memory(map);
    };
    environment_.services = services;
  }

  // Runs the table's body for the command and flattens its outcome into an Answer. Pass keep to
  // inspect the arguments after the command has finished; otherwise they go away with the local
  // invocation. The args must be valid JSON and the command must be in the table.
  Answer run(std::string_view command, std::string_view args, Invocation* keep = nullptr) {
    Invocation local{std::string(command), *json::parse(args), "main",
                     std::make_shared<Resolver>([](bool, std::string) {})};
    Invocation& invocation = keep != nullptr ? *keep : local;
    // The move comes before the call is built, so the command works on the caller's invocation and
    // its clearing is visible there.
    if (keep != nullptr) invocation = std::move(local);
    CommandCall call(invocation, environment_);
    auto answered = table_.find(command)->body(call);
    return answered ? Answer{true, answered->text} : Answer{false, answered.error().message};
  }

  std::shared_ptr<DesktopServices> services_;
  // Held by the fixture as well as by the store function, so a test can switch to another map and
  // later come back to this one with its contents intact.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  CommandEnvironment environment_;
  CommandTable table_ = backend_command_table();
};

TEST_F(DeviceTransferCommands, BeginShowsTheInvitationAndCancelClearsIt) {
  auto begun = run("portable_key_begin_receive_transfer", "{}");
  ASSERT_TRUE(begun.ok) << begun.text;
  auto value = json::parse(begun.text);
  ASSERT_TRUE(value);
  EXPECT_TRUE(begun.text.starts_with("{\"invitationId\":\"kri_"));
  // Decodes the frames in the order a receiver needs: JSON to frame records, frames to one
  // carrier, carrier payload to the invitation. Each step is asserted because the next
  // dereferences its result.
  auto frames = json::read_list_value(key_transfer::carrier_frame_desc(), *value->find("invitationFrames"));
  ASSERT_TRUE(frames);
  auto carrier = key_transfer::reassemble_carrier_frames(*frames);
  ASSERT_TRUE(carrier);
  auto invitation = key_transfer::deserialize_key_replication_invitation(carrier->payload);
  ASSERT_TRUE(invitation);
  // The host reference is built from the fixture's host context: "app-target" becomes
  // "keystead-host:app-target".
  EXPECT_EQ(invitation->targetHostRef, "keystead-host:app-target");
  EXPECT_EQ(invitation->comparisonCode, value->find("comparisonCode")->as_string());

  // The first recipient is still in the shared map, so a second begin is refused. Cancelling
  // removes it, which the successful begin at the end proves.
  EXPECT_EQ(run("portable_key_begin_receive_transfer", "{}").text,
            "another device transfer invitation is already active");
  auto cancelled = run("portable_key_cancel_receive_transfer", "{}");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_TRUE(run("portable_key_begin_receive_transfer", "{}").ok);
}

TEST_F(DeviceTransferCommands, RefusalsBeforeAnyHelperOrService) {
  const struct {
    std::string_view command;
    std::string_view args;
    std::string sentence;
  } cases[] = {
      {"portable_key_create_device_transfer",
       R"({"invitationFrames":[],"comparisonCode":"123456","keyRefs":["k"],"includeSeed":false,"highRiskConfirmed":false})",
       "recipient-bound private-key transfer requires explicit high-risk confirmation"},
      {"portable_key_device_transfer_import_preview",
       R"({"envelopeFrames":[],"comparisonCode":"123456","transferCode":"123456"})",
       "one-use recipient is unavailable"},
      {"portable_key_confirm_source_transfer",
       R"({"sourceReceiptId":"krrc_1","targetReceiptJson":"{}","confirmationText":"i verified the target import"})",
       "type I VERIFIED THE TARGET IMPORT to confirm replication"},
  };
  // Comparing the whole sentence pins down which check refused. The first row has no frames
  // either, yet the missing confirmation is what gets reported; the second finds no recipient
  // because no begin ran; the third shows that the confirmation text is case-sensitive.
  for (const auto& c : cases) {
    auto answer = run(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.text, c.sentence) << c.command;
  }
  // A frame with only a format cannot be read as a frame record, and the message has to name the
  // argument that failed.
  auto bad_frames = run("portable_key_device_transfer_import_preview",
                        R"({"envelopeFrames":[{"format":"x"}],"comparisonCode":"1","transferCode":"2"})");
  EXPECT_FALSE(bad_frames.ok);
  EXPECT_NE(bad_frames.text.find("envelopeFrames"), std::string::npos) << bad_frames.text;
}

// A person who pastes this device's own invitation into its own source
// step: refused before the actor is asked for a source authorization (this
// fixture has no actor: any later step would fail with another sentence),
// whether this installation holds the recipient or another installation of
// the same device made it; the recipient is left as it was.
TEST_F(DeviceTransferCommands, AnInvitationOfThisSameDeviceIsRefusedAndNothingIsConsumed) {
  // Begin has to run before any row rearranges the services, so that the invitation names
  // "app-target" and its recipient lands in map_.
  auto begun = run("portable_key_begin_receive_transfer", "{}");
  ASSERT_TRUE(begun.ok) << begun.text;
  auto value = json::parse(begun.text);
  ASSERT_TRUE(value);
  // Reuses the real frames and their matching code, and confirms the high risk, so that neither a
  // bad invitation nor a missing confirmation can be the reason for the refusal.
  const std::string create = R"({"invitationFrames":)" + json::write_compact(*value->find("invitationFrames")) +
                             R"(,"comparisonCode":")" + value->find("comparisonCode")->as_string() +
                             R"(","keyRefs":["pk_one"],"includeSeed":false,"highRiskConfirmed":true})";
  const std::string refused =
      "this invitation was made on this device; keys can be transferred only to another device, and nothing was sent";
  const struct {
    const char* how;
    std::function<void()> arrange;
  } cases[] = {
      {"this installation holds the recipient, under a host made anew since",
       [this] {
         // The host no longer matches the "app-target" named in the invitation, while the
         // registration and the stored recipient stay as they were.
         services_->custody_host_context = []() -> Outcome<CustodyHostContext> {
           return CustodyHostContext{"app-target-2", "reg-app-target"};
         };
       }},
      {"another installation of this device made it",
       [this] {
         // Rows share the fixture, so the host changed by the previous row has to be put back
         // here.
         services_->custody_host_context = []() -> Outcome<CustodyHostContext> {
           return CustodyHostContext{"app-target", "reg-app-target"};
         };
         // The capture is initialized once, giving an empty map that holds no recipient. The
         // invitation can then be recognized only through the host context.
         services_->credential_store = [map = std::make_shared<custody::StoredCredentialMap>()]()
             -> std::optional<custody::CredentialStore> { return custody::CredentialStore::in_memory(map); };
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto answer = run("portable_key_create_device_transfer", create);
    EXPECT_FALSE(answer.ok) << c.how;
    EXPECT_EQ(answer.text, refused) << c.how;
  }
  // The recipient this installation made is still waiting for a transfer.
  services_->credential_store = [map = map_]() -> std::optional<custody::CredentialStore> {
    // Back to the first map: had a refused transfer consumed the recipient, this begin would
    // succeed, as it does after a cancel.
    return custody::CredentialStore::in_memory(map);
  };
  EXPECT_EQ(run("portable_key_begin_receive_transfer", "{}").text, "another device transfer invitation is already active");
}

TEST_F(DeviceTransferCommands, ConfirmationClearsTheReceiptArgument) {
  // Filled by run, which moves the parsed invocation into it before the command starts.
  Invocation kept;
  auto answer = run("portable_key_confirm_source_transfer",
                    R"({"sourceReceiptId":"krrc_1","targetReceiptJson":"{\"receiptId\":\"kir_secret\"}",)"
                    R"("confirmationText":"I VERIFIED THE TARGET IMPORT"})",
                    &kept);
  EXPECT_FALSE(answer.ok);
  // The confirmation text is exact this time, so the command gets as far as the receipt and fails
  // there, after having read it.
  EXPECT_EQ(answer.text, "target import receipt is invalid");
  EXPECT_EQ(std::get<json::Value>(kept.arguments).find("targetReceiptJson")->as_string(), "");
}

}  // namespace
}  // namespace quillmarsh::desktop
