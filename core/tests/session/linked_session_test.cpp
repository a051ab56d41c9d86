// The checks a linked session passes before anything is sent for it.

#include "core/session/linked_session.hpp"

#include <gtest/gtest.h>

#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Checks a linked session against the application, instance and identity that want to use it, and
// then against the clock. The tables start from a session that passes and change one aspect per
// row, so a result can be traced to that row. This helper derives the identity that belongs to a
// given session: built from the unchanged session it keeps the caller constant, and built from the
// changed one it lets the caller follow along. The last test covers the actor identity taken from
// a session and its JSON text, which must read back as an equal session.
services::VerifiedApplicationIdentity own(const DesktopLinkedSession& s) { return linked_session_own_identity(s); }

TEST(LinkedSessionBinding, RefusesEveryMalformedOrForeignField) {
  const struct {
    const char* what;
    // Lambdas without captures convert to a plain function pointer, so a row cannot depend on
    // anything outside the session it gets.
    void (*spoil)(DesktopLinkedSession&);
  } cases[] = {
      {"contract", [](DesktopLinkedSession& s) { s.contract += "x"; }},
      {"provider pair from two rows", [](DesktopLinkedSession& s) { s.assuranceClass = "keystead_approved"; }},
      {"unknown provider", [](DesktopLinkedSession& s) { s.authProvider = "Device_native"; }},
      {"principal", [](DesktopLinkedSession& s) { s.principalId = "_x1"; }},
      {"account space", [](DesktopLinkedSession& s) { s.accountSpaceId = "space"; }},
      {"revision 0", [](DesktopLinkedSession& s) { s.accountSpaceRevision = 0; }},
      {"registration", [](DesktopLinkedSession& s) { s.actorRegistrationId = "r"; }},
      {"no runtime family", [](DesktopLinkedSession& s) { s.runtimeFamilies.clear(); }},
      {"short second family", [](DesktopLinkedSession& s) { s.runtimeFamilies.push_back("ab"); }},
      {"expiry without offset", [](DesktopLinkedSession& s) { s.expiresAt = "2030-01-01T00:00:00"; }},
      {"http to another host", [](DesktopLinkedSession& s) { s.actorBaseUrl = "http://actor.example/"; }},
      {"http to IPv6 loopback", [](DesktopLinkedSession& s) { s.actorBaseUrl = "http://[::1]:8080/"; }},
      {"user name", [](DesktopLinkedSession& s) { s.actorBaseUrl = "https://u@actor.example/"; }},
      {"empty query", [](DesktopLinkedSession& s) { s.actorBaseUrl = "https://actor.example/?"; }},
      {"fragment", [](DesktopLinkedSession& s) { s.actorBaseUrl = "https://actor.example/#x"; }},
      {"other scheme", [](DesktopLinkedSession& s) { s.actorBaseUrl = "ftp://actor.example/"; }},
      {"relative", [](DesktopLinkedSession& s) { s.actorBaseUrl = "/actor"; }},
  };
  for (const auto& c : cases) {
    auto session = good_session();
    c.spoil(session);
    // The identity comes from an unspoilt session, so the spoilt field is the only difference
    // between the two.
    const auto result = verify_linked_session_binding(session, kApp, kInstance, own(good_session()));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::StoredSessionInvalid) << c.what;
  }
  const auto session = good_session();
  // Now the session is good and the expected application or instance is foreign; both are compared
  // with the names inside the session.
  EXPECT_FALSE(verify_linked_session_binding(session, "com.other", kInstance, own(session)));
  EXPECT_FALSE(verify_linked_session_binding(session, kApp, "inst-0002", own(session)));
  // Platform, application id and signer are each wrong once while the other two match, so a check
  // that left one of them out would fail here.
  for (auto identity : {services::VerifiedApplicationIdentity{"linux", std::string(kApp), "CN=Tarnwick"},
                        services::VerifiedApplicationIdentity{"windows", "com.other", "CN=Tarnwick"},
                        services::VerifiedApplicationIdentity{"windows", std::string(kApp), "CN=Other"}}) {
    EXPECT_FALSE(verify_linked_session_binding(session, kApp, kInstance, identity)) << identity.platform;
  }
}

TEST(LinkedSessionBinding, AcceptsTheAllowedForms) {
  // These rows mark the limits of the rules above. A port and a path are allowed in the actor's
  // address, the host name may be in upper case, and a space may stand for the "T" in the expiry.
  // The device and link texts are not judged, so even empty ones pass.
  const struct {
    const char* what;
    void (*change)(DesktopLinkedSession&);
  } cases[] = {
      {"as given", [](DesktopLinkedSession&) {}},
      {"http localhost with port", [](DesktopLinkedSession& s) { s.actorBaseUrl = "http://localhost:8443/"; }},
      {"http 127.0.0.1", [](DesktopLinkedSession& s) { s.actorBaseUrl = "http://127.0.0.1:9/base"; }},
      {"upper-case localhost", [](DesktopLinkedSession& s) { s.actorBaseUrl = "http://LOCALHOST/"; }},
      {"space-separated expiry", [](DesktopLinkedSession& s) { s.expiresAt = "2030-01-01 00:00:00+02:00"; }},
      {"any device and link text", [](DesktopLinkedSession& s) { s.deviceId = s.linkedAt = ""; }},
      {"browser authorization",
       [](DesktopLinkedSession& s) { s.authProvider = "desktop_browser_authorization"; }},
      {"alignment",
       [](DesktopLinkedSession& s) {
         s.authProvider = "keystead_alignment_bootstrap";
         // Changed along with the provider because the two are checked as a pair. Browser
         // authorization above needs no such change: it is accepted with the class the session
         // already has.
         s.assuranceClass = "keystead_aligned";
       }},
  };
  for (const auto& c : cases) {
    auto session = good_session();
    c.change(session);
    EXPECT_TRUE(verify_linked_session_binding(session, kApp, kInstance, own(session))) << c.what;
  }
}

TEST(LinkedSessionExpiry, ValidOnlyStrictlyBeforeExpiresAt) {
  auto session = good_session();
  session.expiresAt = "2030-01-01 00:00:00Z";
  // One second before the end the session still passes; at the end itself, below, it does not.
  ManualClock clock(at("2029-12-31T23:59:59Z"));
  EXPECT_TRUE(verify_linked_session_current(session, own(session), clock));
  clock.set(at("2030-01-01T00:00:00Z"));
  auto expired = verify_linked_session_current(session, own(session), clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), CoreErrorKind::ActorAccountLinkRequired);
  // The binding is checked before the clock.
  session.contract = "x";
  // The clock still stands at the expiry, so both checks would refuse this session. Getting
  // StoredSessionInvalid shows that the binding comes first.
  EXPECT_EQ(verify_linked_session_current(session, own(session), clock).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
}

TEST(LinkedSession, IdentityAndJsonForm) {
  const auto session = good_session();
  const auto identity = linked_session_actor_identity(session);
  EXPECT_EQ(identity.principalId, "prn_0001");
  EXPECT_EQ(identity.accountSpaceRevision, 2U);
  EXPECT_EQ(identity.appInstanceId, kInstance);
  const std::string text = json::write_text(kDesktopLinkedSession, session);
  // The start and the end of the text are compared literally, which fixes the member order and the
  // compact form. The round trip below covers the members in between.
  EXPECT_TRUE(text.starts_with(R"({"contract":"quillmarsh.desktop.linked-actor-session.v2","principalId":"prn_0001",)"
                               R"("accountSpaceId":"as_0001","accountSpaceRevision":2,"actorRegistrationId":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("linkedAt":"whenever","expiresAt":"2030-01-01T00:00:00Z"})")) << text;
  auto back = json::read_text(kDesktopLinkedSession, text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, session);
}

}  // namespace
}  // namespace quillmarsh::session
