#include "core/custody/stored_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "core/tests/custody/custody_fixtures.hpp"

namespace quillmarsh::custody {
namespace {

SecretBytes secret(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::string text_of(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

constexpr std::string_view kService = "com.tarnwick.desktop.quillmarsh";

TEST(StoredCredentialsInMemory, ReadWriteDeleteAndCopies) {
  auto map = std::make_shared<StoredCredentialMap>();
  const auto store = CredentialStore::in_memory(map);
  const auto copy = store;
  EXPECT_TRUE(read_stored_credential(store, kService, "a").not_found());
  EXPECT_TRUE(delete_stored_credential(store, kService, "a"));
  ASSERT_TRUE(write_stored_credential(store, kService, "a", secret("one")));
  ASSERT_TRUE(write_stored_credential(copy, kService, "a", secret("two")));
  auto read = read_stored_credential(store, kService, "a");
  ASSERT_TRUE(read.found());
  EXPECT_EQ(text_of(read.bytes()), "two");
  // A read is a copy.
  std::get<StoredCredentialRead::Found>(read.outcome).bytes[0] = 'X';
  EXPECT_EQ(text_of(read_stored_credential(store, kService, "a").bytes()), "two");
  // The map takes pairs the platform would refuse.
  ASSERT_TRUE(write_stored_credential(store, std::string(300, 's'), "line\nfeed", secret("v")));
  EXPECT_TRUE(read_stored_credential(store, std::string(300, 's'), "line\nfeed").found());
  ASSERT_TRUE(delete_stored_credential(store, kService, "a"));
  EXPECT_TRUE(read_stored_credential(copy, kService, "a").not_found());
}

TEST(StoredCredentialsInMemory, PoisonedMapFailsEveryOperation) {
  auto map = std::make_shared<StoredCredentialMap>();
  const auto store = CredentialStore::in_memory(map);
  try {
    auto guard = map->lock();
    throw std::runtime_error("holder stops abnormally");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(map->is_poisoned());
  auto written = write_stored_credential(store, kService, "a", secret("v"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().sentence(), "request-bound desktop Keystead gateway proof is unavailable");
  EXPECT_TRUE(read_stored_credential(store, kService, "a").unavailable());
  EXPECT_FALSE(delete_stored_credential(store, kService, "a"));
}

class StoredCredentialsSealedTest : public testing::TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    std::filesystem::create_directories(app_data_);
    ::chmod(app_data_.c_str(), 0700);
  }
  CredentialStore store() {
    return CredentialStore(SealedCredentialPlatform{*keys_, credentials_, [this] {
                                                      return std::optional<std::string>(app_data_.string());
                                                    }});
  }
  std::filesystem::path app_data_ = dir_.path() / "app-data";
  platform::InMemoryCredentialStore credentials_;
};

TEST_F(StoredCredentialsSealedTest, SecretsGoThroughTheSealedStore) {
  const auto s = store();
  EXPECT_TRUE(read_stored_credential(s, kService, "userauth-actor-bootstrap-session-v2:1").not_found());
  ASSERT_TRUE(write_stored_credential(s, kService, "userauth-actor-bootstrap-session-v2:1", secret("session")));
  auto stored = credentials_.peek(kService, "userauth-actor-bootstrap-session-v2:1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("session"), std::string::npos) << "the entry holds the sealed envelope only";
  auto read = read_stored_credential(s, kService, "userauth-actor-bootstrap-session-v2:1");
  ASSERT_TRUE(read.found());
  EXPECT_EQ(text_of(read.bytes()), "session");
  ASSERT_TRUE(delete_stored_credential(s, kService, "userauth-actor-bootstrap-session-v2:1"));
  EXPECT_TRUE(read_stored_credential(s, kService, "userauth-actor-bootstrap-session-v2:1").not_found());
  EXPECT_TRUE(delete_stored_credential(s, kService, "never-written"));
}

TEST_F(StoredCredentialsSealedTest, PlatformFailuresBecomeTheFewOutcomes) {
  const auto s = store();
  const std::string too_long(513, 'a');
  EXPECT_FALSE(write_stored_credential(s, kService, too_long, secret("v")));
  EXPECT_TRUE(read_stored_credential(s, kService, too_long).unavailable());
  EXPECT_FALSE(delete_stored_credential(s, kService, "line\nfeed"));
  // Not UTF-8: refused when written, so nothing unreadable is ever stored.
  auto not_text = write_stored_credential(s, kService, "k", SecretBytes(std::vector<std::uint8_t>{0xff, 0xfe}));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().sentence(), "request-bound desktop Keystead gateway proof is unavailable");
  EXPECT_TRUE(read_stored_credential(s, kService, "k").not_found());
  // A damaged entry reads as unavailable, not as missing.
  credentials_.put_raw(kService, "damaged", "not an envelope");
  EXPECT_TRUE(read_stored_credential(s, kService, "damaged").unavailable());
}

}  // namespace
}  // namespace quillmarsh::custody
