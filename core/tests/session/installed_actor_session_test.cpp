// The installed actor session as the device-native work reads it: only a
// bound, refreshable session is handed out, and the gateway client is the
// session's own existing key.

#include "core/session/installed_actor_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/session/installed_session.hpp"
#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;

// Runs the loader for installed actor sessions against an in-memory credential store, with
// sessions that are missing, bound to another caller or of a kind that cannot be refreshed. The
// fixture saves a session through the ordinary store function, and the loading tests read it back
// with an identity derived from a linked session. The key test depends on starting with an empty
// store, since it first asks for a key that does not exist yet.
const std::string kToken = "tok_" + std::string(40, 'k');

// good_session() is a Windows session whose one family is quillmarsh-rt-userauth. It takes exactly
// one "home" family to make it refreshable, as the refused rows below show.
DesktopLinkedSession refreshable() {
  auto session = good_session();
  session.runtimeFamilies = {"home"};
  session.platform = "linux";
  return session;
}

class InstalledActorSessionTest : public ::testing::Test {
 protected:
  void store_session(const DesktopLinkedSession& session) {
    auto gateway = *gateway::open_gateway_client(store, kApp, kInstance);
    auto kept = store_installed_session_credential(gateway, kToken, std::nullopt, session);
    // A failed ASSERT ends this helper and not the test that called it, so a test goes on with an
    // empty store.
    ASSERT_TRUE(kept) << kept.error().sentence();
  }

  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
};

TEST_F(InstalledActorSessionTest, HandsOutOnlyABoundRefreshableSession) {
  // With nothing stored this loader reports StoredSessionInvalid, where the plain credential
  // loader reports ActorAccountLinkRequired.
  EXPECT_EQ(load_installed_actor_session(store, kApp, kInstance, linked_session_own_identity(refreshable()))
                .error()
                .kind(),
            services::CoreErrorKind::StoredSessionInvalid);
  store_session(refreshable());
  auto loaded = load_installed_actor_session(store, kApp, kInstance, linked_session_own_identity(refreshable()));
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(*loaded, refreshable());
  EXPECT_EQ(bootstrap_session_account_name(*loaded), "userauth-actor-bootstrap-session-v2:inst-0001");

  // Bound to another caller: the binding check's own refusal.
  auto other_signer = linked_session_own_identity(refreshable());
  other_signer.signerIdentity = "CN=Other";
  EXPECT_FALSE(load_installed_actor_session(store, kApp, kInstance, other_signer));
  EXPECT_FALSE(load_installed_actor_session(store, kApp, "inst-0002", linked_session_own_identity(refreshable())));
}

TEST_F(InstalledActorSessionTest, RefreshableKinds) {
  // Each change is applied to a fresh refreshable session, so a row is refused for its own field
  // alone.
  const std::vector<std::pair<std::string, std::function<void(DesktopLinkedSession&)>>> refused = {
      {"two home families", [](auto& s) { s.runtimeFamilies = {"home", "home"}; }},
      {"no family", [](auto& s) { s.runtimeFamilies = {}; }},
      {"sibling with home", [](auto& s) { s.applicationId = "com.tarnwick.desktop.chatterly"; }},
      {"alignment provider", [](auto& s) { s.authProvider = "keystead_alignment_bootstrap"; }},
      {"other assurance", [](auto& s) { s.assuranceClass = "device_account_linked"; }},
  };
  EXPECT_TRUE(is_refreshable_linked_session(refreshable()));
  for (const auto& [name, change] : refused) {
    auto session = refreshable();
    change(session);
    EXPECT_FALSE(is_refreshable_linked_session(session)) << name;
  }
  auto browser = refreshable();
  browser.authProvider = "desktop_browser_authorization";
  browser.assuranceClass = "device_key_current_writer_readmitted";
  EXPECT_TRUE(is_refreshable_linked_session(browser));

  // Stored but not refreshable: refused as a stored-session fault.
  auto aligned = refreshable();
  // This provider and class pass the binding check, so the session can be stored, and the identity
  // is taken from the session itself. What refuses it on load is its kind.
  aligned.authProvider = "keystead_alignment_bootstrap";
  aligned.assuranceClass = "keystead_aligned";
  store_session(aligned);
  EXPECT_EQ(load_installed_actor_session(store, kApp, kInstance, linked_session_own_identity(aligned)).error().kind(),
            services::CoreErrorKind::StoredSessionInvalid);
}

TEST_F(InstalledActorSessionTest, GatewayClientIsTheExistingKeyOnly) {
  // This has to come before the key is made below: opening without a key must fail and must not
  // create one.
  EXPECT_EQ(open_device_native_session(refreshable(), store).error().kind(),
            services::CoreErrorKind::GatewayProofUnavailable);
  auto made = *gateway::open_gateway_client(store, kApp, kInstance);
  auto opened = open_device_native_session(refreshable(), store);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->public_key_text(), made.public_key_text());
}

TEST(TimestampAfter, AddsTheSpan) {
  // 300 seconds are five minutes, so 12:00:00 becomes 12:05:00.
  const UtcTime at = *parse_rfc3339("2026-03-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339_seconds(timestamp_after(at, std::chrono::seconds(300))), "2026-03-01T12:05:00Z");
}

}  // namespace
}  // namespace quillmarsh::session
