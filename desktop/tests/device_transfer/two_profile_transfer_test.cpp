// Keys moved between two desktop profiles on one machine, each its own
// installation with its own custody helper, vault and credential store: the
// target begins a receive, the source creates the transfer (its host proven
// to the Actor service, which authorizes the source key), the target
// previews and imports through its helper, and the source confirms with the
// receipt the person carried back. Every step is one run of the installed
// command runner, which starts the real custody helper (vault keys in swtpm).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "desktop/tests/device_transfer/two_profile_fixture.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"
#include "tests/support/fake_source_authorizations.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWifMain = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";

using RunnerAnswer = runner_fixture::Answer;
using profile_account_service::TransferProfile;

class TwoProfileTransfer : public profile_account_service::TwoProfileTest {
 protected:
  void SetUp() override {
    TwoProfileTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_profile(source_, "app-source", actor_);
    install_profile(target_, "app-target", actor_);
  }

  RunnerAnswer run(const TransferProfile& p, std::string_view command, const json::Value& args,
                   std::string_view proof_key = {}) const {
    return run_profile(p, actor_, command, args, proof_key);
  }

  static json::Value object(json::Value::Object members) { return json::Value(std::move(members)); }

  test_support::FakeSourceAuthorizations actor_;
  TransferProfile source_, target_;
};

TEST_F(TwoProfileTransfer, KeysMoveFromSourceToTargetAndTheSourceConfirms) {
  // Two keys on the source: one made there, one imported.
  const json::Value request = *json::parse(R"(["Moving","mainnet","signin","signin","identity"])");
  auto made = run(source_, "portable_key_generate", object({{"request", request}}));
  ASSERT_TRUE(made.ok) << made.text;
  auto imported = run(source_, "portable_key_import_wif",
                      object({{"request", request}, {"privateKeyWif", std::string(kWifMain)}}));
  ASSERT_TRUE(imported.ok) << imported.text;
  const std::string made_ref = made.value().find("keyRef")->as_string();
  const std::string imported_ref = imported.value().find("keyRef")->as_string();

  // The target shows its invitation and its comparison code.
  auto begun = run(target_, "portable_key_begin_receive_transfer", object({}));
  ASSERT_TRUE(begun.ok) << begun.text;
  const json::Value invitation = begun.value();
  const std::string comparison_code = invitation.find("comparisonCode")->as_string();
  const json::Value invitation_frames = *invitation.find("invitationFrames");

  auto create_args = [&](std::string code) {
    return object({{"invitationFrames", invitation_frames},
                   {"comparisonCode", std::move(code)},
                   {"keyRefs", json::Value(json::Value::Array{made_ref, imported_ref})},
                   {"includeSeed", false},
                   {"highRiskConfirmed", true}});
  };
  const std::string wrong_code = comparison_code == "000000" ? "111111" : "000000";
  EXPECT_EQ(run(source_, "portable_key_create_device_transfer", create_args(wrong_code)).sentence(),
            "device transfer comparison code does not match");
  // A host the Actor service cannot recognise by its proof gets nothing.
  auto unproven = run(source_, "portable_key_create_device_transfer", create_args(comparison_code), "another key");
  EXPECT_FALSE(unproven.ok);
  EXPECT_TRUE(unproven.sentence().starts_with("actor-hub rejected the request (401")) << unproven.text;
  EXPECT_EQ(actor_.refused(), 1u);

  auto created = run(source_, "portable_key_create_device_transfer", create_args(comparison_code));
  ASSERT_TRUE(created.ok) << created.text;
  EXPECT_EQ(actor_.issued_to(), std::vector<std::string>{"app-source"});
  const json::Value offer = created.value();
  const json::Value envelope_frames = *offer.find("envelopeFrames");
  const std::string transfer_code = offer.find("transferCode")->as_string();

  // The target reviews what the import would do.
  auto transfer_args = [&](std::string code) {
    return json::Value::Object{{"envelopeFrames", envelope_frames},
                               {"comparisonCode", comparison_code},
                               {"transferCode", std::move(code)}};
  };
  auto mistyped = run(target_, "portable_key_device_transfer_import_preview",
                      json::Value(transfer_args(transfer_code == "000000" ? "111111" : "000000")));
  EXPECT_FALSE(mistyped.ok);
  auto previewed = run(target_, "portable_key_device_transfer_import_preview", json::Value(transfer_args(transfer_code)));
  ASSERT_TRUE(previewed.ok) << previewed.text;
  const json::Value preview = previewed.value();
  EXPECT_EQ(preview.find("replicationId")->as_string(), offer.find("replicationId")->as_string());
  const json::Value& comparison = *preview.find("comparison");
  EXPECT_EQ(comparison.find("summary")->find("addCount")->as_unsigned(), 2u);
  EXPECT_EQ(comparison.find("summary")->find("conflictCount")->as_unsigned(), 0u);

  auto imported_view =
      run(target_, "portable_key_import_device_transfer", runner_fixture::import_arguments(transfer_args(transfer_code), preview));
  ASSERT_TRUE(imported_view.ok) << imported_view.text;
  const json::Value view = imported_view.value();
  const std::string receipt_json = view.find("receiptJson")->as_string();
  const json::Value& receipt = *view.find("receipt");
  EXPECT_EQ(receipt.find("addedKeyRefs")->as_array().size(), 2u);

  // The target's vault now holds the source's two public keys.
  auto inventory = [&](const TransferProfile& p) {
    std::vector<std::string> keys;
    const json::Value listed = run(p, "portable_key_inventory", object({})).value();
    for (const auto& k : listed.as_array()) {
      keys.push_back(k.find("publicKeyCompressed")->as_string());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(inventory(target_), inventory(source_));

  // The source confirms once the person typed the phrase exactly.
  const std::string source_receipt_id = offer.find("sourceReceiptId")->as_string();
  auto sloppy = run(source_, "portable_key_confirm_source_transfer",
                    object({{"sourceReceiptId", source_receipt_id},
                            {"targetReceiptJson", receipt_json},
                            {"confirmationText", "I verified the target import"}}));
  EXPECT_EQ(sloppy.sentence(), "type I VERIFIED THE TARGET IMPORT to confirm replication");
  auto confirmed = run(source_, "portable_key_confirm_source_transfer",
                       object({{"sourceReceiptId", source_receipt_id},
                               {"targetReceiptJson", receipt_json},
                               {"confirmationText", "I VERIFIED THE TARGET IMPORT"}}));
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.value().find("confirmed")->as_bool(), true);
  EXPECT_EQ(confirmed.value().find("targetImportReceiptId")->as_string(), receipt.find("receiptId")->as_string());
}

}  // namespace
}  // namespace quillmarsh::desktop
