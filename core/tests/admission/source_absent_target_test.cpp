// The source-absent admission target and credential id in the credential store.

#include "core/admission/source_absent_target.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/time/rfc3339.hpp"
#include "tests/support/test_source_absent_target.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreErrorKind;

// A whole second, because the stored form keeps times as whole seconds and the round trip below
// has to compare equal.
const UtcTime kTargetNow = *parse_rfc3339("2026-03-01T12:00:00Z");

// Builds a target that passes all the checks, so a test can break one field at a time. Its window
// is relative to kTargetNow, with the expiry 60 s later.
SourceAbsentAdmissionTarget good_target(std::string origin = "https://auth.example") {
  return test_support::test_source_absent_target(*Url::parse(origin), kTargetNow, "member-1");
}

// Starts with an empty in-memory store, so a test must store a credential id itself before a
// target can be stored. The store is declared before the gateway that is opened on it.
class SourceAbsentTest : public ::testing::Test {
 protected:
  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  gateway::GatewayClient gateway = *gateway::open_gateway_client(store, "com.tarnwick.desktop.quillmarsh", "inst-0001");
  ManualClock clock{kTargetNow};
};

// Accepts https to a named host and plain http only to loopback. A path, a bare "?", a user name
// or another scheme is refused even where the host is right, since the value has to be an origin
// and nothing more.
TEST(SourceAbsentTargetCheck, PlainHttpOnlyToLoopback) {
  const struct {
    const char* origin;
    bool ok;
  } cases[] = {
      {"https://auth.example", true},
      {"https://auth.example:8443/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://localhost:8080/", true},
      {"http://auth.example/", false},
      {"http://[::2]/", false},
      {"https://auth.example/base/", false},
      {"https://auth.example/?", false},
      {"https://u@auth.example/", false},
      {"ftp://auth.example/", false},
  };
  for (const auto& c : cases) {
    const auto result = check_source_absent_target(good_target(c.origin));
    EXPECT_EQ(result.has_value(), c.ok) << c.origin;
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
    }
  }
  auto backwards = good_target();
  // The loss must lie strictly before the expiry, so equal times are refused.
  backwards.sourceLossBoundaryAt = backwards.expiresAt;
  EXPECT_FALSE(check_source_absent_target(backwards));
  auto bad_id = good_target();
  bad_id.replacementActorMemberId = "m";
  EXPECT_FALSE(check_source_absent_target(bad_id));
}

TEST(SourceAbsentTargetCheck, PersistAndRestore) {
  const auto persisted = persist_source_absent_target(good_target());
  EXPECT_EQ(persisted.userauthOrigin, "https://auth.example/");
  EXPECT_EQ(persisted.expiresAt, kTargetNow.unix_seconds() + 60);
  // Pins the order and spelling of the first keys in the stored text. The 60 characters end inside
  // the second key, after "sourceUserauthRea".
  EXPECT_EQ(json::write_text(kPersistedSourceAbsentAdmissionTarget, persisted).substr(0, 60),
            R"({"userauthOrigin":"https://auth.example/","sourceUserauthRea)");
  auto restored = restore_source_absent_target(persisted);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, good_target());
  // Damaged stored values give the stored-session kind, unlike the bootstrap kind that the check
  // gives for a bad target.
  auto unreadable = persisted;
  unreadable.userauthOrigin = "not a url";
  EXPECT_EQ(restore_source_absent_target(unreadable).error().kind(), CoreErrorKind::StoredSessionInvalid);
  auto far = persisted;
  // The number fits its field but lies beyond any time that can be represented, so restoring must
  // refuse it and not overflow.
  far.expiresAt = INT64_MAX;
  EXPECT_EQ(restore_source_absent_target(far).error().kind(), CoreErrorKind::StoredSessionInvalid);
}

// The order matters: a target can be stored only after a credential id, and only if it names that
// id. Reading makes the same comparison again.
TEST_F(SourceAbsentTest, StoresAndReadsTheTargetForTheStoredCredential) {
  EXPECT_EQ(read_source_absent_credential_id(gateway).error().kind(), CoreErrorKind::StoredSessionInvalid);
  EXPECT_EQ(store_source_absent_target(gateway, good_target(), clock).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
  // A one-character id is refused on writing, so it does not reach the store.
  EXPECT_EQ(store_source_absent_credential_id(gateway, "x").error().kind(), CoreErrorKind::StoredSessionInvalid);
  ASSERT_TRUE(store_source_absent_credential_id(gateway, "cred-0001"));
  EXPECT_EQ(read_source_absent_credential_id(gateway), "cred-0001");

  ASSERT_TRUE(store_source_absent_target(gateway, good_target(), clock));
  auto read = read_source_absent_target(gateway);
  ASSERT_TRUE(read) << read.error().sentence();
  EXPECT_EQ(*read, good_target());

  // The target names another credential once the stored id changes.
  ASSERT_TRUE(store_source_absent_credential_id(gateway, "cred-0002"));
  // The stored target was not touched. It is refused on reading because it still names cred-0001.
  EXPECT_EQ(read_source_absent_target(gateway).error().kind(), CoreErrorKind::StoredSessionInvalid);
  EXPECT_EQ(store_source_absent_target(gateway, good_target(), clock).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
}

TEST_F(SourceAbsentTest, TheTargetMustBeShortLivedAndCurrent) {
  ASSERT_TRUE(store_source_absent_credential_id(gateway, "cred-0001"));
  auto too_long = good_target();
  // One second over the limit: 61 s is refused, while the 60 s of good_target() is stored in the
  // test above.
  too_long.expiresAt = kTargetNow + std::chrono::seconds(61);
  EXPECT_EQ(store_source_absent_target(gateway, too_long, clock).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);
  auto expired = good_target();
  expired.expiresAt = kTargetNow;
  // The loss is set before the new expiry, so the refusal comes from the expiry being equal to the
  // present and not from the order of the two times.
  expired.sourceLossBoundaryAt = kTargetNow - std::chrono::seconds(1);
  EXPECT_FALSE(store_source_absent_target(gateway, expired, clock));
  auto future_loss = good_target();
  // The loss still precedes the expiry at 60 s, so only its place in the future can cause the
  // refusal.
  future_loss.sourceLossBoundaryAt = kTargetNow + std::chrono::seconds(1);
  EXPECT_FALSE(store_source_absent_target(gateway, future_loss, clock));
}

TEST_F(SourceAbsentTest, AStoredTargetThatIsNotARecordIsAContractError) {
  ASSERT_TRUE(store_source_absent_credential_id(gateway, "cred-0001"));
  // This is valid JSON, but the origin is a number where text is expected, so the failure comes
  // while the record is read.
  const std::string text = "{\"userauthOrigin\":1}";
  // Writes past store_source_absent_target(), which would not produce such text. The entry name
  // must be the one the reader looks up, and it ends in the app instance id.
  ASSERT_TRUE(custody::write_stored_credential(
      store, gateway.application_id(), "userauth-source-absent-target-v1:inst-0001",
      SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  auto read = read_source_absent_target(gateway);
  ASSERT_FALSE(read);
  // The kind differs from the one for an absent or foreign target, so a caller can tell an
  // unreadable entry from an unusable one.
  EXPECT_EQ(read.error().kind(), CoreErrorKind::ActorHubInvalidContract);
  EXPECT_TRUE(read.error().sentence().starts_with("actor-hub returned an invalid public contract: "));
}

}  // namespace
}  // namespace quillmarsh::admission
