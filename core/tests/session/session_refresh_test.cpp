// The device-native session refresh end to end against fakes on loopback:
// the main road, every refusal with its sentence (and the stored credential
// left as it was), the bounds and time-out of the exchanges, the checks that
// notice a credential or account changed underneath, and the move to another
// actor authority.

#include "core/session/session_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/crypto/hash.hpp"
#include "core/tests/session/refresh_fixture.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;
using services::CoreErrorKind;
using Members = json::Value::Object;

// Shared by refusals of the stored credential, the session, the account and the answers' contents,
// so this sentence alone does not tell which check refused. The tables below therefore change one
// thing per row.
const std::string kRefreshStored =
    "the stored desktop actor session is invalid, expired, or belongs to another installation";
// A refresh's own refusals, never the presence enrollment's sentence.
const std::string kMismatched = "runtime returned an invalid or mismatched public contract";
// Takes code and reason together: "403 Forbidden" gives "runtime rejected the request (403
// Forbidden): Userauth rejected the session refresh". Nothing from the answer's body appears in
// it.
std::string refused(std::string_view status) {
  return "runtime rejected the request (" + std::string(status) + "): Userauth rejected the session refresh";
}

using RefreshTest = RefreshFixture;

TEST_F(RefreshTest, RenewsTheSessionWithASignedProofAndInstallsIt) {
  // Kept to show later that the stored text really was replaced.
  const std::string before = stored_text();
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().sentence();

  // Two members differ from the session before: the new expiry and the spelling of the actor URL.
  // Comparing the whole record catches any other member that changes by mistake.
  auto expected = session_;
  expected.expiresAt = "2029-06-08T00:00:00Z";
  expected.actorBaseUrl = "https://actor.example";  // stored without its trailing slash
  EXPECT_EQ(*refreshed, expected);

  // The service saw both requests well formed, the work solved, and the
  // proof signed with the key the scope named.
  const auto checks = fake_.checks();
  // One challenge and one completion, in that order. Asserted first because the lines below index
  // into the list.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].shape_ok);
  EXPECT_TRUE(checks[0].work_ok);
  EXPECT_TRUE(checks[1].shape_ok);
  EXPECT_TRUE(checks[1].signature_ok);
  // Ties the scope to the key in the store: the fixture's gateway was opened over the same store_
  // as the refresh.
  EXPECT_EQ(*checks[0].scope.find("appInstancePublicKey"), json::Value(gateway_->public_key_text()));
  EXPECT_EQ(*checks[0].scope.find("actorBaseUrl"), json::Value("https://actor.example"));

  // The new credential replaced the old one and loads back.
  EXPECT_NE(stored_text(), before);
  auto credential = parse_installed_session_credential(stored_text());
  ASSERT_TRUE(credential);
  // The renewed token is found in the stored credential; the returned session is compared without
  // it.
  EXPECT_EQ(credential->accessToken.view(), kNewToken);
  EXPECT_EQ(credential->routingAttestation, attestation_for(kNewToken));
  EXPECT_EQ(credential->session, expected);
}

TEST_F(RefreshTest, ScopeDigestIsOverTheDeclaredOrder) {
  const SessionRefreshScope scope{"linux", "com.tarnwick.desktop.quillmarsh", "CN=T", "inst-0001", "p256:x963:K",
                                  "prn_0001", "reg-0001", "https://actor.example"};
  // Written out by hand: declaration order, compact.
  const std::string text =
      R"({"platform":"linux","applicationId":"com.tarnwick.desktop.quillmarsh","signerIdentity":"CN=T",)"
      R"("appInstanceId":"inst-0001","appInstancePublicKey":"p256:x963:K","principalId":"prn_0001",)"
      R"("actorRegistrationId":"reg-0001","actorBaseUrl":"https://actor.example"})";
  // The digest covers the compact JSON bytes, so reordering the members of the scope changes it
  // even when no value does. That would break agreement with whoever computes it on the other
  // side.
  EXPECT_EQ(session_refresh_scope_digest(scope), "sha256:" + crypto::to_hex(crypto::sha256(text)));
}

// The answer's actorBaseUrl is checked and then taken out, so the session
// record that refuses unknown keys can read the rest.
TEST_F(RefreshTest, AnswerNamesTheExpectedActorAuthority) {
  const struct {
    const char* what;
    std::function<void(Members&)> spoil;
    bool accepted;
  } rows[] = {
      {"as the session has it", [](Members&) {}, true},
      {"without the trailing slash", [](Members& a) { a["actorBaseUrl"] = "https://actor.example"; }, true},
      {"with extra slashes normalised the same", [](Members& a) { a["actorBaseUrl"] = "HTTPS://ACTOR.example:443/"; },
       true},
      {"missing", [](Members& a) { a.erase("actorBaseUrl"); }, false},
      {"another authority", [](Members& a) { a["actorBaseUrl"] = "https://other.example/"; }, false},
      {"not a text", [](Members& a) { a["actorBaseUrl"] = json::Value(1); }, false},
      {"not a URL", [](Members& a) { a["actorBaseUrl"] = "actor.example"; }, false},
      {"another unknown key is still refused", [](Members& a) { a["surprise"] = "x"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fake_.spoil_answer(row.spoil);
    const std::string before = stored_text();
    auto refreshed = refresh();
    if (row.accepted) {
      ASSERT_TRUE(refreshed) << refreshed.error().sentence();
      // However the answer spells the authority, the session gets the one normalised form.
      EXPECT_EQ(refreshed->actorBaseUrl, "https://actor.example");
      // Put the original back for the next row.
      write_stored_text(before);
    } else {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().sentence(), kRefreshStored);
      // A refused answer must leave the installed credential byte for byte as it was.
      EXPECT_EQ(stored_text(), before);
    }
  }
}

// One change to the good completion answer and whether the refresh should still succeed.
struct AnswerRow {
  const char* what;
  // Edits the members of the answer before the fake sends it; an empty body leaves the good
  // answer.
  std::function<void(Members&)> spoil;
  bool accepted;
};

// Adds the row loop to the fixture, for the tests that differ only in their tables.
class RefreshAnswerTest : public RefreshFixture {
 protected:
  // Each row refreshes against a spoiled answer; a refused one leaves the
  // stored credential as it was, an accepted one is undone for the next row.
  void expect_rows(const std::vector<AnswerRow>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      fake_.spoil_answer(row.spoil);
      // Serves both outcomes: compared after a refusal, written back after a success.
      const std::string before = stored_text();
      auto refreshed = refresh();
      if (row.accepted) {
        ASSERT_TRUE(refreshed) << refreshed.error().sentence();
        // The refresh has just installed a credential with a later expiry than session_ has. Left
        // in place, it would make the next row fail over the stored credential before its own
        // change was looked at.
        write_stored_text(before);
      } else {
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().sentence(), kRefreshStored);
        EXPECT_EQ(stored_text(), before);
      }
    }
  }
};

TEST_F(RefreshAnswerTest, RefusesAnAnswerForAnotherSession) {
  // Each row changes one member that must repeat the session's value or the contract's fixed one.
  // The version has to be the text "1"; the number 1 is refused. The readmitted assurance class is
  // refused here but required when moving to another authority.
  expect_rows({
      {"contract family", [](Members& a) { a["contractFamily"] = "userauth-device-native-session-bootstrap"; }, false},
      {"version as a number", [](Members& a) { a["contractVersion"] = json::Value(1); }, false},
      {"version 2", [](Members& a) { a["contractVersion"] = "2"; }, false},
      {"principal", [](Members& a) { a["principalId"] = "prn_0002"; }, false},
      {"registration", [](Members& a) { a["actorRegistrationId"] = "reg-0002"; }, false},
      {"device", [](Members& a) { a["deviceId"] = "other"; }, false},
      {"app instance", [](Members& a) { a["appInstanceId"] = "inst-0002"; }, false},
      {"application", [](Members& a) { a["applicationId"] = "com.tarnwick.desktop.chatterly"; }, false},
      {"platform", [](Members& a) { a["platform"] = "windows"; }, false},
      {"signer", [](Members& a) { a["signerIdentity"] = "CN=Other"; }, false},
      {"assurance", [](Members& a) { a["assuranceClass"] = "device_key_current_writer_readmitted"; }, false},
      {"runtime families", [](Members& a) { a["runtimeFamilies"] = json::Value(json::Value::Array{}); }, false},
  });
}

TEST_F(RefreshAnswerTest, HoldsTheAnswerToItsAuthorityWindowAndAccountSpace) {
  // The row with the whole host presence is meant to pass, so it needs a real P-256 public key and
  // not a filler text.
  const std::string host_key = crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key());
  // The clock stands at 2029-06-01T00:00:00Z, so seven days end at 2029-06-08T00:00:00Z; five
  // seconds more are allowed and six are not. An expiry equal to the current time counts as
  // expired.
  expect_rows({
      {"authority granted", [](Members& a) { a["keysteadAuthorityGranted"] = true; }, false},
      {"half the host presence", [](Members& a) { a["keysteadHostPresenceProvider"] = "desktop_local_account_service"; },
       false},
      {"whole host presence",
       [&](Members& a) {
         // The four host presence members belong together: all filled passes, while the row above
         // with just the provider is refused.
         a["keysteadHostPresencePublicKey"] = host_key;
         a["keysteadHostPresenceProvider"] = "desktop_local_account_service";
         a["keysteadHostPresenceAssuranceClass"] = "desktop_account_service_local_user_presence";
         a["keysteadHostPresenceVerifiedAt"] = "2029-05-31T00:00:00Z";
       },
       true},
      {"7 days and 5 seconds", [](Members& a) { a["expiresAt"] = "2029-06-08T00:00:05Z"; }, true},
      {"7 days and 6 seconds", [](Members& a) { a["expiresAt"] = "2029-06-08T00:00:06Z"; }, false},
      {"expired", [](Members& a) { a["expiresAt"] = std::string(kNow); }, false},
      {"no expiry time", [](Members& a) { a["expiresAt"] = "next week"; }, false},
      {"lower revision, same space", [](Members& a) { a["accountSpaceRevision"] = json::Value(1); }, false},
      {"higher revision", [](Members& a) { a["accountSpaceRevision"] = json::Value(9); }, true},
      {"another account space",
       [](Members& a) {
         // Revisions are compared within one account space. Revision 1 is refused for the
         // session's own space as a step back, but passes here because the space is a different
         // one.
         a["accountSpaceId"] = "as_0002";
         a["accountSpaceRevision"] = json::Value(1);
       },
       true},
      {"account space against the identifier rule", [](Members& a) { a["accountSpaceId"] = "zz"; }, false},
  });
}

TEST_F(RefreshAnswerTest, RefusesATokenOrShapeItCannotInstall) {
  // A missing attestation is accepted, a null one is not, so absent and null must not be treated
  // alike. An attestation made for the old token is refused beside the new one. The last row
  // removes all members.
  expect_rows({
      {"short token", [](Members& a) { a["accessToken"] = "tok"; }, false},
      {"attestation of another token", [](Members& a) { a["routingAttestation"] = attestation_for(kRefreshToken); },
       false},
      {"no attestation", [](Members& a) { a.erase("routingAttestation"); }, true},
      {"null attestation", [](Members& a) { a["routingAttestation"] = nullptr; }, false},
      {"missing key", [](Members& a) { a.erase("signerIdentity"); }, false},
      {"not an object", [](Members& a) { a.clear(); }, false},
  });
}

TEST_F(RefreshTest, RefusesAChallengeItCannotAnswer) {
  // A token passes as dnrf1, 32 characters and 43 characters; the rows miss each length by one or
  // add a part. A nonce of 42 base64url characters holds 252 bits, so 31 whole bytes. 00:02:06 is
  // 126 seconds after the clock, one more than allowed.
  const struct {
    const char* what;
    std::function<void(Members&)> spoil;
  } rows[] = {
      {"sign-in challenge", [](Members& c) { c["contractFamily"] = "userauth-device-native-challenge"; }},
      {"version", [](Members& c) { c["contractVersion"] = "2"; }},
      {"token prefix", [](Members& c) { c["challengeId"] = "dnct1." + std::string(32, 'a') + "." + std::string(43, 'b'); }},
      {"token middle short", [](Members& c) { c["challengeId"] = "dnrf1." + std::string(31, 'a') + "." + std::string(43, 'b'); }},
      {"token tail long", [](Members& c) { c["challengeId"] = "dnrf1." + std::string(32, 'a') + "." + std::string(44, 'b'); }},
      {"token with a fourth part", [](Members& c) { c["challengeId"] = "dnrf1." + std::string(32, 'a') + "." + std::string(43, 'b') + ".c"; }},
      {"nonce of 31 bytes", [](Members& c) { c["nonce"] = std::string(42, 'A'); }},
      {"method", [](Members& c) { c["requestMethod"] = "PUT"; }},
      {"path", [](Members& c) { c["requestPath"] = "/actor/device-native-memberships"; }},
      {"digest", [](Members& c) { c["requestBodySha256"] = "sha256:" + std::string(64, '0'); }},
      {"expired", [](Members& c) { c["expiresAt"] = std::string(kNow); }},
      {"126 seconds ahead", [](Members& c) { c["expiresAt"] = "2029-06-01T00:02:06Z"; }},
      {"an unknown key", [](Members& c) { c["extra"] = nullptr; }},
      {"a missing key", [](Members& c) { c.erase("nonce"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The change applies to the challenge and not to the completion, so the refusal has to come
    // before anything is signed and sent.
    fake_.spoil_challenge(row.spoil);
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().sentence(), kRefreshStored);
  }
  // None of them got as far as the completion.
  for (const auto& check : fake_.checks()) EXPECT_EQ(check.path, std::string(kSessionRefreshChallengePath));
  // 125 seconds ahead is still answered.
  fake_.spoil_challenge([](Members& c) { c["expiresAt"] = "2029-06-01T00:02:05Z"; });
  // Also shows that the fixture was still in working order after the refusals, so they came from
  // the rows and not from a spoiled store or session.
  EXPECT_TRUE(refresh());
}

TEST_F(RefreshTest, ExchangeFailuresAndBounds) {
  const auto challenge = std::string(kSessionRefreshChallengePath);
  const auto complete = std::string(kSessionRefreshCompletePath);
  // Valid JSON whose filler alone is as long as the bound. The 10 characters around it push it
  // over, so the size is what refuses it.
  const std::string oversized = R"({"pad":")" + std::string(kUserauthExchangeAnswerMaxBytes, 'x') + R"("})";
  test_support::ScriptedAnswer announced = test_support::ScriptedAnswer::json(200, "{}");
  // The body is two bytes long but the header announces one byte more than the bound; the
  // announced length is enough for a refusal.
  announced.announced_length = kUserauthExchangeAnswerMaxBytes + 1;
  test_support::ScriptedAnswer chunked = test_support::ScriptedAnswer::json(200, oversized);
  // A chunked answer has no length in its header, so the bound can only be noticed by counting the
  // bytes as they come in.
  chunked.chunked = true;
  test_support::ScriptedAnswer slow = test_support::ScriptedAnswer::json(200, "{}");
  // Three times the total time-out set below, so the refresh gives up before the head arrives.
  slow.delay_before_head = std::chrono::milliseconds(3000);
  test_support::ScriptedAnswer truncated = test_support::ScriptedAnswer::json(200, R"({"a":1})");
  // Announces 400 bytes and sends 7, so the body ends early. This counts as a failed transport,
  // not as a bad answer.
  truncated.announced_length = 400;
  // An empty sentence marks a transport failure, whose text depends on the system; those rows are
  // held to the error's kind and the start of its sentence. The first row's body carries a control
  // character, and the expected sentence shows nothing of it.
  const struct {
    const char* what;
    std::string path;
    test_support::ScriptedAnswer answer;
    std::string sentence;
  } rows[] = {
      {"challenge refused", challenge, test_support::ScriptedAnswer::json(403, R"({"error":"no\u0007"})"),
       refused("403 Forbidden")},
      {"challenge not JSON", challenge, test_support::ScriptedAnswer::json(200, "<html>"), kMismatched},
      {"challenge over the bound", challenge, test_support::ScriptedAnswer::json(200, oversized), kMismatched},
      {"challenge over the bound, chunked", challenge, chunked, kMismatched},
      {"challenge announced over the bound", challenge, announced, kMismatched},
      {"challenge redirected", challenge, test_support::ScriptedAnswer::redirect(307, "http://127.0.0.1:1/"),
       refused("307 Temporary Redirect")},
      {"completion refused", complete, test_support::ScriptedAnswer::json(500, "{}"),
       refused("500 Internal Server Error")},
      {"completion over the bound", complete, test_support::ScriptedAnswer::json(200, oversized), kMismatched},
      {"completion cut short", complete, truncated, ""},
      {"completion too slow", complete, slow, ""},
  };
  environment_.http.total_timeout = std::chrono::milliseconds(1000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fake of its own for each row, so an answer scripted for one path does not stay behind for
    // the next row.
    test_support::FakeSessionRefresh fake;
    fake.set_session_answer(good_answer());
    fake.set_challenge_expiry("2029-06-01T00:02:00Z");
    // Replaces the answer for one path. The other keeps its normal answer, so the completion rows
    // get through a good challenge first.
    fake.http().answer("POST", row.path, row.answer);
    const std::string before = stored_text();
    // Called directly because refresh() goes to the fixture's fake_ and not to this row's.
    auto refreshed =
        refresh_installed_session(*Url::parse(fake.base_url() + "/"), session_, *accounts_, store_, environment_);
    ASSERT_FALSE(refreshed);
    if (!row.sentence.empty()) {
      EXPECT_EQ(refreshed.error().sentence(), row.sentence);
    } else {
      EXPECT_EQ(refreshed.error().kind(), CoreErrorKind::ActorHubRequestFailed) << refreshed.error().sentence();
      EXPECT_TRUE(refreshed.error().sentence().starts_with("actor-hub request failed: "));
    }
    EXPECT_EQ(stored_text(), before);
  }
}

TEST_F(RefreshTest, TimesOutAndReportsTheTransport) {
  // Well below the 5000 ms delay, so the total time-out decides the result and the test stays
  // short.
  environment_.http.total_timeout = std::chrono::milliseconds(500);
  test_support::ScriptedAnswer slow = test_support::ScriptedAnswer::json(200, "{}");
  slow.delay_before_head = std::chrono::milliseconds(5000);
  fake_.http().answer("POST", std::string(kSessionRefreshChallengePath), slow);
  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  // Asserted before the failure is dereferenced on the next line.
  ASSERT_TRUE(refreshed.error().http_failure());
  EXPECT_TRUE(refreshed.error().http_failure()->is_timeout());
  EXPECT_EQ(refreshed.error().kind(), CoreErrorKind::ActorHubRequestFailed);

  // Nothing listening.
  const Url closed = *Url::parse("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/");
  // A connection that is never made has the same kind of error as a time-out.
  auto unreachable = refresh_installed_session(closed, session_, *accounts_, store_, environment_);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  // The refresh's own client keeps the 20-second budget.
  EXPECT_EQ(SessionRefreshEnvironment{}.http.total_timeout, std::chrono::milliseconds(20'000));
}

TEST_F(RefreshTest, RefusesEndpointsAndSessionsBeforeAnyRequest) {
  // Two sentences are in play. A base or actor URL that is more than an origin is a contract
  // mismatch; an actor URL over plain http and sessions of the wrong sort get the
  // stored-credential sentence.
  const struct {
    const char* what;
    // Appended to the fake's address, so "/" is the accepted form and "/api" or "/?x=1" the
    // spoiled ones.
    std::string base;
    std::function<void(DesktopLinkedSession&)> change;
    std::string sentence;
  } rows[] = {
      {"base with a path", "/api", [](DesktopLinkedSession&) {}, kMismatched},
      {"base with a query", "/?x=1", [](DesktopLinkedSession&) {}, kMismatched},
      {"actor URL with a path", "/", [](DesktopLinkedSession& s) { s.actorBaseUrl = "https://actor.example/v1"; },
       kMismatched},
      {"actor URL over plain http", "/", [](DesktopLinkedSession& s) { s.actorBaseUrl = "http://actor.example/"; },
       kRefreshStored},
      {"runtime sign-in", "/", [](DesktopLinkedSession& s) {
         s.authProvider = "keystead_runtime_signin";
         s.assuranceClass = "keystead_approved";
       },
       kRefreshStored},
      {"browser-linked", "/", [](DesktopLinkedSession& s) { s.authProvider = "desktop_browser_authorization"; },
       kRefreshStored},
      {"two runtime families", "/", [](DesktopLinkedSession& s) { s.runtimeFamilies = {"home", "chatterly"}; },
       kRefreshStored},
      {"another family word", "/", [](DesktopLinkedSession& s) { s.runtimeFamilies = {"chatterly"}; }, kRefreshStored},
      {"platform", "/", [](DesktopLinkedSession& s) { s.platform = "solaris"; }, kRefreshStored},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts again from the accepted session, so one row's change does not reach the next.
    auto session = refreshable_session();
    row.change(session);
    // The installed credential holds the same session, so only the rule refuses.
    auto gateway = *gateway::open_gateway_client(store_, kApp, kInstance);
    auto credential = build_installed_session_credential(kRefreshToken, std::nullopt, session, clock_);
    // The builder may refuse a changed session. Then nothing is written and the text stored before
    // stays; the row expects its sentence either way.
    if (credential) {
      write_stored_text(json::write_text(kDesktopInstalledSessionCredential, *credential));
    }
    // The caller has to follow the session, or the platform row would be refused because the two
    // differ and not because of the platform.
    caller_.platform = session.platform;
    auto refreshed = refresh_installed_session(*Url::parse(fake_.base_url() + row.base), session, *accounts_, store_,
                                               environment_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().sentence(), row.sentence);
  }
  // Covers all the rows at once: not one of them led to a request to the authentication service.
  EXPECT_TRUE(fake_.checks().empty());
}

TEST_F(RefreshTest, NeedsTheStoredCredentialOfTheSessionInUse) {
  auto other = session_;
  // One changed member is enough. The stored credential must hold the very session passed in, not
  // just one for the same app instance.
  other.linkedAt = "another time";
  auto refreshed = refresh_installed_session(base(), other, *accounts_, store_, environment_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().sentence(), kRefreshStored);

  // Unreadable text and, below, a missing entry are refused with the same sentence as a credential
  // of another session.
  write_stored_text("not json");
  EXPECT_EQ(refresh().error().sentence(), kRefreshStored);

  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, installed_session_entry_name(kInstance)));
  EXPECT_EQ(refresh().error().sentence(), kRefreshStored);
  EXPECT_TRUE(fake_.checks().empty());

  // The gateway key is never created by a refresh.
  ASSERT_TRUE(store_installed_session_credential(*gateway_, kRefreshToken, std::nullopt, session_, clock_));
  // The credential stays and the key goes, so the error has to be about the key. It is of another
  // kind than the refusals above.
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, gateway::gateway_key_entry_name(kInstance)));
  EXPECT_EQ(refresh().error().kind(), CoreErrorKind::GatewayProofUnavailable);
  // A new key would not match the one the session was set up with, so the entry must still be
  // absent after the refusal.
  EXPECT_FALSE(custody::read_stored_credential(store_, kApp, gateway::gateway_key_entry_name(kInstance)).found());
}

TEST_F(RefreshTest, StopsWhenTheCredentialChangesDuringTheExchange) {
  // Another process rewrites the credential between challenge and answer.
  auto theirs = session_;
  // Same token, other expiry: the smallest change that makes the stored text differ from what the
  // refresh started with.
  theirs.expiresAt = "2029-06-03T00:00:00Z";
  auto credential = build_installed_session_credential(kRefreshToken, std::nullopt, theirs, clock_);
  ASSERT_TRUE(credential);
  // Made before the refresh so that the same text can be written during the exchange and compared
  // afterwards.
  const std::string their_text = json::write_text(kDesktopInstalledSessionCredential, *credential);
  // Runs while the completion is being served, after the refresh has read the credential and
  // before it could install the new one.
  fake_.on_complete([&] { write_stored_text(their_text); });
  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().sentence(), kRefreshStored);
  // The other process's text stays: it is neither overwritten with the renewed credential nor put
  // back to the old one.
  EXPECT_EQ(stored_text(), their_text);
}

TEST_F(RefreshTest, FollowsTheSelectedDeviceAccount) {
  // With an account listed, the refresh also checks the selection; this one is aligned and carries
  // the session's registration, space and revision.
  accounts_list_ = {selected_account()};
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().sentence();

  // The selection changes once the refresh has started.
  ASSERT_TRUE(store_installed_session_credential(*gateway_, kRefreshToken, std::nullopt, session_, clock_));
  {
    // The account-service handler reads these members under the same lock.
    std::lock_guard lock(mutex_);
    // The first refresh has already been counted, so the count must start from zero for the change
    // to come after the next request.
    account_requests_ = 0;
    // The first request sees the old time and the second the new one, so the account differs
    // between two looks within one refresh. The function runs inside the handler, which already
    // holds mutex_, and so does not lock.
    after_requests_ = {{1, [this] { accounts_list_.front().updatedAt = "2029-05-02T00:00:00Z"; }}};
  }
  const std::string before = stored_text();
  auto changed = refresh();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().sentence(), kRefreshStored);
  // The change is noticed before anything is installed.
  EXPECT_EQ(stored_text(), before);

  // Listed, but none selected.
  {
    std::lock_guard lock(mutex_);
    after_requests_.reset();
    // The time is put back so that the missing selection is the one thing left to refuse.
    accounts_list_.front().updatedAt = "2029-05-01T00:00:00Z";
    accounts_list_.front().selected = false;
  }
  EXPECT_EQ(refresh().error().sentence(), kRefreshStored);
}

TEST_F(RefreshTest, AccountServiceAnswersOfAnotherKind) {
  // "updated" is a well-formed reply but no answer to describe_caller, so the error speaks of the
  // account service and not of the stored session.
  answer_updated_ = true;
  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().sentence(), "desktop account service returned an unexpected response");

  // A caller of another app instance.
  answer_updated_ = false;
  // The reply is of the right kind again, but its caller is not the one the session belongs to.
  caller_.appInstanceId = "inst-0002";
  EXPECT_EQ(refresh().error().sentence(), kRefreshStored);
}

TEST_F(RefreshTest, MovesToAnotherActorAuthority) {
  const Url other = *Url::parse("https://actor-two.example");
  // A move changes what an ordinary refresh holds fixed: authority, registration and assurance
  // class. The revision is that of the session's own account space.
  fake_.spoil_answer([](Members& a) {
    a["actorBaseUrl"] = "https://actor-two.example/";
    a["actorRegistrationId"] = "reg-0009";
    a["assuranceClass"] = "device_key_current_writer_readmitted";
    a["accountSpaceRevision"] = json::Value(3);
  });
  // base() is still where the requests go; the second URL is the authority the answer has to name.
  auto moved = refresh_installed_session_at_authority(base(), other, session_, *accounts_, store_, environment_);
  ASSERT_TRUE(moved) << moved.error().sentence();
  // Stored without the trailing slash the answer had, as after an ordinary refresh.
  EXPECT_EQ(moved->actorBaseUrl, "https://actor-two.example");
  EXPECT_EQ(moved->actorRegistrationId, "reg-0009");
  EXPECT_EQ(moved->assuranceClass, "device_key_current_writer_readmitted");
  // The scope still names the authority the session came from.
  EXPECT_EQ(*fake_.checks()[0].scope.find("actorBaseUrl"), json::Value("https://actor.example"));
}

TEST_F(RefreshTest, RefusesAMoveTheAnswerDoesNotConfirm) {
  const Url other = *Url::parse("https://actor-two.example/");
  // A move needs the new authority and the readmitted class together, and the first two rows each
  // give one without the other. The later rows have both and spoil something else.
  const struct {
    const char* what;
    std::function<void(Members&)> spoil;
  } rows[] = {
      {"the old authority", [](Members& a) { a["assuranceClass"] = "device_key_current_writer_readmitted"; }},
      {"not readmitted", [](Members& a) { a["actorBaseUrl"] = "https://actor-two.example"; }},
      {"another account space",
       [](Members& a) {
         // An ordinary refresh accepts another account space, as the answer tests show; a move
         // does not.
         a["actorBaseUrl"] = "https://actor-two.example";
         a["assuranceClass"] = "device_key_current_writer_readmitted";
         a["accountSpaceId"] = "as_0002";
       }},
      {"registration not an identifier",
       [](Members& a) {
         a["actorBaseUrl"] = "https://actor-two.example";
         a["assuranceClass"] = "device_key_current_writer_readmitted";
         // The registration may change in a move, so it cannot be compared with the old one. It
         // must still have the form of an identifier.
         a["actorRegistrationId"] = "-x";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fake_.spoil_answer(row.spoil);
    auto moved = refresh_installed_session_at_authority(base(), other, session_, *accounts_, store_, environment_);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().sentence(), kRefreshStored);
  }
  // The same authority as the session's is no move at all.
  const std::size_t sent = fake_.checks().size();
  auto same = refresh_installed_session_at_authority(base(), *Url::parse("https://actor.example"), session_,
                                                     *accounts_, store_, environment_);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().sentence(), kRefreshStored);
  // Compared with the count taken before the call, since the rows above did send requests.
  EXPECT_EQ(fake_.checks().size(), sent);
}

TEST_F(RefreshTest, DriverSentences) {
  int synchronized = 0;
  // A returned text means the synchronisation failed, and that text is what the driver passes on.
  // The counter shows whether it was called at all.
  auto synchronize = [&]() -> std::optional<std::string> {
    ++synchronized;
    return std::string(kSynchronizationUnavailableSentence);
  };
  // No accounts listed: done once refreshed.
  EXPECT_TRUE(refresh_and_synchronize_account(base(), session_, *accounts_, store_, synchronize, environment_));
  // With no accounts there is nothing to synchronise, so success must not depend on the callback,
  // which here would fail.
  EXPECT_EQ(synchronized, 0);

  // Accounts listed: the synchronisation runs and its sentence is returned.
  ASSERT_TRUE(store_installed_session_credential(*gateway_, kRefreshToken, std::nullopt, session_, clock_));
  accounts_list_ = {selected_account()};
  auto unsynchronized = refresh_and_synchronize_account(base(), session_, *accounts_, store_, synchronize, environment_);
  ASSERT_FALSE(unsynchronized);
  // The driver's error is a plain text and not a CoreError. The callback's sentence comes back
  // unchanged.
  EXPECT_EQ(unsynchronized.error(), kSynchronizationUnavailableSentence);
  EXPECT_EQ(synchronized, 1);

  // Any refresh failure is the one instruction to keep the account and retry.
  fake_.spoil_answer([](Members& a) { a["keysteadAuthorityGranted"] = true; });
  // The refresh before this one succeeded and replaced the credential; only its synchronisation
  // failed. Without putting the old one back, this case would fail over the stored credential
  // instead of the spoiled answer.
  ASSERT_TRUE(store_installed_session_credential(*gateway_, kRefreshToken, std::nullopt, session_, clock_));
  auto failed = refresh_and_synchronize_account(base(), session_, *accounts_, store_, synchronize, environment_);
  ASSERT_FALSE(failed);
  // The cause, here a granted authority, is replaced by one fixed sentence.
  EXPECT_EQ(failed.error(), kRefreshFailedSentence);
  // Still one: an account is listed, but a failed refresh returns before the synchronisation.
  EXPECT_EQ(synchronized, 1);
}

}  // namespace
}  // namespace quillmarsh::session
