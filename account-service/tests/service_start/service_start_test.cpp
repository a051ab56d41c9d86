// What the service's start does so that its first change after a start
// costs what a later one does: it makes durable every folder it found
// standing (its vault's folder and those above it, made by an earlier
// process), which is done once per process before the first durable write,
// so the first change flushes no folder but the vault's own; and it makes
// the rooms the first stores seal into and read back into. Each fsync of a
// folder in this test program is recorded by the folder it was made on
// (tests/support/folder_flushes.hpp).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/random/random.hpp"
#include "quillmarsh/platform/files.hpp"
#include "tests/support/folder_flushes.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace {

bool& g_recording = quillmarsh::testing::folder_flushes::recording;
std::vector<std::string>& g_flushed = quillmarsh::testing::folder_flushes::flushed;

}  // namespace

namespace quillmarsh::account_service {
namespace {

using testdata::account;

// The service's state opened over the vault at `location`, as the service's
// start opens it for the desktop.
VaultResult<std::unique_ptr<AccountServiceState>> start(const VaultLocation& location,
                                                       std::unique_ptr<MemoryVaultKeyProvider> keys, Clock& clock,
                                                       Random& random) {
  return open_account_service_state(AccountServiceInputs{
      location, std::move(keys), CallerPolicy{"windows", testdata::kSigner, {testdata::kDesktop}}, {}, nullptr, {},
      &clock, &random});
}

TEST(ServiceStart, TheFirstChangeAfterAStartFlushesOnlyTheVaultsFolder) {
  const LocalApplicationIdentity desk{"windows", testdata::kDesktop, "desk-1", testdata::kSigner};
  struct Row {
    const char* what;
    std::vector<std::string> found;  // under the test's folder, found standing by the start
  };
  for (const Row& row : {Row{"the vault's folder", {"/state"}},
                         Row{"the vault's folder and the keys' beside it", {"/state", "/keys/tpm"}}}) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    char real[PATH_MAX] = {};
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    const std::string root(real);
    // The folders above are this process's already, flushed.
    ASSERT_TRUE(platform::create_directories(root));
    ASSERT_TRUE(platform::flush_found_folders());
    // The folders, and the vault, as an earlier process left them.
    for (const auto& found : row.found) ASSERT_TRUE(std::filesystem::create_directories(root + found));
    const std::string folder = root + "/state";
    VaultLocation location{folder + "/device-account-vault-v3.enc", std::nullopt};
    DeterministicRandom random{1};
    auto keys = testdata::memory_keys();
    ASSERT_TRUE(store_vault(location, testdata::snapshot_with({account("a", true), account("b")}), *keys, random));
    // The start: its folders found standing, as the service finds them,
    // and the vault opened.
    for (const auto& found : row.found) ASSERT_TRUE(platform::create_directories(root + found));
    ManualClock clock{testdata::at("2031-05-04T10:20:30Z")};
    auto opened = start(location, std::move(keys), clock, random);
    ASSERT_TRUE(opened) << opened.error().message();
    // The first change after it, and the next.
    for (const char* chosen : {"b", "a"}) {
      SCOPED_TRACE(chosen);
      g_flushed.clear();
      g_recording = true;
      const auto changed = dispatch_request(**opened, SelectAccount{chosen, "2031-05-04T10:20:30Z"}, desk);
      g_recording = false;
      EXPECT_TRUE(changed) << (changed ? "" : changed.error().message());
      EXPECT_EQ(g_flushed, std::vector<std::string>(2, folder)) << "the backup's and the vault's, and nothing else";
    }
  }
}

// The rooms a store seals into, reads the current file back into and writes
// its text in, and the bytes and the text opened, have room for the largest
// vault once the service has started, whether the vault was there or not.
TEST(ServiceStart, TheFirstStoresRoomsAreMadeForTheLargestVault) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "a vault stored before" : "no vault yet");
    testing::TempDir dir;
    VaultLocation location{(dir.path() / "device-account-vault-v3.enc").string(), std::nullopt};
    DeterministicRandom random{1};
    auto keys = testdata::memory_keys();
    if (stored) {
      ASSERT_TRUE(store_vault(location, testdata::snapshot_with({account("a", true)}), *keys, random));
    }
    ManualClock clock{testdata::at("2031-05-04T10:20:30Z")};
    auto opened = start(location, std::move(keys), clock, random);
    ASSERT_TRUE(opened) << opened.error().message();
    const SeenVaultFile& seen = (*opened)->seen;
    for (const RoomBytes* room : {&seen.bytes, &seen.sealRoom, &seen.readRoom}) {
      EXPECT_GE(room->capacity(), kMaxVaultFileBytes);
    }
    EXPECT_GE(seen.text.capacity(), kMaxVaultFileBytes);
    EXPECT_GE(seen.room.capacity(), kMaxVaultFileBytes);
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
