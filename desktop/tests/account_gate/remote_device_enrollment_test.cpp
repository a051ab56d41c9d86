// Adding this desktop from another signed-in device, through the command
// table against the fake authentication service over HTTPS (the inviting
// device is the test), and opening the phone enrollment page.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/signin/remote_enrollment.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/fake_remote_enrollment.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using test_support::ScriptedAnswer;

// Every refusal here reads the same, whether it comes from a local check, the service or the
// browser. Tests therefore also look at the slot, the store or the request count to tell the cases
// apart.
constexpr std::string_view kRejected = "the desktop browser authorization was rejected or did not return safely";
// Compared as exact text with the finish answer, so member order and spacing count.
constexpr std::string_view kLinked =
    R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"verified_account"})";

class RemoteDeviceEnrollment : public GateFixture {
 protected:
  void SetUp() override {
    GateFixture::SetUp();
    // The fake service and the endpoint lookup below are given the same actor URL; change both
    // together.
    auth_.set_actor_base_url(kActorUrl);
    // Any other key is an error, so a command that starts asking for another service fails visibly
    // instead of reaching a real address.
    services_->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
      if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(auth_.base_url() + "/");
      if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(kActorUrl);
      return fail("Unsupported authority selection: " + std::string(key));
    };
    // The fake service presents a certificate signed by the test CA. Without this anchor the TLS
    // handshake would fail and each command would end in the general refusal.
    services_->device_native_start.http.trust_anchors = {test_support::TestPki::shared().ca.der()};
    // The slot outlives a test: each starts from an empty one.
    ASSERT_TRUE(run("cancel_remote_device_enrollment").ok);
  }
  // The cancel runs before the base teardown, while the fixture is still set up. Its answer is not
  // checked, since a test may already have emptied the slot.
  void TearDown() override {
    run("cancel_remote_device_enrollment");
    GateFixture::TearDown();
  }

  CommandAnswer begin(const std::string& link) { return run("begin_remote_device_enrollment", {{"payload", link}}); }
  CommandAnswer finish(const std::string& digest) {
    return run("finish_remote_device_enrollment", {{"requestDigest", digest}});
  }
  // Text that can't be read marks the test as failed and yields an empty review, so the caller can
  // go on without dereferencing a missing value.
  static signin::EnrollmentReview shown(const CommandAnswer& answer) {
    auto read = json::read_text(signin::kEnrollmentReview, answer.text);
    EXPECT_TRUE(read) << answer.text;
    return read ? *read : signin::EnrollmentReview{};
  }
  // The id is the last 47 characters of the link: the four of "den_" and 43 more. A shorter link
  // would make the subtraction wrap and substr throw.
  static std::string id_of(const std::string& link) { return link.substr(link.size() - 47); }

  // Must stay declared before enrollment_, which is built from it; members are constructed in
  // declaration order and destroyed in reverse.
  test_support::FakeNativeAccount auth_{test_support::ServiceTls::CaSigned};
  test_support::FakeRemoteEnrollment enrollment_{auth_};
};

// Walks one enrollment from begin to session: an early finish, a review, the approval, a finish
// with a wrong digest, and the right one. The refused finishes come first because a successful one
// empties the slot.
TEST_F(RemoteDeviceEnrollment, AnApprovedEnrollmentBecomesThisInstallationsSession) {
  const std::string link = enrollment_.invite();
  auto begun = begin(link);
  ASSERT_TRUE(begun.ok) << begun.text;
  const auto review = shown(begun);
  EXPECT_EQ(review.invitationId, id_of(link));
  EXPECT_EQ(review.state, "target_proposed");
  EXPECT_EQ(review.platform, "linux");
  EXPECT_EQ(review.targetProductId, "quillmarsh");
  // Both sides show the same code, each computed on its own side.
  EXPECT_EQ(review.displayCode, enrollment_.display_code(id_of(link)));
  // The review written for the page: exactly its eight members, in order.
  EXPECT_TRUE(begun.text.starts_with(R"({"invitationId":")")) << begun.text;
  EXPECT_TRUE(begun.text.ends_with(R"(,"targetConfirmed":false})")) << begun.text;
  // The verifier for the code exchange is a secret of this side, so it must not appear anywhere in
  // the text handed to the page.
  EXPECT_EQ(begun.text.find("codeVerifier"), std::string::npos);

  // Before the inviting device approves, finishing fails and keeps the enrollment.
  auto early = finish(review.requestDigest);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.text, kRejected);
  auto again = run("review_remote_device_enrollment");
  ASSERT_TRUE(again.ok) << again.text;
  // The same review again; only its expiry moves on with the service's clock.
  auto reviewed = shown(again);
  // Taking over the one member that may differ lets the next line compare the whole review at
  // once, so a change in any other compared member still fails.
  reviewed.expiresAt = review.expiresAt;
  EXPECT_EQ(reviewed, review);

  enrollment_.approve(id_of(link));
  // The approval happened at the service after begin, so this state can't come from the review
  // begin returned; the command has to ask again.
  EXPECT_EQ(shown(run("review_remote_device_enrollment")).state, "approved");
  // A digest that differs in any byte is refused and keeps the enrollment.
  std::string other = review.requestDigest;
  // Swapping the first character for another letter keeps the length and the alphabet, so only the
  // comparison with the held digest can refuse it. A digest starting with A gets a B, and any
  // other gets an A.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(finish(other).text, kRejected);
  // Neither the early finish nor the wrong digest may have left a session in the store, although
  // the inviting device has approved by now.
  EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));

  auto finished = finish(review.requestDigest);
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_EQ(finished.text, kLinked);
  EXPECT_TRUE(stored(session::kInstalledSessionEntryPrefix));
  EXPECT_EQ(auth_.refused_exchanges(), 0u);
  // The stored session is loaded under the same platform, application and signer that
  // FinishedEnrollment uses for its fake actor and its account list.
  auto verified = services::VerifiedApplicationIdentity{"linux", std::string(kApp), "signer.tarnwick"};
  auto linked = session::load_installed_session_credential_from(store_, kApp, kInstance, verified);
  ASSERT_TRUE(linked) << linked.error().sentence();
  // The device id follows from the app instance id alone, so enrolling the same installation again
  // gives the same device.
  EXPECT_EQ(linked->deviceId, derive_device_id(kInstance));

  // Every action was well formed, signed by this app instance and bound to
  // its invitation and request.
  const auto checks = enrollment_.checks();
  std::vector<std::string> actions;
  for (const auto& check : checks) {
    EXPECT_TRUE(check.shape_ok && check.signature_ok && check.binding_ok) << check.action;
    actions.push_back(check.action);
  }
  // Only the end of the list is checked: a finish confirms first and then fetches the result. The
  // early finish and the reviews may have added actions of their own before that.
  EXPECT_EQ(actions.back(), "result");
  EXPECT_EQ(actions[actions.size() - 2], "confirm");

  // The slot is empty now.
  EXPECT_EQ(run("review_remote_device_enrollment").text, kRejected);
  EXPECT_EQ(finish(review.requestDigest).text, kRejected);
}

// The slot holds a single enrollment. A second begin is refused without disturbing the first, and
// only a cancel makes room for the next.
TEST_F(RemoteDeviceEnrollment, OneEnrollmentAtATime) {
  const std::string first = enrollment_.invite();
  ASSERT_TRUE(begin(first).ok);
  auto second = begin(enrollment_.invite());
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, kRejected);
  // The first one is still there and still reviewed.
  EXPECT_EQ(shown(run("review_remote_device_enrollment")).invitationId, id_of(first));

  EXPECT_EQ(run("cancel_remote_device_enrollment").text, "null");
  EXPECT_EQ(run("review_remote_device_enrollment").text, kRejected);
  // Cancelling an empty slot also answers null. SetUp depends on this, as it cancels before every
  // test and asserts success.
  EXPECT_EQ(run("cancel_remote_device_enrollment").text, "null");
  EXPECT_TRUE(begin(enrollment_.invite()).ok);
}

TEST_F(RemoteDeviceEnrollment, BadInvitationsNeverReachTheService) {
  const std::string good = enrollment_.invite();
  // A good link has 78 characters: 31 up to the last slash, then the 47 of the id. The rows are
  // one character short (77), one too long (79), an upper-case DEN_ prefix, and the right length
  // ending in a character the id may not contain.
  for (const std::string& link : {good.substr(0, 77), good + "A", "quillmarsh://device-enrollment/DEN_" + good.substr(35),
                                  good.substr(0, 77) + "="}) {
    auto refused = begin(link);
    EXPECT_FALSE(refused.ok) << link;
    EXPECT_EQ(refused.text, kRejected) << link;
  }
  // Counted before the next begin, whose well-formed link does go out to the service. Moved below
  // it, the check for zero would fail.
  EXPECT_EQ(auth_.http().request_count("/api/mobile/enrollment"), 0u);
  // An invitation the service does not know is refused there, and leaves no enrollment.
  EXPECT_EQ(begin("quillmarsh://device-enrollment/den_" + std::string(43, 'Z')).text, kRejected);
  EXPECT_EQ(run("review_remote_device_enrollment").text, kRejected);
}

TEST_F(RemoteDeviceEnrollment, AnswersThatDoNotMatchAreRefusedWithoutTheirText) {
  struct Row {
    const char* name;
    const char* action;
    // Edits the JSON object of the fake's answer to the named action before it is sent, so each
    // row differs from a good answer in one member.
    std::function<void(json::Value::Object&)> spoil;
  };
  const std::vector<Row> rows = {
      {"another display code", "propose", [](auto& a) { a["displayCode"] = "0000-0000-0000"; }},
      {"a token in the review", "propose", [](auto& a) { a["accessToken"] = "tok_secret_from_the_service"; }},
      {"a long-lived review", "propose", [](auto& a) { a["expiresAt"] = "2100-01-01T00:00:00Z"; }},
      {"not confirmed", "confirm", [](auto& a) { a["targetConfirmed"] = json::Value(false); }},
      {"a code for another address", "result",
       [](auto& a) {
         // Both host names have nine characters, so the rest of the address stays as it was. If
         // localhost were not found, replace would throw instead of leaving the answer unspoiled.
         std::string uri = a["callbackUri"].as_string();
         uri.replace(uri.find("localhost"), 9, "127.0.0.1");
         a["callbackUri"] = uri;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The "not confirmed" row leaves its enrollment in the slot. Without this cancel the next
    // begin would be refused for that reason, with the same sentence.
    run("cancel_remote_device_enrollment");
    // A spoiler set for one row would also change the answers of the rows after it, so all three
    // actions are cleared first.
    enrollment_.spoil("propose", nullptr);
    enrollment_.spoil("confirm", nullptr);
    enrollment_.spoil("result", nullptr);
    const std::string link = enrollment_.invite();
    const bool at_begin = std::string_view(row.action) == "propose";
    // The propose answer is read during begin, so its spoiler must be in place before that call.
    // The confirm and result spoilers are set later, just before finish.
    if (at_begin) enrollment_.spoil(row.action, row.spoil);
    auto begun = begin(link);
    if (at_begin) {
      EXPECT_EQ(begun.text, kRejected);
      EXPECT_EQ(run("review_remote_device_enrollment").text, kRejected);
      continue;
    }
    ASSERT_TRUE(begun.ok) << begun.text;
    enrollment_.approve(id_of(link));
    enrollment_.spoil(row.action, row.spoil);
    EXPECT_EQ(finish(shown(begun).requestDigest).text, kRejected);
    // A failed confirmation keeps the enrollment; a failed result does not.
    const bool kept = std::string_view(row.action) == "confirm";
    EXPECT_EQ(run("review_remote_device_enrollment").ok, kept);
    // Even in the result row, where the service has approved and confirmed, a code for the wrong
    // address must not lead to a stored session.
    EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
  }

  // A refusal's status and body never reach the person.
  enrollment_.script(503, R"({"error":"<script>alert(1)</script>"})");
  // Frees the slot, so that the refusal below comes from the scripted 503 and not from an
  // enrollment still held.
  run("cancel_remote_device_enrollment");
  EXPECT_EQ(begin(enrollment_.invite()).text, kRejected);
}

// Finishing with the program's account synchronization: the actor steps run
// after the code exchange even where the account service already holds a
// selected account of the new session's registration (a repeated
// enrollment of this device), and the finish answers the connection.
class FinishedEnrollment : public RemoteDeviceEnrollment {
 protected:
  void SetUp() override {
    RemoteDeviceEnrollment::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // lines below would go on with a fixture that is only partly set up.
    if (HasFatalFailure()) return;
    // Replaces the fixed URL of the base fixture with that of a running fake actor. The lookup
    // below is replaced as a whole for the same reason and so has to name both services again.
    auth_.set_actor_base_url(actor_.base_url() + "/");
    // The record the fake actor lists once an enrollment has been made; until then it has none for
    // this device.
    actor_.registry_after_enrollment =
        test_support::registry_record_of({"dacc_joined", "reg-joined", "as_joined", 1, "Joined desktop"});
    services_->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
      if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(auth_.base_url() + "/");
      if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(actor_.base_url() + "/");
      return fail("Unsupported authority selection: " + std::string(key));
    };
    services_->actor_gateway = [this](const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
      keystead::ActorGateway gateway;
      gateway.proofs = actor_.proofs();
      return gateway;
    };
    // The callback is stored inside the object this pointer refers to, so a plain pointer is
    // enough and the callback does not own its own holder.
    const auto* services = services_.get();
    services_->synchronize_device_account = [services](const session::DesktopLinkedSession& linked) {
      return synchronize_linked_device_account(*services, linked);
    };
    // The account service holds a selected account of whatever session
    // the store holds.
    more_answers_ = [this](const quillmarsh::testing::FakeRequest& r,
                           const std::string& operation) -> std::optional<quillmarsh::testing::FakeAnswer> {
      // No value means this hook has no answer for the operation; it only speaks for the account
      // list.
      if (operation != "list_accounts") return std::nullopt;
      const services::VerifiedApplicationIdentity verified{"linux", std::string(kApp), "signer.tarnwick"};
      json::Value::Array list;
      // The store is read on each request, because the registration id is known only after the
      // code exchange. Before that the list is empty; afterwards it holds one selected account.
      if (auto linked = session::load_installed_session_credential_from(store_, kApp, kInstance, verified)) {
        auto held = account("dacc_joined", "Joined desktop", true);
        // These three members are copied from the stored session, so the account looks fully up to
        // date. That is the case in which a synchronization could wrongly skip the actor steps.
        held.actorRegistrationId = linked->actorRegistrationId;
        held.actorAccountSpaceId = linked->accountSpaceId;
        held.actorAccountSpaceRevision = linked->accountSpaceRevision;
        list.push_back(json::to_value(account_service::kDeviceAccountRecord, held));
      }
      return quillmarsh::testing::FakeAnswer::frame(quillmarsh::testing::reply_with_response(
          r, json::Value(json::Value::Object{{"result", "accounts"}, {"payload", json::Value(std::move(list))}})));
    };
  }

  // The instance, platform, application and signer must equal the identity the session is loaded
  // under. The three ids ending in "unused" are mere fillers.
  test_support::FakeKeysteadActor actor_{{.principalId = "prn_unused",
                                          .accountSpaceId = "as_unused",
                                          .actorRegistrationId = "reg_unused",
                                          .appInstanceId = std::string(kInstance),
                                          .platform = "linux",
                                          .applicationId = std::string(kApp),
                                          .signerIdentity = "signer.tarnwick"}};
};

// By the time the accounts are listed, one already matches the new session. The counts at the end
// show that the actor steps ran all the same, each exactly once.
TEST_F(FinishedEnrollment, RunsTheActorStepsEvenWhereTheAccountIsAlreadyHeld) {
  const std::string link = enrollment_.invite();
  auto begun = begin(link);
  ASSERT_TRUE(begun.ok) << begun.text;
  enrollment_.approve(id_of(link));
  auto finished = finish(shown(begun).requestDigest);
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_EQ(finished.text, kLinked);
  // The app instance made known as a broker client, the registration
  // checked (and enrolled, the service holding none), the record handed to
  // the account service.
  const auto requests = actor_.http().requests();
  const auto announced = std::find_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.path == "/actor/desktop/keystead/app-instances";
  });
  // An ASSERT, because the next line dereferences the iterator.
  ASSERT_NE(announced, requests.end());
  EXPECT_NE(announced->body.find(R"("role":"broker_client")"), std::string::npos) << announced->body;
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/keystead/app-instances"), 1u);
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/enrollments"), 1u);
  // The record must also reach the account service, although its list already shows the account as
  // held and selected.
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
}

class PhoneEnrollment : public LinkedFixture {
 protected:
  void SetUp() override {
    LinkedFixture::SetUp();
    // Records each address instead of starting a browser, so the test can check exactly what would
    // have been opened.
    services_->open_browser = [this](const Url& url) -> Result<void, services::CoreError> {
      opened_.push_back(url.href());
      return {};
    };
  }
  std::vector<std::string> opened_;
};

TEST_F(PhoneEnrollment, OpensTheHandoffPageWithTheDestinationAdded) {
  // Run before link(), so no session exists yet. The count of opened pages below also shows that
  // this attempt opened nothing.
  EXPECT_EQ(run("open_phone_enrollment").text, "this desktop application must be linked to a Quillmarsh actor account");
  link();
  // The binding is built from the fixture's own key, instance and service address. Its platform
  // and signer differ from those of the remote enrollment tests, so the two sets of values can't
  // be swapped.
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
  // The address already has a query, so the destination must be joined with an ampersand, and the
  // escaped space in the ticket has to come through unchanged.
  const std::string page = userauth.base_url() + "/api/account/sign-in-methods/installed-handoff/h-1?ticket=a%20b";
  methods.set_handoff(ScriptedAnswer::json(
      200, json::write_compact(json::Value(json::Value::Object{
               {"contract", json::Value("quillmarsh.userauth.installed-provider-link-handoff.v1")},
               {"state", json::Value("ready")},
               {"url", json::Value(page)},
               {"expiresAt", json::Value("2100-01-01T00:00:00Z")}}))));
  auto opened = run("open_phone_enrollment");
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "null");
  // Asserted before the first entry is read; a second entry would mean that the page was opened
  // twice.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], page + "&destination=device-enrollment");

  // The handoff is still ready here, so only the browser step fails, and that error too becomes
  // the general refusal sentence.
  services_->open_browser = [](const Url&) -> Result<void, services::CoreError> {
    return unexpected(services::CoreError(services::CoreErrorKind::BrowserAuthorizationRejected));
  };
  EXPECT_EQ(run("open_phone_enrollment").text, kRejected);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
