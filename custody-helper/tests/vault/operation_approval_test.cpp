// Each approval the vault key asks for names the operation it serves, and an
// operation that reveals private keys or removes one is approved for itself:
// an approval given for another operation of the same request does not
// carry over to it.

#include <deque>
#include <functional>
#include <set>

#include "custody-helper/src/executor.hpp"
#include "custody-helper/tests/vault/vault_fixture.hpp"

namespace quillmarsh::custody_helper::testing {
namespace {

using platform::PresenceOutcome;

constexpr std::string_view kBackupPassphrase = "correct horse battery";
constexpr std::string_view kList = "list the portable keys";

class OperationApprovalTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A fresh vault's root is made, not unwrapped: nobody is asked.
    auto made = request_as("create a portable key", [] { return generate_portable_key(key_request("a")); });
    ASSERT_TRUE(made) << made.error().message;
    key_ref_ = made->keyRef;
    ASSERT_TRUE(approver_->requests().empty());
  }

  std::vector<std::string> purposes() const {
    std::vector<std::string> out;
    for (const auto& r : approver_->requests()) out.push_back(r.purpose);
    return out;
  }

  std::string key_ref_;
};

TEST_F(OperationApprovalTest, TheOperationsOwnApprovalServesItOnce) {
  const std::string ref = key_ref_;
  struct Case {
    std::string_view purpose;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {kPurposeExportBackup,
       [&] { return export_encrypted_backup({ref}, false, "host-1", false, kBackupPassphrase).has_value(); }},
      {kPurposeExportTransfer, [&] { return build_portable_key_bundle({ref}, false, "host-1", false, true).has_value(); }},
  };
  for (const auto& c : cases) {
    const std::size_t before = approver_->requests().size();
    EXPECT_TRUE(request_as(c.purpose, c.run)) << c.purpose;
    const auto asked = purposes();
    ASSERT_EQ(asked.size(), before + 1) << c.purpose << ": one operation, one prompt";
    EXPECT_EQ(asked.back(), c.purpose);
    EXPECT_EQ(approver_->requests().back().operation, "decrypt");
  }
}

TEST_F(OperationApprovalTest, AnApprovalForAnotherOperationDoesNotCarryOver) {
  // Listing is approved; the export in the same request asks again, in its
  // own words, and a refusal there reveals nothing.
  approver_->set_script({PresenceOutcome::Approved, PresenceOutcome::Declined});
  const std::string ref = key_ref_;
  auto outcome = request_as(kList, [&] {
    auto listed = list_key_descriptors();
    EXPECT_TRUE(listed) << listed.error().message;
    return export_encrypted_backup({ref}, false, "host-1", false, kBackupPassphrase);
  });
  EXPECT_FALSE(outcome);
  EXPECT_EQ(purposes(), (std::vector<std::string>{std::string(kList), std::string(kPurposeExportBackup)}));

  // The same for a removal: refused, the key stays.
  approver_->set_script({PresenceOutcome::Approved, PresenceOutcome::Declined});
  auto removed = request_as(kList, [&] {
    (void)list_key_descriptors();
    return remove_key(ref, "REMOVE " + ref);
  });
  EXPECT_FALSE(removed);
  EXPECT_EQ(purposes().back(), kPurposeRemoveKey);
  approver_->set_script({PresenceOutcome::Approved});
  auto listed = request_as(kList, [] { return list_key_descriptors(); });
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);

  // An approval given once serves once: a second export in one request asks
  // again even though the first was approved for exactly that.
  const std::size_t before = approver_->requests().size();
  EXPECT_TRUE(request_as(kPurposeExportBackup, [&] {
    return export_encrypted_backup({ref}, false, "host-1", false, kBackupPassphrase).has_value() &&
           export_encrypted_backup({ref}, false, "host-1", false, kBackupPassphrase).has_value();
  }));
  EXPECT_EQ(approver_->requests().size(), before + 2);
}

TEST_F(OperationApprovalTest, EveryOperationHasWordsOfItsOwn) {
  // The helper's words, never the caller's: one short printable line each,
  // and the ones that reveal or remove keys say so.
  const std::vector<PortableCustodyOperation> operations = {
      op::ListKeyDescriptors{},     op::GenerateKey{},           op::ImportWif{},
      op::PrepareRecoveryPhrase{},  op::ImportRecoveryPhrase{},  op::GenerateFromRecoveryPhrase{},
      op::UpdateKey{},              op::RemoveKey{},             op::CompareEncryptedBackup{},
      op::DescribeEncryptedBackup{}, op::ImportEncryptedBackup{}, op::CompareDeviceTransfer{},
      op::ValidateDeviceTransferApproval{}, op::ImportDeviceTransfer{}, op::ExportEncryptedBackup{},
      op::ExportDeviceTransfer{},   op::SignDigest{}};
  ASSERT_EQ(operations.size(), portable_custody_operation_names().size());
  std::set<std::string_view> seen;
  for (const auto& operation : operations) {
    const std::string_view words = operation_purpose(operation);
    EXPECT_FALSE(words.empty()) << operation.index();
    EXPECT_TRUE(platform::is_valid_use_purpose(words)) << words;
    EXPECT_TRUE(seen.insert(words).second) << words << " is shared";
  }
  EXPECT_EQ(operation_purpose(op::ExportEncryptedBackup{}), kPurposeExportBackup);
  EXPECT_EQ(operation_purpose(op::ExportDeviceTransfer{}), kPurposeExportTransfer);
  EXPECT_EQ(operation_purpose(op::RemoveKey{}), kPurposeRemoveKey);
}

}  // namespace
}  // namespace quillmarsh::custody_helper::testing
