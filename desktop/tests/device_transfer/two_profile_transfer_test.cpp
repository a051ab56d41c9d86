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

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/ipc.hpp"
#include "core/account_service/records.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/session/installed_session.hpp"
#include "quillmarsh/platform/process.hpp"
#include "desktop/tests/device_transfer/two_profile_fixture.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"
#include "tests/support/account_service_pipe.hpp"
#include "tests/support/credential_file.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_source_authorizations.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using profile_account_service::kApp;
using profile_account_service::kSigner;
constexpr std::string_view kWifMain = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";

using runner_fixture::Answer;

// One desktop: its installation folder with the command runner as the
// foreground program and its own custody helper, its state, home and
// credential store, and the account service the test serves for it.
struct Profile {
  std::string instance;
  fs::path dir, root, desktop, credentials;
  std::string proof_key;
  std::string account_pipe;
  std::unique_ptr<quillmarsh::testing::FakeAccountService> account_service;
};

quillmarsh::testing::FakeAnswer answer_account_service(const quillmarsh::testing::FakeRequest& r,
                                                       const std::string& instance) {
  if (auto answered = profile_account_service::answer_identity(r, profile_account_service::operation_of(r), instance)) {
    return std::move(*answered);
  }
  return quillmarsh::testing::FakeAnswer::close();
}

class TwoProfileTransfer : public profile_account_service::TwoProfileTest {
 protected:
  void SetUp() override {
    TwoProfileTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install(source_, "app-source");
    install(target_, "app-target");
  }

  void install(Profile& p, std::string instance) {
    p.instance = std::move(instance);
    p.dir = dir_.path() / p.instance;
    p.root = p.dir / "install";
    install_runner(p.dir, "two-profile-transfer-" + p.instance, p.desktop);
    if (HasFatalFailure()) return;

    // The account service that tells this profile's program who it is.
    p.account_service = serve_account_service(p.account_pipe, [instance = p.instance](
                                                                  const quillmarsh::testing::FakeRequest& r) {
      return answer_account_service(r, instance);
    });
    ASSERT_NE(p.account_service, nullptr);

    // The Actor service knows the host and its gateway proof key; the
    // profile's store holds its linked session.
    p.proof_key = "gateway-proof-key-" + p.instance;
    actor_.add_host(p.instance, "reg-" + p.instance, {"linux", std::string(kApp), std::string(kSigner)}, p.proof_key);
    auto map = std::make_shared<custody::StoredCredentialMap>();
    auto store = custody::CredentialStore::in_memory(map);
    auto gateway = gateway::open_gateway_client(store, kApp, p.instance);
    ASSERT_TRUE(gateway);
    const session::DesktopLinkedSession linked{
        .contract = std::string(session::kLinkedSessionContract),
        .principalId = "prn_0001",
        .accountSpaceId = "as_0001",
        .accountSpaceRevision = 2,
        .actorRegistrationId = "reg-" + p.instance,
        .actorBaseUrl = actor_.base_url() + "/",
        .deviceId = "device-" + p.instance,
        .appInstanceId = p.instance,
        .applicationId = std::string(kApp),
        .platform = "linux",
        .signerIdentity = std::string(kSigner),
        .runtimeFamilies = {"home"},
        .authProvider = "device_native",
        .assuranceClass = "device_key_unattested_desktop",
        .linkedAt = "2029-01-01T00:00:00+00:00",
        .expiresAt = "2100-01-01T00:00:00Z",
    };
    ManualClock before(*parse_rfc3339("2025-06-01T00:00:00Z"));
    ASSERT_TRUE(session::store_installed_session_credential(*gateway, std::string(40, 'a'), std::nullopt, linked,
                                                            before));
    p.credentials = p.dir / "credentials.json";
    ASSERT_TRUE(quillmarsh::testing::save_credential_file(p.credentials, *map));
  }

  Answer run(const Profile& p, std::string_view command, const json::Value& args,
             std::string_view proof_key = {}) const {
    const auto trust_keys = actor_.trust_keys();
    const auto trust = trust_keys.begin();
    const std::string trust_setting =
        trust->first + "=" + base64_encode(std::span<const std::uint8_t>(trust->second.data(), trust->second.size()));
    const std::string account = account_service_setting(p.account_pipe);
    const std::pair<const char*, std::string> settings[] = {
        {"LOCALAPPDATA", (p.dir / "local").string()},
        {"HOME", (p.dir / "home").string()},
        {"QM_TEST_APP_INSTANCE_ID", p.instance},
        {"QM_TEST_CREDENTIAL_FILE", p.credentials.string()},
        {"QM_TEST_ACTOR_URL", actor_.base_url() + "/"},
        {"QM_TEST_GATEWAY_PROOF_KEY", proof_key.empty() ? p.proof_key : std::string(proof_key)},
        {"QM_TEST_ACTOR_TRUST_KEY", trust_setting},
        {"QM_TEST_ACCOUNT_SERVICE", account},
    };
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    return run_runner(p.desktop, command, json::write_compact(args));
  }

  static json::Value object(json::Value::Object members) { return json::Value(std::move(members)); }

  test_support::FakeSourceAuthorizations actor_;
  Profile source_, target_;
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
  auto inventory = [&](const Profile& p) {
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
