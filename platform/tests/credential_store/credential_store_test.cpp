/*
 * Runs one set of checks against two credential stores, the in-memory one and the one backed by a
 * Secret Service, so both have to give the same answers and error kinds. The fixture picks the
 * store from the test parameter and builds a service text from the test's name, since the Secret
 * Service cases share one keyring per process. A separate suite stops that keyring and checks that
 * an outage is reported as such. A plain test drives the in-memory store's injected faults, one
 * set after another.
 */
#include "quillmarsh/platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "quillmarsh/platform/credential_store_memory.hpp"
#include "tests/support/secret_service_session.hpp"

namespace quillmarsh::platform {
namespace {

using testing::SecretServiceSession;

// One private Secret Service per test process, started before anything
// touches the session bus.
SecretServiceSession* secret_service() {
  // Started on the first call only. If the start gives null, that null is kept and returned from
  // then on, so callers check for it.
  static std::unique_ptr<SecretServiceSession> session = SecretServiceSession::start();
  return session.get();
}

class CredentialStoreTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    if (GetParam() == "SecretService") {
      // A fatal failure in SetUp keeps the test body from running, so no test reaches a null
      // store_.
      ASSERT_NE(secret_service(), nullptr) << "the private Secret Service did not start";
      store_ = make_secret_service_credential_store();
    } else {
      store_ = std::make_unique<InMemoryCredentialStore>();
    }
    // Each test has its own service so that tests sharing one keyring meet.
    service_ = std::string("com.tarnwick.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterized tests hold a slash: ReadGivesTextOrNoEntry/InMemory ends the service
    // text as ReadGivesTextOrNoEntry.InMemory.
    for (auto& c : service_) if (c == '/') c = '.';
  }

  std::unique_ptr<CredentialStoreClient> store_;
  std::string service_;
};

TEST_P(CredentialStoreTest, ReadGivesTextOrNoEntry) {
  auto missing = store_->get(service_, "session-v1:a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_entry());

  ASSERT_TRUE(store_->set(service_, "session-v1:a", "first"));
  // A second set on the same address replaces the value, and text outside ASCII has to come back
  // byte for byte.
  ASSERT_TRUE(store_->set(service_, "session-v1:a", "second, with ünïcode"));
  auto got = store_->get(service_, "session-v1:a");
  ASSERT_TRUE(got) << got.error().sentence();
  EXPECT_EQ(got->view(), "second, with ünïcode");
}

TEST_P(CredentialStoreTest, EntriesAreAddressedByBothTexts) {
  // "a.b" + "c" and "a" + "b.c" give the same "account.service" label but
  // are two entries.
  ASSERT_TRUE(store_->set(service_ + ".c", "a.b", "one"));
  // Both labels would read "a.b.", then service_, then ".c", so a store that looked entries up by
  // label would return "two" for both reads.
  ASSERT_TRUE(store_->set("c", "a.b." + service_, "two"));
  EXPECT_EQ(store_->get(service_ + ".c", "a.b")->view(), "one");
  EXPECT_EQ(store_->get("c", "a.b." + service_)->view(), "two");
  EXPECT_TRUE(store_->get(service_, "a.b").error().is_no_entry());
  // This entry's service is plain "c", not the test's own, so it is taken out of the shared
  // keyring here.
  ASSERT_TRUE(store_->remove("c", "a.b." + service_));
}

TEST_P(CredentialStoreTest, DeleteRemovesAndMissingEntryCountsAsRemoved) {
  ASSERT_TRUE(store_->set(service_, "x", "value"));
  ASSERT_TRUE(store_->remove(service_, "x"));
  EXPECT_TRUE(store_->get(service_, "x").error().is_no_entry());
  // Removing again succeeds, so a caller can repeat a delete without first asking whether the
  // entry is there.
  EXPECT_TRUE(store_->remove(service_, "x"));
  EXPECT_TRUE(store_->remove(service_, "never-written"));
}

TEST_P(CredentialStoreTest, BlobLimitIsEnforcedAndNothingIsReplaced) {
  const std::string at_limit(kCredentialBlobLimit, 'a');
  ASSERT_TRUE(store_->set(service_, "big", at_limit));
  EXPECT_EQ(store_->get(service_, "big")->view(), at_limit);
  // One byte past the limit is refused as a whole: the read below still gives the earlier value,
  // neither cut short nor lost.
  auto over = store_->set(service_, "big", at_limit + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CredentialStoreErrorKind::TooLong);
  EXPECT_EQ(store_->get(service_, "big")->view(), at_limit);
}

TEST_P(CredentialStoreTest, BadTextsAndAddressesAreRefused) {
  const std::string not_utf8 = "ab\xff";
  EXPECT_EQ(store_->set(service_, "k", not_utf8).error().kind, CredentialStoreErrorKind::BadEncoding);
  // These three bytes follow the UTF-8 bit pattern but encode the surrogate U+D800, which UTF-8
  // forbids, so a check of lead and continuation bytes alone would let them through.
  EXPECT_EQ(store_->set(service_, "k", "\xed\xa0\x80").error().kind, CredentialStoreErrorKind::BadEncoding);
  // The length is given because the constructor would otherwise stop at the NUL and yield just
  // "a".
  const std::string with_nul("a\0b", 3);
  // Bad UTF-8 in an address counts as Invalid, while the same bytes as a value give BadEncoding
  // above.
  const std::pair<std::string, std::string> bad[] = {{"", "k"}, {service_, ""}, {service_, with_nul},
                                                     {not_utf8, "k"}};
  for (const auto& [service, account] : bad) {
    EXPECT_EQ(store_->set(service, account, "v").error().kind, CredentialStoreErrorKind::Invalid);
    EXPECT_EQ(store_->get(service, account).error().kind, CredentialStoreErrorKind::Invalid);
    EXPECT_EQ(store_->remove(service, account).error().kind, CredentialStoreErrorKind::Invalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CredentialStoreTest, ::testing::Values("InMemory", "SecretService"),
                         [](const ::testing::TestParamInfo<std::string_view>& param_info) {
                           return std::string(param_info.param);
                         });

// Stops the shared keyring, so it must run after every test that needs it:
// parameterized suites run after plain tests, in the order they are defined.
class SecretServiceOutageTest : public ::testing::TestWithParam<int> {};

TEST_P(SecretServiceOutageTest, UnreachableServiceIsNotMistakenForAMissingEntry) {
  auto* session = secret_service();
  ASSERT_NE(session, nullptr);
  auto store = make_secret_service_credential_store();
  // This write proves the service was reachable and the entry exists, so a "no entry" answer after
  // the stop would be false.
  ASSERT_TRUE(store->set("com.tarnwick.test.unreachable", "k", "v"));
  session->stop_keyring();
  auto got = store->get("com.tarnwick.test.unreachable", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CredentialStoreErrorKind::NoStorageAccess);
  EXPECT_FALSE(store->set("com.tarnwick.test.unreachable", "k", "w"));
  EXPECT_FALSE(store->remove("com.tarnwick.test.unreachable", "k"));
}

INSTANTIATE_TEST_SUITE_P(SecretService, SecretServiceOutageTest, ::testing::Values(0));

CredentialFaults faults(bool CredentialFaults::*which, std::string prefix = {}) {
  CredentialFaults f;
  f.*which = true;
  f.account_prefix = std::move(prefix);
  return f;
}

TEST(InMemoryCredentialStore, FaultsReachTheCallersFailurePaths) {
  InMemoryCredentialStore store;
  ASSERT_TRUE(store.set("svc", "keep", "kept"));
  ASSERT_TRUE(store.set("svc", "chunk.1", "value"));

  // The prefix limits the fault to accounts starting with "chunk.", so "chunk.1" fails while
  // "keep" can still be written.
  store.set_faults(faults(&CredentialFaults::fail_write, "chunk."));
  EXPECT_EQ(store.set("svc", "chunk.1", "new").error().kind, CredentialStoreErrorKind::PlatformFailure);
  EXPECT_TRUE(store.set("svc", "keep", "still writable"));
  EXPECT_EQ(store.get("svc", "chunk.1")->view(), "value");

  store.set_faults(faults(&CredentialFaults::read_back_differs));
  auto differs = store.get("svc", "chunk.1");
  ASSERT_TRUE(differs);
  EXPECT_NE(differs->view(), "value");
  // The altered text keeps the five bytes of "value", so a caller comparing only lengths would
  // miss the difference.
  EXPECT_EQ(differs->size(), 5u);

  store.set_faults(faults(&CredentialFaults::fail_delete));
  EXPECT_EQ(store.remove("svc", "chunk.1").error().kind, CredentialStoreErrorKind::PlatformFailure);
  EXPECT_EQ(store.peek("svc", "chunk.1"), "value");

  // "missing" was never set, yet the read fault has to win over "no entry", or a caller would take
  // a failed read for absence.
  store.set_faults(faults(&CredentialFaults::fail_read));
  auto failed = store.get("svc", "missing");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is_no_entry());

  // Each set_faults call replaces the earlier faults. With none left, the stored value shows that
  // the altered read changed only what was returned.
  store.set_faults({});
  EXPECT_EQ(store.get("svc", "chunk.1")->view(), "value");
}

}  // namespace
}  // namespace quillmarsh::platform
