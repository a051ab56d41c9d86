// Which Actor and authentication service a linked session uses (installed,
// recovery and transition routes), and the commands around a completed
// authority transition: its evidence, the evidence file, and retry and
// resume once the route covers the session.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/record.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/account_gate/authority_transition_commands.hpp"
#include "desktop/src/authority/service_authority.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"
#include "tests/support/fake_transition_userauth.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

const std::string kSessionExpiry = "2100-01-01T00:00:00Z";

class AuthorityTransitionTest : public LinkedFixture {
 protected:
  void SetUp() override {
    LinkedFixture::SetUp();
    new_actor_ = "http://localhost:" + std::to_string(test_support::unused_loopback_port());
  }

  session::TransitionExpectation expectation() const {
    return {"tr-1", "sha256:" + std::string(64, 'b'), "sha256:" + std::string(64, 'c'), "runtime-2", "reg-0002",
            new_actor_};
  }
  session::DesktopLinkedSession replacement() {
    auto s = linked_session();
    s.actorRegistrationId = "reg-0002";
    s.actorBaseUrl = new_actor_;
    s.expiresAt = kSessionExpiry;
    return s;
  }
  keystead::AuthorityTransitionCompletionEvidence evidence() {
    const auto e = expectation();
    const auto s = replacement();
    const std::string attestation =
        R"({"claims":{"applicationId":"com.tarnwick.desktop.quillmarsh","bearerSha256":")" + std::string(64, 'd') +
        R"(","expiresAt":2,"issuedAt":1,"issuerKeyId":"key-1","realmId":"realm-1"},"signature":")" +
        std::string(84, 'A') + R"(AA==","version":"quillmarsh-native-session-route-v1"})";
    return {std::string(keystead::kTransitionCompletionEvidenceContract), e.transitionId, e.requestDigest,
            "sha256:" + std::string(64, 'e'), e.configurationDigest, 4, 17, e.newActorRuntimeId, s.principalId,
            s.actorRegistrationId, s.actorBaseUrl, s.applicationId, s.appInstanceId, "2099-01-01T00:00:00Z",
            s.expiresAt, attestation};
  }
  // The transition completed: the route kept at approval, the replacement
  // session linked.
  void complete_transition() {
    ASSERT_TRUE(recovery::retain_authority_transition_route(store_, expectation(), linked_session()));
    link(replacement());
  }

  void put_retained(const keystead::RetainedAuthorityTransition& retained) {
    const std::string text = json::write_text(keystead::kRetainedAuthorityTransition, retained);
    ASSERT_TRUE(custody::write_stored_credential(
        store_, kApp, kPending, SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }

  // A later transition approved by the replacement session and retained,
  // while the earlier route still covers the session.
  void put_later_retained() {
    const auto current = replacement();
    put_retained({std::string(keystead::kRetainedAuthorityTransitionContract),
                  json::Value(json::Value::Object{}),
                  {"tr-2", "sha256:" + std::string(64, '2'), "sha256:" + std::string(64, 'c'), "runtime-3", "reg-0003",
                   "https://actor-three.example"},
                  current.principalId,
                  current.accountSpaceId,
                  current.accountSpaceRevision,
                  current.actorRegistrationId,
                  current.actorBaseUrl,
                  current.applicationId,
                  current.appInstanceId});
  }

  const std::string kPending = "authority-transition-pending-v1:" + std::string(kInstance);
  std::string new_actor_;
};

TEST_F(AuthorityTransitionTest, EvidenceOnlyForTheReplacementSession) {
  EXPECT_EQ(run("actor_authority_transition_completion_evidence").text,
            "this desktop application must be linked to a Quillmarsh actor account");
  link();
  EXPECT_EQ(run("actor_authority_transition_completion_evidence").text, "null");
  complete_transition();
  EXPECT_EQ(run("actor_authority_transition_completion_evidence").text, "null");
  EXPECT_EQ(run("export_actor_authority_transition_completion_evidence").text,
            "No completed authority transition evidence is available.");
  ASSERT_TRUE(recovery::retain_completion_evidence(store_, evidence(), replacement()));
  auto shown = run("actor_authority_transition_completion_evidence");
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(shown.text, json::write_text(keystead::kAuthorityTransitionCompletionEvidence, evidence()));
}

TEST_F(AuthorityTransitionTest, ExportWritesTheFileIntoTheHomeFolder) {
  link();
  complete_transition();
  ASSERT_TRUE(recovery::retain_completion_evidence(store_, evidence(), replacement()));
  services_->home_folder = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run("export_actor_authority_transition_completion_evidence").text,
            "Could not resolve the recovery evidence folder.");

  // A folder of this run's own: copies of the test running at once each
  // export into theirs.
  const quillmarsh::testing::TempDir room;
  const std::string home = (room.path() / "home").string();
  services_->home_folder = [home] { return std::optional<std::string>(home); };
  auto first = run("export_actor_authority_transition_completion_evidence");
  ASSERT_TRUE(first.ok) << first.text;
  const std::string path = home + "/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr-1.json";
  const auto size = std::filesystem::file_size(path);
  EXPECT_EQ(first.text, R"({"transitionId":"tr-1","filePath":")" + path + R"(","byteCount":)" + std::to_string(size) +
                            R"(,"appliedAt":"2099-01-01T00:00:00Z"})");
  EXPECT_EQ(run("export_actor_authority_transition_completion_evidence").text, first.text);
}

// A home folder whose name is not UTF-8: the file is written at the real
// path, and the page is given that path as Unicode text, each byte that
// begins no well-formed sequence shown as U+FFFD (the JSON it is handed
// once carried the raw bytes). A name that is well-formed UTF-8 is kept.
TEST_F(AuthorityTransitionTest, TheExportNamesItsFileAsUnicodeTextAndWritesItAtItsRealPath) {
  link();
  complete_transition();
  ASSERT_TRUE(recovery::retain_completion_evidence(store_, evidence(), replacement()));
  const quillmarsh::testing::TempDir room;
  const std::string file = "/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr-1.json";
  const struct {
    const char* name;
    std::string home;   // under the run's folder
    std::string shown;  // as the answer names it
  } rows[] = {
      {"a byte that begins nothing", "caf\xff", "caf\xEF\xBF\xBD"},
      {"a sequence cut short", "caf\xc3", "caf\xEF\xBF\xBD"},
      {"an overlong form", "a\xc0\xaf" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"well-formed UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = (room.path() / row.home).string();
    services_->home_folder = [home] { return std::optional<std::string>(home); };
    auto exported = run("export_actor_authority_transition_completion_evidence");
    ASSERT_TRUE(exported.ok) << exported.text;
    ASSERT_TRUE(std::filesystem::is_regular_file(home + file));
    auto answer = json::parse(exported.text);
    ASSERT_TRUE(answer) << exported.text;
    EXPECT_EQ(answer->find("filePath")->as_string(), (room.path() / row.shown).string() + file);
  }
}

TEST_F(AuthorityTransitionTest, ALaterTransitionIsRunNotReportedAsCompleted) {
  link();
  complete_transition();
  // A later transition retained while the earlier route still covers the
  // session: retry and resume run it (here it cannot reach its service)
  // instead of reporting the earlier transition's completion.
  put_later_retained();
  for (const char* command : {"retry_actor_authority_transition", "resume_actor_authority_transition"}) {
    auto answer = run(command);
    EXPECT_FALSE(answer.ok) << command << ": " << answer.text;
    // The retained request went to the authentication service, which here
    // knows no transitions.
    EXPECT_EQ(answer.text, "runtime rejected the request (404 Not Found): authority transition rejected") << command;
  }
  // The later transition stays retained, the earlier route in place.
  EXPECT_TRUE(custody::read_stored_credential(store_, kApp, kPending).found());
  auto route = recovery::load_authority_transition_route(store_, kInstance);
  ASSERT_TRUE(route && route->has_value());
  EXPECT_EQ((*route)->requestDigest, expectation().requestDigest);
}

// Every step of a transition (its preparation, a retry, a resume) goes to
// the authentication service only while that is still the installed one:
// another address is refused with the sentence before anything is sent,
// and the installed address however its trailing "/" is written is the
// same service.
TEST_F(AuthorityTransitionTest, EveryStepGoesOnlyToTheInstalledUserauth) {
  link();
  complete_transition();
  // A later transition retained, which retry and resume run.
  put_later_retained();
  authority::InstalledAuthorities installed;
  installed.binding.actor = {actor.base_url(), std::string(kRealm), "rt", "key"};
  services_->installed_authorities = [&installed]() -> Outcome<authority::InstalledAuthorities> { return installed; };
  const recovery::AuthorityTransitionPrepareRequest request{
      std::string(recovery::kPrepareRequestContract), "tr-3", "realm-1", "https://actor-four.example", "runtime-4",
      "reg-0004", "{}", "{}", "2100-01-01T00:00:00Z"};
  const json::Value::Object prepare_arguments{
      {"request", json::to_value(recovery::kAuthorityTransitionPrepareRequest, request)}};
  struct Case {
    std::string what;
    std::string installed_userauth;
    bool changed;
  };
  const Case cases[] = {
      {"another authentication service", "https://userauth-two.example", true},
      {"another port of the same host", "http://127.0.0.1:1", true},
      {"the configured one, as installed without a trailing /", userauth.base_url(), false},
      {"the configured one, installed with a trailing /", userauth.base_url() + "/", false},
  };
  for (const auto& c : cases) {
    installed.binding.userauth = {c.installed_userauth, "realm-userauth", "rt", "key"};
    for (const char* command :
         {"prepare_actor_authority_transition", "retry_actor_authority_transition", "resume_actor_authority_transition"}) {
      SCOPED_TRACE(c.what + ": " + command);
      auto answer = std::string(command) == "prepare_actor_authority_transition" ? run(command, prepare_arguments)
                                                                                   : run(command);
      EXPECT_FALSE(answer.ok) << answer.text;
      if (c.changed) {
        EXPECT_EQ(answer.text, kUserauthAuthorityChanged);
      } else {
        EXPECT_NE(answer.text, kUserauthAuthorityChanged);
      }
    }
  }
}

TEST_F(AuthorityTransitionTest, AnAppliedTransitionsLeftoverGoesAndLostEvidenceIsSaid) {
  link();
  const auto before = linked_session();
  complete_transition();
  keystead::RetainedAuthorityTransition leftover{std::string(keystead::kRetainedAuthorityTransitionContract),
                                                 json::Value(json::Value::Object{}),
                                                 expectation(),
                                                 before.principalId,
                                                 before.accountSpaceId,
                                                 before.accountSpaceRevision,
                                                 before.actorRegistrationId,
                                                 before.actorBaseUrl,
                                                 before.applicationId,
                                                 before.appInstanceId};
  // Without evidence: the leftover goes and the loss is said once; the
  // next run only synchronizes.
  put_retained(leftover);
  EXPECT_EQ(run("retry_actor_authority_transition").text, "Authority transition evidence could not be retained.");
  EXPECT_FALSE(custody::read_stored_credential(store_, kApp, kPending).found());
  EXPECT_EQ(run("retry_actor_authority_transition").text, "The replacement Actor account projection is unavailable.");
  // With its evidence kept: the leftover goes and synchronization follows.
  ASSERT_TRUE(recovery::retain_completion_evidence(store_, evidence(), replacement()));
  put_retained(leftover);
  EXPECT_EQ(run("resume_actor_authority_transition").text, "The replacement Actor account projection is unavailable.");
  EXPECT_FALSE(custody::read_stored_credential(store_, kApp, kPending).found());
}

TEST_F(AuthorityTransitionTest, CompletedRouteOnlySynchronizes) {
  link();
  complete_transition();
  // The replacement Actor is not reachable: synchronization says so, and
  // nothing is sent to the authentication service.
  for (const char* command : {"retry_actor_authority_transition", "resume_actor_authority_transition"}) {
    EXPECT_EQ(run(command).text, "The replacement Actor account projection is unavailable.") << command;
  }
}

TEST_F(AuthorityTransitionTest, StatusSynchronizesACompletedTransitionFirst) {
  link();
  const auto before = run("desktop_connection_status");
  ASSERT_TRUE(before.ok) << before.text;
  complete_transition();
  // The account service holds no account of the replacement registration:
  // the status first brings it over from the replacement Actor, which is
  // unreachable here, and says so.
  EXPECT_EQ(run("desktop_connection_status").text, "The replacement Actor account projection is unavailable.");
}

TEST_F(AuthorityTransitionTest, SessionRoutes) {
  authority::InstalledAuthorities installed;
  installed.binding.actor = {actor.base_url(), "realm-installed", "rt", "key"};
  installed.binding.userauth = {userauth.base_url(), "realm-userauth", "rt", "key"};
  installed.binding.recoveryAuthorities = {
      {"realm-installed", {"https://recovery.example", "realm-recovery-1", "rt", "key"},
       {"https://recovery-userauth.example", "r", "rt", "key"}},
      {"realm-installed", {"https://recovery.example", "realm-recovery-2", "rt", "key"},
       {"https://second.example", "r", "rt", "key"}},
      {"realm-installed", {"https://broken.example", "realm-broken", "rt", "key"}, {"not a url", "r", "rt", "key"}},
  };
  services_->installed_authorities = [&installed]() -> Outcome<authority::InstalledAuthorities> { return installed; };
  int discoveries = 0;
  services_->service_endpoint = [this, &discoveries](std::string_view key) -> Outcome<Url> {
    ++discoveries;
    if (key == kUserauthSelectionKey) return *Url::parse(userauth.base_url() + "/discovered");
    return fail("Unsupported authority selection: " + std::string(key));
  };

  // Installed route: no discovery at all.
  auto at_installed = resolve_installed_authorities(*services_, linked_session());
  ASSERT_TRUE(at_installed) << at_installed.error().message;
  EXPECT_EQ(at_installed->actorEndpoint.href(), actor.base_url() + "/");
  EXPECT_EQ(at_installed->userauthEndpoint.href(), userauth.base_url() + "/");
  EXPECT_EQ(at_installed->actorRealmId, "realm-installed");
  EXPECT_EQ(discoveries, 0);

  // Recovery route: the first entry with the session's Actor.
  auto recovering = linked_session();
  recovering.actorBaseUrl = "https://recovery.example";
  auto at_recovery = resolve_installed_authorities(*services_, recovering);
  ASSERT_TRUE(at_recovery) << at_recovery.error().message;
  EXPECT_EQ(at_recovery->actorEndpoint.href(), "https://recovery.example/");
  EXPECT_EQ(at_recovery->userauthEndpoint.href(), "https://recovery-userauth.example/");
  EXPECT_EQ(at_recovery->actorRealmId, "realm-recovery-1");
  recovering.actorBaseUrl = "https://broken.example";
  EXPECT_EQ(resolve_installed_authorities(*services_, recovering).error().message,
            "The installed recovery Userauth is invalid.");
  EXPECT_EQ(discoveries, 0);

  // Transition route: a trailing "/" is still the installed Actor, with a
  // discovered Userauth and the installed realm.
  auto slashed = linked_session();
  slashed.actorBaseUrl += "/";
  auto at_slashed = resolve_installed_authorities(*services_, slashed);
  ASSERT_TRUE(at_slashed) << at_slashed.error().message;
  EXPECT_EQ(at_slashed->actorEndpoint.href(), actor.base_url() + "/");
  EXPECT_EQ(at_slashed->userauthEndpoint.href(), userauth.base_url() + "/discovered");
  EXPECT_EQ(at_slashed->actorRealmId, std::string(kRealm));

  // The replacement session of a completed transition gets the new Actor.
  EXPECT_EQ(resolve_installed_authorities(*services_, replacement()).error().message,
            "The linked session belongs to a different installed Actor authority.");
  ASSERT_TRUE(recovery::retain_authority_transition_route(store_, expectation(), linked_session()));
  auto moved = resolve_installed_authorities(*services_, replacement());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->actorEndpoint.href(), new_actor_ + "/");
  auto stranger = replacement();
  stranger.principalId = "prn_0002";
  EXPECT_EQ(resolve_installed_authorities(*services_, stranger).error().message,
            "The linked session is not covered by the retained authority transition.");

  installed.binding.actor.baseUrl = "not a url";
  EXPECT_EQ(resolve_installed_authorities(*services_, replacement()).error().message,
            "The installed Actor authority is invalid.");
}

TEST_F(AuthorityTransitionTest, PreparedReviewWaitsForTheExactConfirmation) {
  link();
  test_support::FakeTransitionUserauth transitions;
  services_->service_endpoint = [&](std::string_view key) -> Outcome<Url> {
    if (key == kUserauthSelectionKey) return *Url::parse(transitions.base_url());
    if (key == kActorSelectionKey) return *Url::parse(actor.base_url() + "/");
    return fail("Unsupported authority selection: " + std::string(key));
  };
  const recovery::AuthorityTransitionPrepareRequest request{
      std::string(recovery::kPrepareRequestContract), "tr-1", "realm-1", new_actor_, "runtime-2", "reg-0002", "{}",
      "{}", "2100-01-01T00:00:00Z"};
  const std::string digest = "sha256:" + std::string(64, 'b');
  transitions.accept_preparation(kLinkedToken, request, linked_session(), digest);
  const auto arguments = [&] {
    return json::Value::Object{{"request", json::to_value(recovery::kAuthorityTransitionPrepareRequest, request)}};
  };

  auto prepared = run("prepare_actor_authority_transition", arguments());
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const std::string phrase = "MOVE TO " + new_actor_;
  EXPECT_EQ(prepared.text, R"({"handle":")" + digest +
                               R"(","review":{"operation":"Move this application session to the verified replacement Actor","principalId":"prn_0001","fromActorOrigin":")" +
                               actor.base_url() + R"(","toActorOrigin":")" + new_actor_ +
                               R"(","expiresAt":"2100-01-01T00:00:00Z"},"confirmation":")" + phrase + R"("})");
  EXPECT_EQ(run("prepare_actor_authority_transition", arguments()).text,
            "Review or cancel the existing authority transition first.");
  EXPECT_EQ(run("cancel_actor_authority_transition", {{"handle", "sha256:" + std::string(64, 'c')}}).text,
            "The authority transition review changed or is unavailable.");
  for (const std::string& typed : {std::string("move to ") + new_actor_, phrase.substr(0, phrase.size() - 1),
                                   phrase + " "}) {
    EXPECT_EQ(run("approve_actor_authority_transition", {{"handle", digest}, {"confirmation", typed}}).text,
              "The exact authority transition confirmation is required.")
        << typed;
  }
  EXPECT_EQ(run("approve_actor_authority_transition",
                {{"handle", "sha256:" + std::string(64, 'c')}, {"confirmation", phrase}})
                .text,
            "The exact authority transition confirmation is required.");
  EXPECT_EQ(run("cancel_actor_authority_transition", {{"handle", digest}}).text, "null");
  EXPECT_EQ(run("approve_actor_authority_transition", {{"handle", digest}, {"confirmation", phrase}}).text,
            "No authority transition is awaiting review.");

  // With the exact confirmation the review leaves the slot even when a
  // later step fails (here: this computer has no protected host key), and
  // nothing was retained.
  ASSERT_TRUE(run("prepare_actor_authority_transition", arguments()).ok);
  auto approved = run("approve_actor_authority_transition", {{"handle", digest}, {"confirmation", phrase}});
  EXPECT_FALSE(approved.ok);
  EXPECT_EQ(run("approve_actor_authority_transition", {{"handle", digest}, {"confirmation", phrase}}).text,
            "No authority transition is awaiting review.");
  EXPECT_FALSE(
      custody::read_stored_credential(store_, kApp, "authority-transition-pending-v1:" + std::string(kInstance)).found());
  EXPECT_EQ(transitions.prepare_count(), 3u);
  EXPECT_EQ(transitions.execute_count(), 0u);

  // A request the desktop refuses is never sent.
  auto large = request;
  large.configurationJson = std::string(32'769, ' ');
  EXPECT_EQ(run("prepare_actor_authority_transition",
                {{"request", json::to_value(recovery::kAuthorityTransitionPrepareRequest, large)}})
                .text,
            "runtime returned an invalid or mismatched public contract");
  EXPECT_EQ(run("prepare_actor_authority_transition", {{"request", "text"}}).ok, false);
  EXPECT_EQ(transitions.prepare_count(), 3u);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
