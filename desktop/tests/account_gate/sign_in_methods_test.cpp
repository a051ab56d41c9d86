// The sign-in method commands against the fake authentication service's
// routes: listing, the management hand-off opened in the browser, and the
// two-step removal of a native method with its one process-wide slot.

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "core/admission/persona_records.hpp"
#include "desktop/src/account_gate/sign_in_methods.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using test_support::ScriptedAnswer;

// Both the listing test and the browser hand-off test compare against this sentence in full, so a
// spoiled listing and a refused hand-off must be worded alike.
constexpr std::string_view kMismatchedContract = "runtime returned an invalid or mismatched public contract";

// Builds a listing body whose entry count is the main variable. Ids run from method-0, and even
// entries are connected while odd ones are available. With duplicate set, all ids become
// method-dup while the labels still differ, so a refusal of listing_with(2, true) comes down to
// the repeated id.
std::string listing_with(std::size_t count, bool duplicate = false) {
  json::Value::Array methods;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = duplicate ? "method-dup" : "method-" + std::to_string(i);
    methods.push_back(json::Value(json::Value::Object{{"id", json::Value(id)},
                                                      {"label", json::Value("Method " + std::to_string(i))},
                                                      {"state", json::Value(i % 2 == 0 ? "connected" : "available")}}));
  }
  // The envelope around the methods is the same for any count, so two bodies from this helper
  // differ in their methods alone.
  return json::write_compact(json::Value(json::Value::Object{
      {"contract", json::Value("quillmarsh.userauth.installed-sign-in-methods.v1")},
      {"methods", json::Value(std::move(methods))},
      {"deviceAccess", json::Value(json::Value::Object{{"label", json::Value("This device")},
                                                       {"state", json::Value("connected")}})},
      {"canManageInBrowser", json::Value(true)},
  }));
}

// The commands run against the fake's routes, while the browser is replaced by a recorder. A test
// links the installation, scripts what the fake answers, runs a command and then checks both the
// answer text and what the fake or the recorder saw.
class SignInMethodsTest : public LinkedFixture {
 protected:
  void SetUp() override {
    LinkedFixture::SetUp();
    // Stands in for the browser: the address is kept and success reported, so the size of opened_
    // tells how many hand-offs got past the command's checks. The lambda holds this, so it must
    // not be called once the fixture is gone.
    services_->open_browser = [this](const Url& url) -> Result<void, services::CoreError> {
      opened_.push_back(url.href());
      return {};
    };
    // The slot outlives a test: each starts from an empty one.
    ASSERT_TRUE(run("cancel_desktop_sign_in_method_removal").ok);
  }

  // Links the installation and gives the fake the identity it should put in its answers: the
  // fixture's own application, instance, gateway key and realm. These have to agree with the
  // linked session, because a challenge bound to another realm is refused in ReviewRefusals.
  void link_with_binding() {
    link();
    methods.set_binding({
        {"principalId", json::Value("prn_0001")},
        {"deviceId", json::Value("device_0001")},
        {"applicationId", json::Value(std::string(kApp))},
        {"appInstanceId", json::Value(std::string(kInstance))},
        {"publicKey", json::Value(gateway().public_key_text())},
        {"platform", json::Value("windows")},
        {"signerIdentity", json::Value("CN=Tarnwick")},
        {"userauthOrigin", json::Value(userauth.base_url())},
        {"actorRealm", json::Value(std::string(kRealm))},
    });
  }

  // The default expiry lies far ahead, so a case that passes just a url is judged on the url.
  // Cases about the expiry pass their own second argument.
  std::string handoff(std::string url, std::string expires = "2100-01-01T00:00:00Z") {
    return json::write_compact(json::Value(json::Value::Object{
        {"contract", json::Value("quillmarsh.userauth.installed-provider-link-handoff.v1")},
        {"state", json::Value("ready")},
        {"url", json::Value(std::move(url))},
        {"expiresAt", json::Value(std::move(expires))}}));
  }

  // Addresses in the order they were opened. The case loop empties it before each run, so its size
  // there is 0 or 1.
  std::vector<std::string> opened_;
};

// SetUp does not link, so the command runs here without a session. The removal review gives the
// same sentence in that state.
TEST_F(SignInMethodsTest, ListingNeedsALinkedSession) {
  auto answer = run("desktop_sign_in_methods");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "this desktop application must be linked to a Quillmarsh actor account");
}

// Sixteen methods are accepted and seventeen refused, which fixes the upper bound from both sides.
TEST_F(SignInMethodsTest, ListingIsCheckedBeforeThePageSeesIt) {
  link_with_binding();
  methods.set_listing(ScriptedAnswer::json(200, listing_with(16)));
  auto sixteen = run("desktop_sign_in_methods");
  ASSERT_TRUE(sixteen.ok) << sixteen.text;
  // Reading the answer back through its record description shows that it still has the contract's
  // shape, which a bare ok would not.
  auto read = json::read_text(admission::kDesktopSignInMethods, sixteen.text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->methods.size(), 16u);
  EXPECT_EQ(methods.refused(), 0u);

  // Both bodies arrive with status 200, so the refusal comes from their content: one entry too
  // many, or two entries sharing an id.
  for (const auto& body : {listing_with(17), listing_with(2, true)}) {
    methods.set_listing(ScriptedAnswer::json(200, body));
    auto refused = run("desktop_sign_in_methods");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, kMismatchedContract);
  }

  // A refusal's body reaches the sentence only bounded and without controls.
  methods.set_listing(ScriptedAnswer::json(500, "  upstream\u0007 failed\n" + std::string(2000, 'x')));
  auto failed = run("desktop_sign_in_methods");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("runtime rejected the request (500")) << failed.text;
  // Traces the clean-up of the detail: the two leading spaces are trimmed, the control character
  // becomes a space next to the one already there, which gives the double space, and the newline
  // becomes the single space before the first x.
  EXPECT_NE(failed.text.find("): upstream  failed x"), std::string::npos) << failed.text;
  EXPECT_EQ(failed.text.find('\x07'), std::string::npos);
  EXPECT_EQ(failed.text.find('\n'), std::string::npos);
  // The scripted body holds 2000 x characters, so a sentence under 700 characters proves that the
  // detail was cut.
  EXPECT_LT(failed.text.size(), 700u);
}

TEST_F(SignInMethodsTest, ManagementPageOpensOnlyAHandoffAtTheServicesOrigin) {
  link_with_binding();
  const std::string base = userauth.base_url();
  methods.set_handoff(ScriptedAnswer::json(200, handoff(base + "/api/account/sign-in-methods/installed-handoff/h-1")));
  auto opened = run("open_desktop_sign_in_method_management");
  ASSERT_TRUE(opened.ok) << opened.text;
  // The command has no value to return, so success is the JSON text null. The opened address is
  // checked through opened_ instead.
  EXPECT_EQ(opened.text, "null");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], base + "/api/account/sign-in-methods/installed-handoff/h-1");

  // The accepted flag decides three things in the loop: whether the command succeeds, whether one
  // address or none was opened, and whether the mismatch sentence is expected.
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
  };
  // Scheme, host, port and path prefix must each match the service. The name localhost is refused
  // even with the right port, as hosts are compared as written. The prefix includes its final
  // slash: the bare prefix passes, and the same path without that slash does not. The expiry has
  // to be a readable time but is not compared with the clock, so the year 2000 passes and soon
  // fails.
  const std::vector<Case> cases = {
      {"path exactly the prefix", handoff(base + "/api/account/sign-in-methods/installed-handoff/"), true},
      {"expiry in the past", handoff(base + "/api/account/sign-in-methods/installed-handoff/h", "2000-01-01T00:00:00Z"),
       true},
      {"another host", handoff("http://localhost:" + std::to_string(userauth.http().port()) +
                               "/api/account/sign-in-methods/installed-handoff/h"),
       false},
      {"another port", handoff("http://127.0.0.1:1/api/account/sign-in-methods/installed-handoff/h"), false},
      {"another scheme", handoff("https://127.0.0.1:" + std::to_string(userauth.http().port()) +
                                 "/api/account/sign-in-methods/installed-handoff/h"),
       false},
      {"path outside", handoff(base + "/api/account/sign-in-methods/installed-handoff"), false},
      {"expiry unreadable", handoff(base + "/api/account/sign-in-methods/installed-handoff/h", "soon"), false},
      {"not a URL", handoff("not a url"), false},
  };
  for (const auto& c : cases) {
    opened_.clear();
    methods.set_handoff(ScriptedAnswer::json(200, c.body));
    auto answer = run("open_desktop_sign_in_method_management");
    EXPECT_EQ(answer.ok, c.accepted) << c.name << ": " << answer.text;
    EXPECT_EQ(opened_.size(), c.accepted ? 1u : 0u) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(answer.text, kMismatchedContract) << c.name;
    }
  }

  // Written by hand because handoff() has no way to add a key. The other four fields are
  // acceptable, which leaves the fifth as the cause of the refusal.
  methods.set_handoff(ScriptedAnswer::json(
      200, R"({"contract":"quillmarsh.userauth.installed-provider-link-handoff.v1","state":"ready","url":")" + base +
               R"(/api/account/sign-in-methods/installed-handoff/h","expiresAt":"2100-01-01T00:00:00Z","fifth":"x"})"));
  auto fifth = run("open_desktop_sign_in_method_management");
  EXPECT_FALSE(fifth.ok);
  // An unknown field is named in the answer, unlike the refused cases above, which share the
  // mismatch sentence.
  EXPECT_TRUE(fifth.text.starts_with("actor-hub returned an invalid public contract: unknown field `fifth`"))
      << fifth.text;
}

// The review fetches one challenge and fills the slot; the confirmation then takes the record out
// of the slot and sends one signed body. A second confirmation finds nothing to use.
TEST_F(SignInMethodsTest, ReviewedRemovalIsConfirmedWithTheGatewayKeysSignature) {
  link_with_binding();
  auto review = run("review_desktop_sign_in_method_removal", {{"method", json::Value("google")}});
  ASSERT_TRUE(review.ok) << review.text;
  auto shown = json::read_text(kSignInMethodRemovalReview, review.text);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->method, "google");
  EXPECT_TRUE(shown->expiresAt.ends_with("Z"));
  EXPECT_EQ(methods.challenges_issued(), 1u);

  auto confirmed = run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("google")}});
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.text, "null");
  EXPECT_EQ(methods.removed(), std::vector<std::string>{"google"});
  // Using at() makes a missing body throw and fail the test, where plain indexing would be
  // undefined.
  const auto body = methods.confirmation_bodies().at(0);
  EXPECT_EQ(body.find("action")->as_string(), "confirm");
  EXPECT_EQ(methods.refused(), 0u);

  // The record was used up.
  auto again = run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("google")}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, kRemovalNotConfirmed);
  // Still one body, so the repeated confirmation was refused before a request was sent.
  EXPECT_EQ(methods.confirmation_bodies().size(), 1u);
}

TEST_F(SignInMethodsTest, ConfirmationRefusalsLeaveTheSlotEmpty) {
  link_with_binding();
  // Nothing reviewed.
  auto empty = run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}});
  // An empty slot and a wrong method give the same sentence, so the text does not tell which of
  // them it was.
  EXPECT_EQ(empty.text, kRemovalNotConfirmed);

  // Another method than the reviewed one: the review is gone as well.
  ASSERT_TRUE(run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).ok);
  EXPECT_EQ(run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("github")}}).text,
            kRemovalNotConfirmed);
  // The right method now fails too, which shows that the wrong attempt before it had already
  // consumed the review.
  EXPECT_EQ(run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).text,
            kRemovalNotConfirmed);

  // Cancelled.
  ASSERT_TRUE(run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).ok);
  EXPECT_EQ(run("cancel_desktop_sign_in_method_removal").text, "null");
  EXPECT_EQ(run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).text,
            kRemovalNotConfirmed);

  // A session replaced between review and confirmation.
  ASSERT_TRUE(run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).ok);
  auto replaced = linked_session();
  // The new session differs from the old one in its expiry alone. That is enough to void the
  // review, so a review holds for the exact session it was made under, not for the account in
  // general.
  replaced.expiresAt = "2099-01-01T00:00:00Z";
  link(replaced);
  EXPECT_EQ(run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).text,
            kRemovalNotConfirmed);
  // None of the confirmations above got as far as the service: each was stopped by the state of
  // the slot or the session.
  EXPECT_TRUE(methods.confirmation_bodies().empty());
  EXPECT_TRUE(methods.removed().empty());
}

TEST_F(SignInMethodsTest, ReceiptMustBeExact) {
  link_with_binding();
  // The receipt names the right method and the removed state, so the one thing left to object to
  // is its claim that existing sessions were revoked.
  methods.set_receipt(json::Value(json::Value::Object{{"state", json::Value("removed")},
                                                      {"method", json::Value("email")},
                                                      {"existingSessionsRevoked", json::Value(true)}}));
  ASSERT_TRUE(run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).ok);
  auto answer = run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, kRemovalNotConfirmed);
  // One body was sent, so the refusal came from checking the receipt and not from an empty slot.
  EXPECT_EQ(methods.confirmation_bodies().size(), 1u);
}

TEST_F(SignInMethodsTest, ReviewRefusals) {
  // Without a session the review fails before the slot.
  auto unlinked = run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}});
  EXPECT_EQ(unlinked.text, "this desktop application must be linked to a Quillmarsh actor account");

  link_with_binding();
  ASSERT_TRUE(run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).ok);
  // A method in other letter case: refused without a request, and the
  // earlier review is discarded too.
  auto capital = run("review_desktop_sign_in_method_removal", {{"method", json::Value("Email")}});
  EXPECT_EQ(capital.text, kRemovalNotPrepared);
  // The count is still the 1 from the accepted review, so the capitalised method did not cost a
  // challenge.
  EXPECT_EQ(methods.challenges_issued(), 1u);
  EXPECT_EQ(run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).text,
            kRemovalNotConfirmed);

  // Each spoiler changes a single field of an otherwise good challenge, so each refusal can be
  // traced to that field.
  const std::vector<std::pair<std::string, std::function<void(json::Value::Object&, json::Value::Object&)>>> spoiled = {
      {"sessions revoked", [](auto& c, auto&) { c.insert_or_assign("existingSessionsRevoked", json::Value(true)); }},
      {"lifetime over two minutes",
       [](auto&, auto& p) {
         // Sets the lifetime to 120001 milliseconds, one past the two-minute limit. An expiresAt
         // of 1000000, for example, gives an issuedAt of 879999.
         p.insert_or_assign("issuedAt", json::Value(p.at("expiresAt").as_unsigned() - 120'001));
       }},
      {"bound to another realm", [](auto&, auto& p) { p.insert_or_assign("actorRealm", json::Value("realm-0002")); }},
  };
  for (const auto& [name, spoil] : spoiled) {
    methods.spoil_challenge(spoil);
    auto answer = run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}});
    EXPECT_EQ(answer.text, kRemovalNotPrepared) << name;
    // The failed review must not leave a usable record behind, so the confirmation that follows it
    // is refused as well.
    EXPECT_EQ(run("confirm_desktop_sign_in_method_removal", {{"method", json::Value("email")}}).text,
              kRemovalNotConfirmed);
  }
  EXPECT_TRUE(methods.confirmation_bodies().empty());
}

TEST_F(SignInMethodsTest, ReviewWithoutAVerifiableRealmNamesExistingAccess) {
  link_with_binding();
  // The call succeeds but returns text with a space in it, so the realm's form is what fails here,
  // not the reading of it.
  services_->actor_realm_id = []() -> Outcome<std::string> { return std::string("bad realm"); };
  auto answer = run("review_desktop_sign_in_method_removal", {{"method", json::Value("email")}});
  EXPECT_EQ(answer.text, kExistingAccessUnverified);
  // No challenge was issued, so the realm is checked before the service is asked for one.
  EXPECT_EQ(methods.challenges_issued(), 0u);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
