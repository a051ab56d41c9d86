// The session a sign-in method removal runs on: opened only on a bare
// endpoint and an opaque actor realm, its body, and the check that the
// installed session did not change before a removal request is sent.

#include "core/session/method_removal_session.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/json/writer.hpp"
#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Walks a sign-in method removal up to the point of sending: opening the session, building the
// request body, and checking again that the stored session is still the one that was opened. The
// fixture stores a valid session before each test, and the tests then replace it, delete it or
// move the clock. The opened session is a snapshot, so the last check has to read the store again
// to notice such a change.
const std::string kRemovalToken = "tok_" + std::string(40, 'k');
// As long as the other token and equally valid, so storing it succeeds and only the comparison can
// tell the two apart.
const std::string kOtherToken = "tok_" + std::string(40, 'o');

class MethodRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_installed_session_credential(gateway, kRemovalToken, std::nullopt, session, clock));
  }

  Result<MethodRemovalSession, services::CoreError> open(std::string base, std::string realm = "realm-1") {
    auto url = Url::parse(base);
    // This function returns a value, so it cannot use ASSERT, which needs a void function; a test
    // must pass an address that parses.
    EXPECT_TRUE(url) << base;
    return check_method_removal_session(*url, std::move(realm), session, linked_session_own_identity(session), store,
                                        clock);
  }

  custody::CredentialStore store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  ManualClock clock{at("2029-06-01T00:00:00Z")};
  // Must stay below the store, because members are initialised in the order of declaration and
  // this one opens its key there.
  gateway::GatewayClient gateway = *gateway::open_gateway_client(store, kApp, kInstance);
  DesktopLinkedSession session = good_session();
};

TEST_F(MethodRemovalTest, OpensOnlyOnABareEndpointAndAnOpaqueRealm) {
  const std::string rejected =
      "first native Keystead host user presence is unavailable: keystead_presence_enrollment_rejected";
  const std::string realm_refused = "runtime returned an invalid or mismatched public contract";
  // The endpoint must be an origin and nothing more: a lone "/" is accepted, while a path, query,
  // fragment or user is refused. Plain http is taken for loopback hosts only. A bad realm gives a
  // different sentence from a bad endpoint, so the rows also show which check refused.
  const struct {
    const char* what;
    std::string base;
    std::string realm;
    std::string sentence;  // empty: opened
  } rows[] = {
      {"https origin", "https://auth.example", "realm-1", ""},
      {"loopback http", "http://127.0.0.1:8080/", "realm-1", ""},
      {"localhost http", "http://localhost/", "realm-1", ""},
      {"other http", "http://auth.example/", "realm-1", rejected},
      {"a path", "https://auth.example/api", "realm-1", rejected},
      {"a query", "https://auth.example/?a=b", "realm-1", rejected},
      {"a fragment", "https://auth.example/#f", "realm-1", rejected},
      {"a user", "https://me@auth.example/", "realm-1", rejected},
      {"realm of two", "https://auth.example", "ab", realm_refused},
      {"realm beginning with '-'", "https://auth.example", "-realm", realm_refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto opened = open(row.base, row.realm);
    if (row.sentence.empty()) {
      ASSERT_TRUE(opened) << opened.error().sentence();
      EXPECT_EQ(opened->actor_realm, row.realm);
      EXPECT_EQ(opened->userauth.access_token.view(), kRemovalToken);
      // Opening alone leaves the record empty.
      EXPECT_FALSE(opened->record);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().sentence(), row.sentence);
    }
  }
  // The realm is refused before the store is read: with nothing stored the
  // realm's refusal still comes first.
  ASSERT_TRUE(custody::delete_stored_credential(store, kApp, installed_session_entry_name(kInstance)));
  EXPECT_EQ(open("https://auth.example", "ab").error().kind(), CoreErrorKind::RuntimeInvalidContract);
  // With a proper realm the same empty store is now reached, which shows that the deletion worked
  // and that the refusal above did not come from it.
  EXPECT_EQ(open("https://auth.example").error().kind(), CoreErrorKind::ActorAccountLinkRequired);
}

TEST_F(MethodRemovalTest, BodyNamesTheCallerAndTheMethodOnly) {
  auto opened = open("https://Auth.Example:443/");
  ASSERT_TRUE(opened);
  const auto body = json::write_compact(build_sign_in_method_removal_body(*opened, "passkey:ab/c", gateway));
  EXPECT_EQ(body, R"({"actorRealm":"realm-1","appInstanceId":"inst-0001","applicationId":"com.tarnwick.desktop.quillmarsh",)"
                  R"("deviceId":"any device text","method":"passkey:ab/c","platform":"windows","principalId":"prn_0001",)"
                  R"("publicKey":")" + gateway.public_key_text() +
                      R"(","signerIdentity":"CN=Tarnwick","userauthOrigin":"https://auth.example"})");
  // The token proves the caller in another place and must not appear anywhere in the body.
  EXPECT_EQ(body.find(kRemovalToken), std::string::npos);

  auto on_port = open("https://auth.example:8443");
  ASSERT_TRUE(on_port);
  const auto value = build_sign_in_method_removal_body(*on_port, "m", gateway);
  // 8443 is not the default port for https, so it stays part of the origin, unlike 443 above.
  EXPECT_EQ(*value.find("userauthOrigin"), json::Value("https://auth.example:8443"));
}

TEST_F(MethodRemovalTest, StopsWhenTheInstalledSessionChanged) {
  auto opened = open("https://auth.example");
  ASSERT_TRUE(opened);
  // The positive case comes first, so the refusals below are caused by the changes made after it.
  EXPECT_TRUE(check_session_matches_linked_session(opened->userauth, store, clock));

  // Same linked session, another token.
  ASSERT_TRUE(store_installed_session_credential(gateway, kOtherToken, std::nullopt, session, clock));
  EXPECT_EQ(check_session_matches_linked_session(opened->userauth, store, clock).error().kind(),
            CoreErrorKind::RuntimeInvalidContract);

  // A refresh moved the expiry as well.
  auto refreshed = session;
  // Both the token and the linked session differ now. The result is StoredSessionInvalid and not
  // the kind for a changed token, so the session is compared before the token.
  refreshed.expiresAt = "2030-01-02T00:00:00Z";
  ASSERT_TRUE(store_installed_session_credential(gateway, kOtherToken, std::nullopt, refreshed, clock));
  EXPECT_EQ(check_session_matches_linked_session(opened->userauth, store, clock).error().kind(),
            CoreErrorKind::StoredSessionInvalid);

  // Expired by now.
  ASSERT_TRUE(store_installed_session_credential(gateway, kRemovalToken, std::nullopt, session, clock));
  clock.set(at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(check_session_matches_linked_session(opened->userauth, store, clock).error().kind(),
            CoreErrorKind::ActorAccountLinkRequired);
}

}  // namespace
}  // namespace quillmarsh::session
