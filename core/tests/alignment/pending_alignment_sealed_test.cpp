// The pending alignment through the real sealed credential store on a
// software TPM: it outlives the client that stored it, and a sealed form
// that cannot be opened is reported and left where it is.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/alignment/pending_alignment.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"
#include "core/tests/custody/custody_fixtures.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreErrorKind;

// Stores, loads and deletes a pending alignment through credential stores that seal with the
// fixture's TPM keys. Each call of sealed_gateway() makes a separate client, while the keys, the
// app data directory and the in-memory credentials belong to the fixture, so a record can pass
// from one client to the next. The tests look at credentials_ directly to see the stored form that
// the clients do not show.
class PendingAlignmentSealedTest : public custody::testing::TpmTest {
 protected:
  void SetUp() override {
    // This override hides the base SetUp from GoogleTest, so it has to be called here.
    TpmTest::SetUp();
    // The mode of a new directory depends on the umask, so it is then set to 0700, for the owner
    // alone.
    std::filesystem::create_directories(app_data_);
    ::chmod(app_data_.c_str(), 0700);
  }
  // The client key is generated anew on each call, so a record that loads through a later client
  // cannot depend on the key of the one that stored it. The lambda keeps this, so a client must
  // not outlive the fixture.
  gateway::GatewayClient sealed_gateway() {
    custody::CredentialStore store(custody::SealedCredentialPlatform{
        *keys_, credentials_, [this] { return std::optional<std::string>(app_data_.string()); }});
    return gateway::GatewayClient(std::string(testing::kApp), std::string(testing::kInstance),
                                  crypto::P256PrivateKey::generate(), std::move(store));
  }
  static DesktopPendingAlignment record() {
    return DesktopPendingAlignment{
        .contract = std::string(kPendingAlignmentContract),
        .actorBaseUrl = "https://actor.example",
        .alignmentSessionId = "aln_sess_0001",
        .rendezvousNonce = "rdv:nonce:0001",
        .deepLink = "quillmarsh://keystead-align?sessionId=aln_sess_0001",
        .shortCode = "QX7-2K9P",
        .expiresAt = "2026-03-01T12:04:00Z",
        .runtimeFamilies = {"home"},
    };
  }
  // The base class is constructed before this member, so dir_ is ready to use here.
  std::filesystem::path app_data_ = dir_.path() / "app-data";
  platform::InMemoryCredentialStore credentials_;
  ManualClock clock_{testing::at("2026-03-01T12:00:00Z")};
};

TEST_F(PendingAlignmentSealedTest, StoredRecordIsSealedAndReadByALaterClient) {
  // The client is a temporary and is gone when this statement ends; the load below uses another
  // one.
  ASSERT_TRUE(store_pending_alignment(sealed_gateway(), record()));
  auto sealed = credentials_.peek(std::string(testing::kApp), "keystead-alignment-pending-v1:inst-0001");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("aln_sess_0001"), std::string::npos) << "only the sealed envelope is stored";
  auto loaded = load_pending_alignment(sealed_gateway(), clock_);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(*loaded, record());
  delete_pending_alignment(sealed_gateway());
  EXPECT_FALSE(credentials_.peek(std::string(testing::kApp), "keystead-alignment-pending-v1:inst-0001"));
}

TEST_F(PendingAlignmentSealedTest, UnopenableSealedFormIsLeftInPlace) {
  // Goes around the sealing, so the entry holds text that the store cannot open.
  credentials_.put_raw(std::string(testing::kApp), "keystead-alignment-pending-v1:inst-0001", "not an envelope");
  auto loaded = load_pending_alignment(sealed_gateway(), clock_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  // The entry stays, unlike one that opens and turns out to be expired, which the load deletes.
  EXPECT_EQ(credentials_.peek(std::string(testing::kApp), "keystead-alignment-pending-v1:inst-0001"),
            std::optional<std::string>("not an envelope"));
}

TEST_F(PendingAlignmentSealedTest, ExpiredSealedRecordRemovesItself) {
  auto stale = record();
  // One second before the clock's 12:00:00, so the record opens correctly and fails only on its
  // age.
  stale.expiresAt = "2026-03-01T11:59:59Z";
  ASSERT_TRUE(store_pending_alignment(sealed_gateway(), stale));
  EXPECT_FALSE(load_pending_alignment(sealed_gateway(), clock_));
  EXPECT_FALSE(credentials_.peek(std::string(testing::kApp), "keystead-alignment-pending-v1:inst-0001"));
}

}  // namespace
}  // namespace quillmarsh::alignment
