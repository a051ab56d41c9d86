// The stand-in services of the development stack: the first native host's
// activation and its signer run by the desktop's own activation code through
// request-bound gateway proofs and the test protected helper; browser
// sign-in through
// the stand-in's approval page, followed by a real HTTP client the way a
// browser follows it (the page, the Approve form, the redirect to the
// desktop's loopback listener), and the services' state kept in a file that
// a restart reads back, a damaged one stopping them without losing it.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/account_service/records.hpp"
#include "base/json/writer.hpp"
#include "base/url/url.hpp"
#include "core/admission/admission_work.hpp"
#include "core/admission/persona_records.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/services/http_client.hpp"
#include "core/signin/authorization_exchange.hpp"
#include "core/signin/browser_sign_in.hpp"
#include "core/session/device_native_start.hpp"
#include "core/session/method_removal.hpp"
#include "base/crypto/hash.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/alignment/alignment_consume.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "core/alignment/alignment_exchanges.hpp"
#include "core/host/host_presence.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/source_authorization.hpp"
#include "core/protected_profile/enrollment_exchange.hpp"
#include "core/protected_profile/enrollment_records.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/private_objects/recipient_registration.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/document_recipes.hpp"
#include "tests/support/fake_source_authorizations.hpp"
#include "core/signing/native_web_signin.hpp"
#include "core/signing/signing_intent.hpp"
#include "tests/support/stand_ins/stand_in_activation.hpp"
#include "tests/support/stand_ins/stand_in_app_bootstrap.hpp"
#include "tests/support/stand_ins/stand_in_authority_transition.hpp"
#include "tests/support/stand_ins/stand_in_alignment.hpp"
#include "tests/support/stand_ins/stand_in_enrollment.hpp"
#include "tests/support/stand_ins/stand_in_services.hpp"
#include "tests/support/stand_ins/stand_in_web_signin.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace ts = quillmarsh::test_support;
namespace services = quillmarsh::services;
namespace signin = quillmarsh::signin;
using quillmarsh::Url;
using namespace std::chrono_literals;

quillmarsh::gateway::GatewayClient test_gateway() {
  static auto store = quillmarsh::custody::CredentialStore::in_memory(
      std::make_shared<quillmarsh::custody::StoredCredentialMap>());
  return *quillmarsh::gateway::open_gateway_client(store, "com.tarnwick.desktop.quillmarsh", "inst-stand-in");
}

// The settings of a client that trusts exactly the stand-ins' certificate.
services::HttpClientSettings pinned_to(const std::string& origin) {
  auto settings = services::default_http_client_settings(10s);
  const std::string pem = ts::TestPki::shared().pinned.pem();
  settings.pin = services::AuthorityPin{origin, std::vector<std::uint8_t>(pem.begin(), pem.end())};
  return settings;
}

// A browser-like client of one stand-in origin: it trusts only the stand-ins'
// certificate and follows redirects, to other origins too.
class Browser {
 public:
  explicit Browser(const std::string& origin) : client_(origin) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ts::TestPki::shared().pinned.certificate.get());
    client_.set_ca_cert_store(store);
    client_.set_follow_location(true);
    // The target goes out as written, as a browser sends it.
    client_.set_url_encode(false);
    client_.set_connection_timeout(10s);
    client_.set_read_timeout(10s);
  }
  httplib::Result get(const std::string& target) { return client_.Get(target); }
  httplib::Result submit(const std::string& action, const std::string& form) {
    return client_.Post(action, form, "application/x-www-form-urlencoded");
  }

 private:
  httplib::Client client_;
};

// What the approval page asks the browser to send when Approve is pressed.
struct ApprovalForm {
  std::string action;
  std::string fields;
};

std::optional<ApprovalForm> form_of(const std::string& page) {
  std::smatch form, input;
  if (!std::regex_search(page, form, std::regex(R"re(<form method="post" action="([^"]+)">)re")) ||
      !std::regex_search(page, input, std::regex(R"re(<input type="hidden" name="(\w+)" value="([^"]+)">)re")) ||
      page.find(R"(<button type="submit" id="approve">Approve</button>)") == std::string::npos) {
    return std::nullopt;
  }
  return ApprovalForm{form[1], std::string(input[1]) + "=" + std::string(input[2])};
}

// A sign-in as the desktop runs it, with the person pressing Approve on the
// stand-in's page in their browser: the linked session, or why not.
struct SignIn {
  signin::DesktopAuthorizationRequest request;
  std::future<quillmarsh::Result<std::string, services::CoreError>> callback;
};

SignIn begin_sign_in(const quillmarsh::gateway::GatewayClient& gateway, const std::string& userauth) {
  auto listener = signin::bind_sign_in_callback_listener();
  if (!listener) throw std::runtime_error("no loopback listener");
  auto request = signin::build_desktop_authorization_request(gateway, *Url::parse(userauth), listener->redirect_uri(),
                                                             "windows", "CN=Tarnwick, O=Tarnwick", "device-stand-in",
                                                             {"home"});
  if (!request) throw std::runtime_error("no authorization request");
  SignIn started{*request, {}};
  started.callback = std::async(std::launch::async, [listener = std::move(*listener), pending = *request]() mutable {
    return signin::wait_for_sign_in_callback(std::move(listener), pending, 30s);
  });
  return started;
}

class StandInServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-stand-ins-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path state_file() const { return folder_ / "state.json"; }

  // Signs in through the approval page; the session's access token.
  std::string sign_in_through_the_page(ts::StandInServices& stand_ins) {
    const auto gateway = test_gateway();
    SignIn sign_in = begin_sign_in(gateway, stand_ins.userauth_origin());
    Browser browser(stand_ins.userauth_origin());
    const auto target = Url::parse(sign_in.request.authorizationUrl);
    auto page = browser.get(std::string(target->path()) + "?" + std::string(target->query().value_or("")));
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return {};
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The page runs no script and may not be framed by another page.
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_NE(page->body.find("Sign in to Quillmarsh"), std::string::npos);
    // Nothing is issued until Approve is pressed.
    EXPECT_EQ(sign_in.callback.wait_for(200ms), std::future_status::timeout);
    const auto form = form_of(page->body);
    EXPECT_TRUE(form.has_value()) << page->body;
    if (!form) return {};

    // Approve: the browser follows the answer back to the desktop's listener.
    auto approved = browser.submit(form->action, form->fields);
    EXPECT_TRUE(approved && approved->status == 200);
    auto code = sign_in.callback.get();
    EXPECT_TRUE(code.has_value()) << (code ? "" : code.error().sentence());
    if (!code) return {};
    // The same page cannot be approved twice.
    auto again = browser.submit(form->action, form->fields);
    EXPECT_TRUE(again && again->status == 400);

    auto linked = signin::exchange_desktop_authorization_code(std::move(sign_in.request), gateway,
                                                              *Url::parse(stand_ins.userauth_origin()), *code,
                                                              quillmarsh::system_clock(),
                                                              pinned_to(stand_ins.userauth_origin()));
    EXPECT_TRUE(linked.has_value()) << (linked ? "" : linked.error().sentence());
    if (!linked) return {};
    EXPECT_EQ(linked->actorBaseUrl.rfind(stand_ins.actor_origin(), 0), 0U) << linked->actorBaseUrl;
    return std::string(stand_ins.native_account().issued_token());
  }

  // The holder of the one session issued, as the state file keeps it.
  quillmarsh::json::Value session_holder() const {
    const auto saved = quillmarsh::json::parse(qt::read_file_text(state_file()));
    if (!saved || !saved->is_object()) throw std::runtime_error("the state file is unreadable");
    return saved->find("nativeAccount")->find("holders")->as_array().at(0);
  }

  // The headers a request under that holder's session carries, with `bearer`.
  static std::vector<services::HttpHeader> session_headers(const quillmarsh::json::Value& holder,
                                                           const std::string& bearer) {
    const auto member = [&](const char* key) { return quillmarsh::SecretString(holder.find(key)->as_string()); };
    return {{"authorization", quillmarsh::SecretString("Bearer " + bearer)},
            {"x-quillmarsh-device-id", member("deviceId")},
            {"x-quillmarsh-principal-id", member("principalId")},
            {"x-quillmarsh-actor-registration-id", member("actorRegistrationId")}};
  }

  // The Persona resource as the session's holder asks for it: its status.
  static int persona_status(ts::StandInServices& stand_ins, const std::string& token, const std::string& device,
                            const std::string& principal, const std::string& registration) {
    services::HttpRequest request;
    request.url = stand_ins.userauth_origin() + "/api/account/persona";
    request.headers = {{"authorization", quillmarsh::SecretString("Bearer " + token)},
                       {"x-quillmarsh-device-id", quillmarsh::SecretString(device)},
                       {"x-quillmarsh-principal-id", quillmarsh::SecretString(principal)},
                       {"x-quillmarsh-actor-registration-id", quillmarsh::SecretString(registration)}};
    auto answer = services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
    return answer ? answer->status : -1;
  }

  fs::path folder_;
};

TEST_F(StandInServicesTest, BrowserSignInGoesThroughTheApprovalPage) {
  ts::StandInServices stand_ins(state_file());
  EXPECT_FALSE(sign_in_through_the_page(stand_ins).empty());

  // An approval nobody was shown, and a page asked without the desktop's
  // request, are refused.
  Browser browser(stand_ins.userauth_origin());
  auto unknown = browser.submit("/api/desktop/authorize/approve", "approval=not-an-approval");
  EXPECT_TRUE(unknown && unknown->status == 400);
  auto bare = browser.get("/api/desktop/authorize");
  EXPECT_TRUE(bare && bare->status == 400);
}

// "Ways to sign in" under the stand-ins: the listing and the management
// hand-off answer the holder of an issued session (with its identity
// headers) and nobody else; the listing reads as the desktop reads it, and
// the hand-off names a page at the service's own origin that answers.
TEST_F(StandInServicesTest, SignInMethodsAnswerTheSessionsHolder) {
  ts::StandInServices stand_ins(state_file());
  const std::string token = sign_in_through_the_page(stand_ins);
  ASSERT_FALSE(token.empty());
  const auto holder = session_holder();
  const auto ask = [&](services::HttpMethod method, const std::string& bearer) {
    services::HttpRequest request;
    request.method = method;
    request.url = stand_ins.userauth_origin() + "/api/account/sign-in-methods/installed-handoff";
    request.headers = session_headers(holder, bearer);
    return services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
  };
  auto listing = ask(services::HttpMethod::Get, token);
  ASSERT_TRUE(listing && listing->status == 200);
  auto parsed = quillmarsh::json::parse(listing->body_text());
  ASSERT_TRUE(parsed);
  auto methods = quillmarsh::admission::parse_sign_in_methods(*parsed);
  ASSERT_TRUE(methods) << methods.error().sentence();
  EXPECT_TRUE(methods->canManageInBrowser);
  EXPECT_EQ(methods->deviceAccess.state, "connected");

  auto handoff = ask(services::HttpMethod::Post, token);
  ASSERT_TRUE(handoff && handoff->status == 200);
  auto handoff_body = quillmarsh::json::parse(handoff->body_text());
  ASSERT_TRUE(handoff_body && handoff_body->find("url") != nullptr);
  const std::string page_url = handoff_body->find("url")->as_string();
  EXPECT_EQ(page_url.rfind(stand_ins.userauth_origin() + "/api/account/sign-in-methods/installed-handoff/", 0), 0U);
  Browser browser(stand_ins.userauth_origin());
  auto page = browser.get(page_url.substr(stand_ins.userauth_origin().size()));
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find("Ways to sign in"), std::string::npos);

  auto stranger = ask(services::HttpMethod::Get, token + "x");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
}

// A website's native sign-in request at the stand-in authentication
// service: parked by the development run's own route, its envelope passes
// the desktop's presentation check, and its address answers only the bearer
// token of an issued session, as the installation's own client sends it. An
// approval is accepted once, only when it names this request and the token
// holder's principal and app instance, and never with the actor's signature
// in it.
TEST_F(StandInServicesTest, AWebSigninRequestTakesOneApprovalForTheSessionsOwnIdentity) {
  ts::StandInServices stand_ins(state_file());
  const std::string token = sign_in_through_the_page(stand_ins);
  ASSERT_FALSE(token.empty());
  const auto holder = session_holder();
  const auto member = [&](const char* key) { return holder.find(key)->as_string(); };
  const auto ask = [&](services::HttpMethod method, const std::string& path, const std::string& bearer,
                       const std::string& body) {
    services::HttpRequest request;
    request.method = method;
    request.url = stand_ins.userauth_origin() + path;
    if (!bearer.empty()) request.headers = session_headers(holder, bearer);
    if (!body.empty()) request.json_body = body;
    auto answer = services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
    return answer ? std::pair(static_cast<int>(answer->status), std::string(answer->body_text()))
                  : std::pair(-1, std::string());
  };
  const std::string park_path(ts::StandInWebSignin::kParkPath);
  const std::string id = "nws_stand_in_000000000000000001";
  EXPECT_EQ(ask(services::HttpMethod::Post, park_path, "", R"({"requestId":"nws_short"})").first, 400);
  ASSERT_EQ(ask(services::HttpMethod::Post, park_path, "", R"({"requestId":")" + id + "\"}").first, 201);
  const std::string path = "/api/auth/keystead/native/requests/" + id;

  EXPECT_EQ(ask(services::HttpMethod::Get, path, "", "").first, 401);
  EXPECT_EQ(ask(services::HttpMethod::Get, path, token + "x", "").first, 401);
  const auto [status, text] = ask(services::HttpMethod::Get, path, token, "");
  ASSERT_EQ(status, 200) << text;
  // The installation's own client reads, cancels and approves with the
  // bearer token alone, as the service allows.
  const auto bearer_only = [&](services::HttpMethod method, const std::string& bearer, const std::string& body) {
    services::HttpRequest request;
    request.method = method;
    request.url = stand_ins.userauth_origin() + path;
    request.headers.push_back({"authorization", quillmarsh::SecretString("Bearer " + bearer)});
    request.headers.push_back({"accept", quillmarsh::SecretString(std::string("application/json"))});
    if (!body.empty()) request.json_body = body;
    auto answer = services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
    return answer ? std::pair(static_cast<int>(answer->status), std::string(answer->body_text()))
                  : std::pair(-1, std::string());
  };
  EXPECT_EQ(bearer_only(services::HttpMethod::Get, token, ""), std::pair(status, text));
  EXPECT_EQ(bearer_only(services::HttpMethod::Get, token + "x", "").first, 401);
  EXPECT_EQ(bearer_only(services::HttpMethod::Post, token + "x", R"({"webSigninApproval":{}})").first, 401);
  auto envelope = quillmarsh::json::read_text(quillmarsh::signing::native_web_signin_envelope_desc(), text);
  ASSERT_TRUE(envelope) << text;
  EXPECT_TRUE(quillmarsh::signing::verify_native_web_signin_presentation(id, *envelope, "realm-main",
                                                                         quillmarsh::system_clock()));

  // What the actor signs, its signature removed, as the desktop posts it.
  const auto intent_text = [&](const char* key) { return envelope->actorIntent.find(key)->as_string(); };
  quillmarsh::json::Value::Object approval{
      {"contract", "quillmarsh.keystead.web-signin-approval.v1"},
      {"actorRegistrationRef", member("actorRegistrationId")},
      {"actorRuntimeId", "actor-runtime:stand-in"},
      {"approvingAppInstanceId", member("appInstanceId")},
      {"approvingDeviceId", "dev-0001"},
      {"audience", "userauth_browser_session"},
      {"expiresAt", envelope->request.expiresAt},
      {"intentHash", std::string(64, 'a')},
      {"intentId", "ksi_0001"},
      {"issuedAt", envelope->request.expiresAt},
      {"keyId", "actor-attestation"},
      {"principalId", member("principalId")},
      {"requestDigest", envelope->request.requestDigest},
      {"requestId", id},
      {"targetOrigin", intent_text("targetOrigin")},
      {"targetOriginHash", intent_text("targetOriginHash")},
  };
  const auto post = [&](quillmarsh::json::Value::Object posted) {
    return bearer_only(services::HttpMethod::Post, token,
                       quillmarsh::json::write_compact(quillmarsh::json::Value(quillmarsh::json::Value::Object{
                           {"webSigninApproval", quillmarsh::json::Value(std::move(posted))}})))
        .first;
  };
  auto signed_one = approval;
  signed_one["signature"] = "c2lnbmF0dXJl";
  auto another_principal = approval;
  another_principal["principalId"] = "prn_someone_else";
  auto another_request = approval;
  another_request["requestDigest"] = std::string(64, '0');
  for (auto* refused : {&signed_one, &another_principal, &another_request}) EXPECT_EQ(post(*refused), 422);
  EXPECT_EQ(post(approval), 200);
  EXPECT_EQ(post(approval), 409) << "a second approval of the same request";
  EXPECT_EQ(ask(services::HttpMethod::Delete, path, token, "").first, 409);

  auto listed = quillmarsh::json::parse(ask(services::HttpMethod::Get, park_path, "", "").second);
  ASSERT_TRUE(listed && listed->is_array() && listed->as_array().size() == 1);
  const auto& held = listed->as_array()[0];
  EXPECT_EQ(held.find("state")->as_string(), "approved");
  EXPECT_EQ(held.find("approvals")->as_array().size(), 1u);
  EXPECT_EQ(held.find("refused")->as_unsigned(), 5u);
}

TEST_F(StandInServicesTest, AccountsAndAddressesOutlastARestart) {
  std::string token, userauth, actor, second_actor;
  {
    ts::StandInServices stand_ins(state_file());
    userauth = stand_ins.userauth_origin();
    actor = stand_ins.actor_origin();
    second_actor = stand_ins.second_actor_origin();
    token = sign_in_through_the_page(stand_ins);
    ASSERT_FALSE(token.empty());
  }
  const auto saved = quillmarsh::json::parse(qt::read_file_text(state_file()));
  ASSERT_TRUE(saved && saved->is_object());
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto& holder = saved->find("nativeAccount")->find("holders")->as_array().at(0);
  ASSERT_EQ(holder.find("accessToken")->as_string(), token);

  ts::StandInServices restarted(state_file());
  EXPECT_EQ(restarted.userauth_origin(), userauth);
  EXPECT_EQ(restarted.actor_origin(), actor);
  EXPECT_EQ(restarted.second_actor_origin(), second_actor);
  // The session issued before the restart is still good, and only it.
  EXPECT_EQ(persona_status(restarted, token, holder.find("deviceId")->as_string(),
                           holder.find("principalId")->as_string(), holder.find("actorRegistrationId")->as_string()),
            200);
  EXPECT_EQ(persona_status(restarted, token + "x", holder.find("deviceId")->as_string(),
                           holder.find("principalId")->as_string(), holder.find("actorRegistrationId")->as_string()),
            401);
}

TEST_F(StandInServicesTest, ADamagedStateFileStopsTheServicesAndIsKept) {
  const std::string damaged[] = {
      "{",
      "[]",
      R"({"contract":"something else","ports":{"userauth":1,"actor":2},"nativeAccount":{"holders":[]}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","nativeAccount":{"holders":[]}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":70000,"actor":2},"nativeAccount":{"holders":[]}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0,"secondActor":70000},"nativeAccount":{"holders":[]}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0},"nativeAccount":{"holders":[{"accessToken":""}]}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0},"nativeAccount":{}})",
      // Each part kept since, malformed.
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0},"nativeAccount":{"holders":[]},"contactPoints":{"caller":{"head":{"set":{}}}}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0},"nativeAccount":{"holders":[]},"credentialWitnesses":{"caller":{"status":1}}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0},"nativeAccount":{"holders":[]},"deviceEnrollment":{"invitingSession":"","invitations":{"den_x":{"query":"","approved":"yes","confirmed":false,"delivered":false}}}})",
      R"({"contract":"quillmarsh.dev.stand-in-services-state.v1","ports":{"userauth":0,"actor":0},"nativeAccount":{"holders":[]},"privateObjectRecipients":[{"principalId":"p"}]})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    qt::write_file(state_file(), text);
    try {
      ts::StandInServices stand_ins(state_file());
      ADD_FAILURE() << "a damaged state was taken";
    } catch (const std::runtime_error& e) {
      const std::string sentence = e.what();
      EXPECT_EQ(sentence.rfind("the stand-in services' state file " + state_file().string() + " cannot be read (", 0), 0U)
          << sentence;
      EXPECT_NE(sentence.find("it is left as it is"), std::string::npos) << sentence;
    }
    EXPECT_EQ(qt::read_file_text(state_file()), text);
  }
  // A link in its place is not followed.
  fs::remove(state_file());
  qt::write_file(folder_ / "elsewhere.json", "{}");
  fs::create_symlink(folder_ / "elsewhere.json", state_file());
  EXPECT_THROW(ts::StandInServices stand_ins(state_file()), std::runtime_error);
}

// The first native host under the stand-ins, driven by the desktop's own
// activation code: every actor request goes with a gateway proof the
// authentication service vouched for a session the account fake issued;
// the challenge request alone carries a presence assertion bound to its
// body; the actor rebuilds and verifies the host key's activation proof and
// the signer's binding result; and the host ends ready with the key the
// test protected helper (a real program) holds.
class StandInKeysteadHostTest : public StandInServicesTest {
 protected:
  struct Caller {
    std::string token;
    std::string principal;
    std::string registration;
    std::string device;
    std::string account_space;
  };

  Caller signed_in(ts::StandInServices& stand_ins) {
    Caller caller;
    caller.token = sign_in_through_the_page(stand_ins);
    const auto saved = quillmarsh::json::parse(qt::read_file_text(state_file()));
    const auto& holder = saved->find("nativeAccount")->find("holders")->as_array().at(0);
    caller.principal = holder.find("principalId")->as_string();
    caller.registration = holder.find("actorRegistrationId")->as_string();
    caller.device = holder.find("deviceId")->as_string();
    caller.account_space = holder.find("accountSpaceId")->as_string();
    return caller;
  }

  // A new account made on this computer, as "Create private account"
  // makes it: the app instance's device-native start (its challenge with the
  // proof of work, the session bootstrap it signs), the documents' first run.
  Caller started_on_this_computer(ts::StandInServices& stand_ins) {
    quillmarsh::session::DeviceNativeStartEnvironment environment;
    environment.http = pinned_to(stand_ins.userauth_origin());
    auto linked = quillmarsh::session::start_device_native_session(
        test_gateway(), *Url::parse(stand_ins.userauth_origin()), *Url::parse(stand_ins.actor_origin()),
        {"windows", "com.tarnwick.desktop.quillmarsh", "quillmarsh-stand-in-signer"}, {"home"}, environment);
    EXPECT_TRUE(linked) << (linked ? "" : linked.error().sentence());
    if (!linked) return {};
    EXPECT_EQ(linked->authProvider, "device_native");
    return Caller{std::string(stand_ins.native_account().issued_token()), linked->principalId,
                  linked->actorRegistrationId, linked->deviceId, linked->accountSpaceId};
  }

  // A presence assertion for the challenge request `body`, as the account
  // service makes it: for this caller, signed by a presence key the stand-in
  // authentication service holds as enrolled for the caller's account on the
  // app instance.
  // With `enrolled`, the caller's own key, which it enrolled through the
  // service's routes, signs instead.
  static quillmarsh::json::Value presence_assertion(ts::StandInServices& stand_ins, const Caller& caller,
                                                    const std::string& body,
                                                    const quillmarsh::account_service::FirstNativeKeysteadHostKey& host_key,
                                                    const quillmarsh::crypto::P256PrivateKey* enrolled = nullptr) {
    namespace json = quillmarsh::json;
    static const auto shared_key = quillmarsh::crypto::P256PrivateKey::generate();
    const auto& presence_key = enrolled != nullptr ? *enrolled : shared_key;
    const std::string key_text = quillmarsh::crypto::p256_public_key_text(presence_key.public_key());
    if (enrolled == nullptr) {
      EXPECT_TRUE(stand_ins.presence_enrollment().restore_state(json::Value(json::Value::Object{
          {caller.principal + "\n" + caller.registration + "\ninst-stand-in", json::Value(key_text)}})));
    }
    const auto identity = identity_of(caller);
    quillmarsh::account_service::FirstNativeKeysteadHostUserPresenceAssertion a;
    a.contract = "quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1";
    a.activationIntent = "activate_exact_principal_first_native_host";
    a.actorRealm = "realm-main";
    a.actorRegistrationId = identity.actorRegistrationId;
    a.appInstanceId = identity.appInstanceId;
    a.applicationId = identity.applicationId;
    a.platform = identity.platform;
    a.principalId = identity.principalId;
    a.issuedAt = "2026-01-01T00:00:00Z";
    a.expiresAt = "2026-01-01T00:02:00Z";
    a.hostKey = host_key;
    a.presenceNonce = "presence_nonce_" + std::string(64, 'a');
    a.proof = {"ES256", key_text, ""};
    const std::string host_key_digest = ts::sha256_text(ts::host_key_compact_json(host_key));
    a.userPresenceEvidence = {ts::sha256_text(ts::presence_evidence_text(a, host_key_digest)),
                              "desktop_local_account_service"};
    a.requestBodySha256 = quillmarsh::gateway::request_body_digest_text(body);
    const auto signature =
        presence_key.sign(quillmarsh::crypto::as_bytes(ts::presence_assertion_payload(a, host_key_digest)));
    a.proof.signature = quillmarsh::base64url_encode(std::span<const std::uint8_t>(signature));
    return json::to_value(quillmarsh::account_service::kFirstNativeKeysteadHostUserPresenceAssertion, a);
  }

  static services::ActorRequestIdentity identity_of(const Caller& caller) {
    services::ActorRequestIdentity identity{};
    identity.principalId = caller.principal;
    identity.actorRegistrationId = caller.registration;
    identity.appInstanceId = "inst-stand-in";
    identity.applicationId = "com.tarnwick.desktop.quillmarsh";
    identity.platform = "windows";
    identity.signerIdentity = "CN=Tarnwick, O=Tarnwick";
    identity.accountSpaceId = caller.account_space;
    identity.accountSpaceRevision = 1;
    return identity;
  }

  // The session's gateway proofs, as the desktop asks for them.
  static std::shared_ptr<quillmarsh::gateway::UserauthGatewaySession> gateway_session(
      ts::StandInServices& stand_ins, const Caller& caller, std::string token) {
    const auto gateway = test_gateway();
    const std::string pem = ts::TestPki::shared().pinned.pem();
    return std::make_shared<quillmarsh::gateway::UserauthGatewaySession>(quillmarsh::gateway::UserauthGatewaySession{
        .userauth_base_url = *Url::parse(stand_ins.userauth_origin()),
        .application_id = "com.tarnwick.desktop.quillmarsh",
        .app_instance_id = "inst-stand-in",
        .access_token = quillmarsh::SecretString(std::move(token)),
        .app_instance_public_key = gateway.public_key_text(),
        .principal_id = caller.principal,
        .actor_registration_id = caller.registration,
        .platform = "windows",
        .signer_identity = "CN=Tarnwick, O=Tarnwick",
        .authority_pin = services::AuthorityPin{stand_ins.userauth_origin(), std::vector<std::uint8_t>(pem.begin(), pem.end())},
        .routing_attestation = std::nullopt,
        .http = services::HttpClient(pinned_to(stand_ins.userauth_origin())),
        .gateway_key = gateway.signing_key(),
    });
  }

  static services::ActorClient actor_client(ts::StandInServices& stand_ins, const Caller& caller,
                                            std::shared_ptr<quillmarsh::gateway::UserauthGatewaySession> session) {
    auto client = services::new_actor_client(*Url::parse(stand_ins.actor_origin() + "/"), identity_of(caller),
                                             std::make_shared<quillmarsh::gateway::UserauthGatewayProofProvider>(session));
    const std::string pem = ts::TestPki::shared().pinned.pem();
    client.authority_pin = services::AuthorityPin{stand_ins.actor_origin(), std::vector<std::uint8_t>(pem.begin(), pem.end())};
    client.http = services::HttpClient(pinned_to(stand_ins.actor_origin()));
    return client;
  }

  // The host's activation as the desktop runs it, with the presence
  // assertion the account service would add: an object bound to the
  // challenge request's body.
  quillmarsh::keystead::ProtectedHostEnvironment environment(
      ts::StandInServices& stand_ins, const Caller& caller,
      std::shared_ptr<quillmarsh::gateway::UserauthGatewaySession> session,
      const quillmarsh::crypto::P256PrivateKey* enrolled_presence_key = nullptr) {
    namespace keystead = quillmarsh::keystead;
    namespace host = quillmarsh::host;
    keystead::ProtectedHostEnvironment env(actor_client(stand_ins, caller, session), store_);
    env.client.credential_store.emplace(store_);
    env.host_key = [this, caller](bool allow_create) {
      return keystead::open_protected_host_key(helper_.context(), "realm-main", identity_of(caller), allow_create);
    };
    env.load_protected_session = []() -> quillmarsh::Outcome<void> { return {}; };
    env.endpoint_configuration = [&stand_ins]() -> quillmarsh::Outcome<quillmarsh::signing::TrustedAttestationKeys> {
      return stand_ins.actor_attestation_keys();
    };
    env.actor_realm = []() -> quillmarsh::Outcome<std::string> { return std::string("realm-main"); };
    env.prove_presence = [session, &stand_ins, caller, enrolled_presence_key](
                             std::string_view, const quillmarsh::account_service::FirstNativeKeysteadHostKey& key,
                             quillmarsh::UtcTime) -> quillmarsh::Result<host::FirstNativeHostPresence, services::CoreError> {
      host::FirstNativeHostPresence presence;
      presence.request = {std::string(host::kFirstNativeHostActivationIntent),
                          std::string(host::kFirstNativeHostChallengeRequestContract), key,
                          {"sha256:" + std::string(64, 'e'), std::string(host::kDesktopPresenceProvider)}};
      presence.request_json = host::write_first_native_host_challenge_request(presence.request);
      const quillmarsh::json::Value assertion =
          presence_assertion(stand_ins, caller, presence.request_json, key, enrolled_presence_key);
      auto proof = quillmarsh::gateway::request_gateway_proof(*session, services::HttpMethod::Post,
                                                             quillmarsh::gateway::kFirstNativeHostChallengesPath,
                                                             presence.request_json, assertion);
      if (!proof) return quillmarsh::unexpected(proof.error());
      presence.gateway_proof = *proof;
      return presence;
    };
    env.gateway_public_key = []() -> quillmarsh::Outcome<std::string> { return test_gateway().public_key_text(); };
    env.synchronize = [](const quillmarsh::account_service::ActorAccountSyncAssertion&) -> quillmarsh::Outcome<void> {
      return {};
    };
    env.device_id = caller.device;
    return env;
  }

  quillmarsh::keystead::testdata::HelperFixture helper_;
  quillmarsh::custody::CredentialStore store_ =
      quillmarsh::custody::CredentialStore::in_memory(std::make_shared<quillmarsh::custody::StoredCredentialMap>());
};

TEST_F(StandInKeysteadHostTest, ASignedInComputerBecomesTheReadyHost) {
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);

  // No host yet: the actor answers 404 to the session's host-state read.
  auto before = quillmarsh::keystead::read_native_host_state(actor_client(stand_ins, caller, session));
  ASSERT_FALSE(before.has_value());
  EXPECT_NE(before.error().sentence().find("(404 Not Found)"), std::string::npos) << before.error().sentence();
  EXPECT_FALSE(stand_ins.keystead_host_state("inst-stand-in"));

  auto view = quillmarsh::keystead::ensure_protected_host_ready(environment(stand_ins, caller, session));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->state, "active");
  EXPECT_EQ(view->code, "protected_host_ready");

  auto host = stand_ins.keystead_host_state("inst-stand-in");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->state, "ready");
  EXPECT_EQ(host->principalId, caller.principal);
  EXPECT_EQ(host->actorRegistrationId, caller.registration);
  auto key = quillmarsh::keystead::open_protected_host_key(helper_.context(), "realm-main", identity_of(caller), false);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(host->publicKey, key->descriptor.publicKey);
  // Read again through the session, the host is ready.
  auto after = quillmarsh::keystead::read_native_host_state(actor_client(stand_ins, caller, session));
  ASSERT_TRUE(after) << after.error().sentence();
  EXPECT_EQ(after->state, "ready");
}

// The stack started again: the host activated before the restart is the
// ready host after it, with the same key, so the desktop is not sent
// through an activation that would make a new host key.
TEST_F(StandInKeysteadHostTest, TheReadyHostOutlastsARestart) {
  Caller caller;
  std::string public_key;
  {
    ts::StandInServices stand_ins(state_file());
    caller = signed_in(stand_ins);
    ASSERT_FALSE(caller.token.empty());
    auto view = quillmarsh::keystead::ensure_protected_host_ready(
        environment(stand_ins, caller, gateway_session(stand_ins, caller, caller.token)));
    ASSERT_TRUE(view) << view.error().message;
    auto host = stand_ins.keystead_host_state("inst-stand-in");
    ASSERT_TRUE(host);
    public_key = host->publicKey;
  }
  ts::StandInServices restarted(state_file());
  auto host = quillmarsh::keystead::read_native_host_state(
      actor_client(restarted, caller, gateway_session(restarted, caller, caller.token)));
  ASSERT_TRUE(host) << host.error().sentence();
  EXPECT_EQ(host->state, "ready");
  EXPECT_EQ(host->publicKey, public_key);
  EXPECT_TRUE(host->keyRef.has_value());
}

// Two persons of one computer, each with an account of their own, whose
// desktops share the installation's identity, a path and a size, and so one
// app instance id: each enrolls a presence key of their own through the
// service's routes, and each then activates their own host with it. Keyed by
// the app instance alone, the second enrollment took the first's place and
// the first person's activation was refused.
TEST_F(StandInKeysteadHostTest, TwoAccountsOfOneAppInstanceEachEnrollTheirOwnPresenceKeyAndActivate) {
  namespace json = quillmarsh::json;
  namespace host = quillmarsh::host;
  namespace as = quillmarsh::account_service;
  ts::StandInServices stand_ins(state_file());
  struct Person {
    Caller caller;
    quillmarsh::crypto::P256PrivateKey presence_key = quillmarsh::crypto::P256PrivateKey::generate();
  };
  std::vector<Person> persons(2);
  for (auto& person : persons) {
    person.caller = started_on_this_computer(stand_ins);
    ASSERT_FALSE(person.caller.token.empty());
  }
  ASSERT_NE(persons[0].caller.principal, persons[1].caller.principal);

  const auto gateway = test_gateway();
  const auto post = [&](std::string_view path, const std::string& body, const Caller& caller) {
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = stand_ins.userauth_origin() + std::string(path);
    request.json_body = body;
    request.headers = {{"authorization", quillmarsh::SecretString("Bearer " + caller.token)}};
    return services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
  };
  for (const auto& person : persons) {
    const std::string key_text = quillmarsh::crypto::p256_public_key_text(person.presence_key.public_key());
    auto asked = post(host::kPresenceChallengePath,
                      R"({"contractFamily":"userauth-keystead-host-presence-key-enrollment-challenge-request",)"
                      R"("contractVersion":"1","presencePublicKey":")" + key_text +
                          R"(","provider":"desktop_local_account_service"})",
                      person.caller);
    ASSERT_TRUE(asked && asked->status == 200) << (asked ? asked->body_text() : "no answer");
    auto challenge = json::read_text(host::kPresenceEnrollmentChallenge, asked->body_text());
    ASSERT_TRUE(challenge) << asked->body_text();
    quillmarsh::session::DesktopLinkedSession session;
    session.principalId = person.caller.principal;
    session.actorRegistrationId = person.caller.registration;
    session.appInstanceId = "inst-stand-in";
    session.applicationId = "com.tarnwick.desktop.quillmarsh";
    session.platform = "windows";
    const as::KeysteadHostPresenceEnrollmentDescriptor descriptor{
        "quillmarsh.desktop.keystead-host-presence-enrollment-descriptor.v1",
        {"P-256", "userauth-keystead-host-presence-key", "1", "desktop_local_account_service",
         "desktop_local_account_service", key_text, true},
        "linux_tpm2_p256_non_exportable",
        "linux_polkit_pam_one_use"};
    as::KeysteadHostPresenceEnrollmentPreparation preparation;
    preparation.contract = "quillmarsh.desktop.keystead-host-presence-enrollment-preparation.v1";
    preparation.challengeId = challenge->challengeId;
    preparation.enrollment = descriptor.enrollment;
    preparation.policyEvidence =
        host::expected_presence_policy_evidence(*challenge, descriptor, session, gateway.public_key_text());
    const std::string evidence =
        ts::sha256_text(json::write_text(as::kDesktopKeysteadHostPresencePolicyEvidence, preparation.policyEvidence));
    const auto signature = person.presence_key.sign(
        quillmarsh::crypto::as_bytes(host::presence_key_proof_text(*challenge, preparation.enrollment, evidence)));
    preparation.presenceKeyProof = {"ES256", quillmarsh::base64url_encode(std::span<const std::uint8_t>(signature))};
    auto completion = host::complete_presence_key_enrollment(preparation, *challenge, descriptor, session, gateway,
                                                             quillmarsh::system_clock().now());
    ASSERT_TRUE(completion) << completion.error().sentence();
    auto completed = post(host::kPresenceCompletePath, *completion, person.caller);
    ASSERT_TRUE(completed && completed->status == 200) << (completed ? completed->body_text() : "no answer");
  }

  for (auto& person : persons) {
    SCOPED_TRACE(person.caller.principal);
    EXPECT_EQ(stand_ins.presence_enrollment().enrolled_presence_key(person.caller.principal,
                                                                    person.caller.registration, "inst-stand-in"),
              quillmarsh::crypto::p256_public_key_text(person.presence_key.public_key()));
    auto view = quillmarsh::keystead::ensure_protected_host_ready(
        environment(stand_ins, person.caller, gateway_session(stand_ins, person.caller, person.caller.token),
                    &person.presence_key));
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->code, "protected_host_ready");
  }
}

// A development run's outage of the actor service's activations: armed for
// one, the first activation meets a 503 and the desktop keeps the
// activation it saved; the next sends those very bytes and goes through.
// The control takes only a whole count from 0 to 10.
TEST_F(StandInKeysteadHostTest, AnArmedOutageFailsOneActivationAndItsSavedStepGoesThroughNext) {
  namespace json = quillmarsh::json;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);
  const auto control = [&](services::HttpMethod method, const std::string& body) {
    services::HttpRequest request;
    request.method = method;
    request.url = stand_ins.actor_origin() + std::string(ts::StandInActivation::kControlPath);
    if (!body.empty()) request.json_body = body;
    auto answer = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(request);
    return answer ? std::to_string(answer->status) + " " + std::string(answer->body_text()) : std::string("no answer");
  };
  for (const char* refused : {R"({"count":11})", R"({"count":-1})", R"({"count":"1"})", R"({"count":1.5})", "{}"}) {
    EXPECT_EQ(control(services::HttpMethod::Post, refused),
              R"(400 {"error":"count is a whole number from 0 to 10"})")
        << refused;
  }
  EXPECT_EQ(control(services::HttpMethod::Post, R"({"count":1})"), R"(200 {"count":1})");

  const auto env = environment(stand_ins, caller, session);
  auto first = quillmarsh::keystead::ensure_protected_host_ready(env);
  ASSERT_FALSE(first);
  EXPECT_EQ(control(services::HttpMethod::Get, ""), R"(200 {"count":0})");
  EXPECT_FALSE(stand_ins.keystead_host_state("inst-stand-in"));
  const std::string entry = "keystead-first-native-host-pending-v1:inst-stand-in";
  const auto saved = quillmarsh::custody::read_stored_credential(store_, "com.tarnwick.desktop.quillmarsh", entry);
  ASSERT_TRUE(saved.found());
  const auto kept = json::parse(std::string(reinterpret_cast<const char*>(saved.bytes().data()), saved.bytes().size()));
  ASSERT_TRUE(kept && kept->find("activationBody") != nullptr);

  auto second = quillmarsh::keystead::ensure_protected_host_ready(env);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->state, "active");
  EXPECT_FALSE(quillmarsh::custody::read_stored_credential(store_, "com.tarnwick.desktop.quillmarsh", entry).found());
  auto host = stand_ins.keystead_host_state("inst-stand-in");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->state, "ready");
}

// Private files under the stand-ins: the desktop's own registration of its
// recipient key finds the session's principal's Personas as the subjects
// (none before the first is made) and registers the key for each; the
// stand-in lists what it took. A request without a vouched proof is refused.
TEST_F(StandInKeysteadHostTest, ARecipientKeyIsRegisteredForTheSessionsOwnPersonas) {
  namespace po = quillmarsh::private_objects;
  namespace json = quillmarsh::json;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);
  const auto client = actor_client(stand_ins, caller, session);
  auto descriptor = po::load_or_create_private_object_recipient(store_);
  ASSERT_TRUE(descriptor) << descriptor.error().message;

  auto none = po::register_private_object_recipient_subjects(client, caller.principal, *descriptor);
  ASSERT_TRUE(none) << none.error().sentence();
  EXPECT_EQ(*none, 0u);

  services::HttpRequest make;
  make.method = services::HttpMethod::Post;
  make.url = stand_ins.userauth_origin() + "/api/account/persona";
  make.headers = {{"authorization", quillmarsh::SecretString("Bearer " + caller.token)},
                  {"x-quillmarsh-device-id", quillmarsh::SecretString(caller.device)},
                  {"x-quillmarsh-principal-id", quillmarsh::SecretString(caller.principal)},
                  {"x-quillmarsh-actor-registration-id", quillmarsh::SecretString(caller.registration)}};
  make.json_body = R"({"acceptedSuggestionSource":"manual","displayName":"Robin Marsh"})";
  auto made = services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(make);
  ASSERT_TRUE(made && made->status == 200);
  const std::string persona = json::parse(made->body_text())->find("personaId")->as_string();

  auto one = po::register_private_object_recipient_subjects(client, caller.principal, *descriptor);
  ASSERT_TRUE(one) << one.error().sentence();
  EXPECT_EQ(*one, 1u);

  services::HttpRequest list;
  list.url = stand_ins.actor_origin() + "/stand-in/keystead/private-object-recipients";
  auto listed = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(list);
  ASSERT_TRUE(listed && listed->status == 200);
  EXPECT_EQ(listed->body_text(), json::write_compact(json::Value(json::Value::Array{json::Value(json::Value::Object{
                                     {"principalId", json::Value(caller.principal)},
                                     {"publicKeySpki", json::Value(descriptor->publicKeySpki)},
                                     {"recipientRef", json::Value(descriptor->recipientRef)},
                                     {"subjectId", json::Value(persona)},
                                 })})));

  for (const auto method : {services::HttpMethod::Get, services::HttpMethod::Post}) {
    services::HttpRequest stranger;
    stranger.method = method;
    stranger.url = stand_ins.actor_origin() + (method == services::HttpMethod::Get
                                                   ? "/actor/desktop/keystead/runtime-recipient-subjects/chatterly/local"
                                                   : "/actor/desktop/keystead/runtime-recipient-keys");
    if (method == services::HttpMethod::Post) stranger.json_body = "{}";
    auto refused = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(stranger);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
}

// The existing Keystead host of the signed-in account approves the
// computer's alignment only under the short code the computer shows. The
// computer's own alignment code then polls, consumes and trades the actor's
// assertion for a session of the same account, which the Persona resource
// answers; an assertion altered after the actor signed it is refused, and
// the assertion is good once.
TEST_F(StandInKeysteadHostTest, AnExistingHostApprovesTheAlignmentWhoseShortCodeItIsGiven) {
  namespace alignment = quillmarsh::alignment;
  namespace json = quillmarsh::json;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  const auto client = actor_client(stand_ins, caller, gateway_session(stand_ins, caller, caller.token));
  const auto gateway = test_gateway();
  auto pending = alignment::open_alignment_session(client, gateway, {"home"}, quillmarsh::system_clock().now());
  ASSERT_TRUE(pending) << pending.error().sentence();

  const auto post = [](const std::string& origin, std::string_view path, const json::Value& body) {
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = origin + std::string(path);
    request.json_body = json::write_compact(body);
    auto answer = services::HttpClient(pinned_to(origin)).send(request);
    return answer ? *answer : services::HttpResponse{};
  };
  const auto approve = [&](const std::string& code) {
    return post(stand_ins.actor_origin(), ts::StandInAlignment::kApprovalPath,
                json::Value(json::Value::Object{{"shortCode", json::Value(code)}}))
        .status;
  };
  const auto exchange = [&](const json::Value& assertion) {
    auto text = alignment::alignment_assertion_text(gateway, assertion);
    EXPECT_TRUE(text);
    return post(stand_ins.userauth_origin(), alignment::kAlignmentExchangePath,
                json::Value(json::Value::Object{
                    {"actorAssertion", assertion},
                    {"targetExchangeSignature", json::Value(quillmarsh::gateway::sign_p256_der_base64(gateway, *text))}}));
  };
  const auto state = [&] {
    auto polled = alignment::poll_alignment_session(client, gateway, *pending);
    return polled ? polled->state : "error:" + polled.error().sentence();
  };

  EXPECT_EQ(approve("AAA-0000"), 403);
  EXPECT_EQ(approve(""), 403);
  EXPECT_EQ(state(), "awaiting_approval");
  EXPECT_EQ(approve(pending->shortCode), 200);
  auto approved = alignment::poll_alignment_session(client, gateway, *pending);
  ASSERT_TRUE(approved) << approved.error().sentence();
  EXPECT_EQ(approved->state, "approved");
  auto assertion = alignment::consume_alignment_session(client, gateway, *pending, *approved);
  ASSERT_TRUE(assertion) << assertion.error().sentence();
  EXPECT_EQ(assertion->find("principalId")->as_string(), caller.principal);
  EXPECT_EQ(assertion->find("actorRegistrationId")->as_string(), caller.registration);
  EXPECT_EQ(assertion->find("accountSpaceId")->as_string(), caller.account_space);
  EXPECT_EQ(approve(pending->shortCode), 409);

  json::Value altered = *assertion;
  altered.as_object().insert_or_assign("accountSpaceId", json::Value("as_" + std::string(24, 'f')));
  EXPECT_EQ(exchange(altered).status, 401);
  const auto traded = exchange(*assertion);
  ASSERT_EQ(traded.status, 200) << traded.body_text();
  auto answer = json::parse(traded.body_text());
  ASSERT_TRUE(answer && answer->is_object());
  EXPECT_EQ(answer->find("contractFamily")->as_string(), "userauth-alignment-session-bootstrap");
  EXPECT_EQ(answer->find("principalId")->as_string(), caller.principal);
  EXPECT_EQ(answer->find("deviceId")->as_string(), caller.device);
  const std::string token = answer->find("accessToken")->as_string();
  EXPECT_NE(token, caller.token);
  EXPECT_EQ(persona_status(stand_ins, token, caller.device, caller.principal, caller.registration), 200);
  EXPECT_EQ(exchange(*assertion).status, 401);
}

// The development stack's stand-in of polkit shows a check as an agent
// does: the action's message from the policy file the package installs,
// with the check's details in place of each "$(name)" (a removal's use is
// "delete"), nothing left unexpanded.
TEST(StandInPolkitMessage, TheActionsMessageIsShownWithTheChecksDetails) {
  const fs::path policy =
      fs::path(QM_SOURCE_DIR) / "platform/key_guard/com.tarnwick.desktop.quillmarsh.use-protected-key.policy";
  const std::map<std::string, std::string> details{{"use", "delete"},
                                                   {"key", "portable-vault-root"},
                                                   {"friendly-name", "Portable vault key"},
                                                   {"description", "Removes the key."},
                                                   {"operation", "remove a portable key"}};
  auto shown = qt::polkit_action_message(policy, "com.tarnwick.desktop.quillmarsh.use-protected-key", details);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->find("$("), std::string::npos) << *shown;
  EXPECT_EQ(shown->find("&quot;"), std::string::npos) << *shown;
  for (const char* part : {"delete", "portable-vault-root", "\"Portable vault key\""}) {
    EXPECT_NE(shown->find(part), std::string::npos) << part << " in " << *shown;
  }
  // A detail the check lacks is left out, as polkitd leaves it out.
  auto bare = qt::polkit_action_message(policy, "com.tarnwick.desktop.quillmarsh.use-protected-key", {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->find("$("), std::string::npos) << *bare;
  EXPECT_FALSE(qt::polkit_action_message(policy, "com.tarnwick.other", details).has_value());
  EXPECT_FALSE(qt::polkit_action_message(policy.string() + ".missing", "com.tarnwick.desktop.quillmarsh.use-protected-key",
                                         details)
                   .has_value());
}

// Every curl recipe of the documents, run as a reader copies it from the
// checkout (its certificate path included) against the stand-ins, once the
// computer is, by the documents' first run, this account's ready host (the
// account made on this computer, "Create private account", then "Activate
// protected Keystead") and its window waits for a host's approval: each
// route answers as the document says. A signing request's intent is the one
// the desktop verifies, whatever the length of the id. A route no case of
// the table knows fails, so a new recipe gets a case.
TEST_F(StandInKeysteadHostTest, TheDocumentsRecipesAnswerAsTheySay) {
  namespace json = quillmarsh::json;
  namespace signing = quillmarsh::signing;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = started_on_this_computer(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);
  auto view = quillmarsh::keystead::ensure_protected_host_ready(environment(stand_ins, caller, session));
  ASSERT_TRUE(view) << view.error().message;
  const auto client = actor_client(stand_ins, caller, session);
  auto pending = quillmarsh::alignment::open_alignment_session(client, test_gateway(), {"home"},
                                                               quillmarsh::system_clock().now());
  ASSERT_TRUE(pending) << pending.error().sentence();

  // The checkout as the recipes see it: the certificate where the stack
  // writes it.
  const fs::path checkout = folder_ / "checkout";
  fs::create_directories(checkout / "build/dev-installation/stand-in-services");
  qt::write_file(checkout / "build/dev-installation/stand-in-services/development-certificate.pem",
                 ts::TestPki::shared().pinned.pem());

  // What the intent of a held signing request must pass at the desktop.
  const auto intent_holds = [&](const std::string& answer) -> std::string {
    auto value = json::parse(answer);
    if (!value) return "the answer is no JSON";
    auto request = json::read_value(signing::kBrokerRequest, *value);
    if (!request) return "the answer is no broker request";
    auto intent = quillmarsh::keystead::fetch_keystead_signing_intent(client, request->intentId);
    if (!intent) return intent.error().sentence();
    const auto identity = identity_of(caller);
    const auto keys = stand_ins.actor_attestation_keys();
    auto verified = signing::verify_signing_intent(
        *intent, {identity, &*request, keys, quillmarsh::system_clock().now()});
    return verified ? "" : verified.error().sentence();
  };

  std::map<std::string, std::string> values{{"<actor address>", stand_ins.actor_origin()},
                                            {"<userauth address>", stand_ins.userauth_origin()},
                                            {"<the code>", pending->shortCode},
                                            {"<the sibling app instance>", "inst_chatterly_0001"}};
  const auto recipes = ts::read_document_recipes(QM_SOURCE_DIR);
  std::set<std::string> routes;
  for (const auto& recipe : recipes) {
    const std::string where = recipe.document + ":" + std::to_string(recipe.line);
    const std::string route = ts::recipe_route(recipe);
    routes.insert(route);
    if (route == "/stand-in/device-enrollment/approvals") {
      // The code is the one the joining window shows; with no window that
      // proposed a request, the service says so (and not that a member is
      // missing).
      values["<the code>"] = "ABCD-1234";
    }
    std::string command;
    try {
      command = ts::fill_recipe(recipe.command, values);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << where << ": " << e.what();
      continue;
    }
    const auto answer = ts::run_recipe(command, checkout);
    const auto said = [&] { return where + ": " + command + "\n  answered " + std::to_string(answer.status) + " " + answer.body; };
    const bool posted = recipe.command.find(" -d '") != std::string::npos;
    const auto answered = [&](int status, std::string_view part) {
      EXPECT_EQ(answer.status, status) << said();
      EXPECT_NE(answer.body.find(part), std::string::npos) << "wants " << part << " in " << said();
    };
    if (route == "/stand-in/keystead/alignment/approvals") {
      EXPECT_EQ(answer.status, 200) << said();
    } else if (route == "/stand-in/device-enrollment/invitations") {
      ASSERT_EQ(answer.status, 201) << said();
      // The invitation the reader pastes names its id, which the approval
      // recipe takes in place of "den_…".
      const auto at = answer.body.find("den_");
      ASSERT_NE(at, std::string::npos) << said();
      values["den_…"] = answer.body.substr(at, answer.body.find_first_not_of(
                                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-", at) - at);
    } else if (route == "/stand-in/device-enrollment/approvals") {
      EXPECT_EQ(answer.status, 409) << said();
      EXPECT_NE(answer.body.find("no request awaits approval under this invitation"), std::string::npos) << said();
    } else if (route == "/stand-in/keystead/activation-outages") {
      EXPECT_EQ(answer.status, 200) << said();
    } else if (route == "/stand-in/userauth/native-web-signin") {
      EXPECT_EQ(answer.status, 201) << said();
      EXPECT_NE(answer.body.find(R"("link":"quillmarsh://web-signin/)"), std::string::npos) << said();
    } else if (route == "/stand-in/keystead/broker-requests") {
      ASSERT_EQ(answer.status, 201) << said();
      if (recipe.command.find("homeOperation") == std::string::npos) {
        EXPECT_EQ(intent_holds(answer.body), "") << said();
      }
    } else if (route == "/stand-in/userauth/sign-in-methods") {
      // Connected first, then listed as connected.
      if (posted) {
        EXPECT_LT(answer.status, 300) << said();
      } else {
        answered(200, R"("google")");
      }
    } else if (route == "/stand-in/recovery-promotion") {
      answered(200, posted ? "" : "preparationRequests");
    } else if (route == "/stand-in/account-space") {
      // The review carrier first, then the other identity's approval of it.
      answered(200, recipe.command.find("partitionReview") != std::string::npos ? "partition-review"
                                                                                  : "partition-consent");
    } else if (route == "/stand-in/device-account/revocation-outages") {
      EXPECT_EQ(answer.status, 200) << said();
    } else if (route == "/stand-in/authority-transition") {
      answered(200, posted ? "" : "executions");
    } else if (route == "/stand-in/device-account/bootstrap-grants") {
      answered(200, R"("grants")");
    } else if (route == "/stand-in/device-account/sibling-accounts") {
      // The record the sibling hands the account service; with an app
      // instance, that instance is its host.
      answered(200, "quillmarsh.desktop.device-account-actor-sync.v2");
      if (recipe.command.find("appInstanceId") != std::string::npos) {
        EXPECT_NE(answer.body.find("inst_chatterly_0001"), std::string::npos) << said();
      }
    } else {
      ADD_FAILURE() << where << ": a recipe for a route this test has no case for: " << route;
    }
  }
  EXPECT_TRUE(routes.contains("/stand-in/keystead/broker-requests")) << "the documents lost the signing-request recipe";
  // Each stand-in route the documents give a recipe for, the prose ones
  // included, is run as written.
  for (const char* documented :
       {"/stand-in/userauth/sign-in-methods", "/stand-in/recovery-promotion", "/stand-in/account-space",
        "/stand-in/device-account/revocation-outages", "/stand-in/authority-transition",
        "/stand-in/device-account/bootstrap-grants", "/stand-in/device-account/sibling-accounts"}) {
    EXPECT_TRUE(routes.contains(documented)) << "the documents lost the recipe for " << documented;
  }
  EXPECT_GE(recipes.size(), 21u);

  // Ids of every length a link carries make intents the desktop takes; an id
  // no link carries, and one held already, are refused at once with why.
  const auto hold = [&](const std::string& id) {
    return ts::run_recipe("curl --cacert build/dev-installation/stand-in-services/development-certificate.pem "
                          "-H 'Content-Type: application/json' -d '{\"requestId\":\"" + id + "\"}' " +
                              stand_ins.actor_origin() + "/stand-in/keystead/broker-requests",
                          checkout);
  };
  for (const std::string& id : std::vector<std::string>{"b-1", "brq-dev-2", std::string(128, 'q')}) {
    const auto held = hold(id);
    ASSERT_EQ(held.status, 201) << id << ": " << held.body;
    EXPECT_EQ(intent_holds(held.body), "") << id;
  }
  for (const auto& [id, status, why] : std::vector<std::tuple<std::string, int, std::string>>{
           {"-brq", 400, "3 to 128 letters, digits"},
           {"br", 400, "3 to 128 letters, digits"},
           {std::string(129, 'q'), 400, "3 to 128 letters, digits"},
           {"brq/dev", 400, "3 to 128 letters, digits"},
           {"brq-dev-2", 409, "held already"},
       }) {
    const auto refused = hold(id);
    EXPECT_EQ(refused.status, status) << id << ": " << refused.body;
    EXPECT_NE(refused.body.find(why), std::string::npos) << id << ": " << refused.body;
  }
}

// What the stand-ins refuse: an actor request without a vouched proof; a
// proof asked with a token no session holds, or signed by another key than
// the session's; a challenge proof without the presence assertion or with
// one bound to another body; and a presence assertion on any other request.
TEST_F(StandInKeysteadHostTest, ProofsAreVouchedOnlyForTheSessionsOwnRequests) {
  namespace gw = quillmarsh::gateway;
  using quillmarsh::json::Value;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());

  services::HttpRequest bare;
  bare.url = stand_ins.actor_origin() + std::string(quillmarsh::keystead::kHostStatePath);
  auto unproved = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(bare);
  ASSERT_TRUE(unproved);
  EXPECT_EQ(unproved->status, 401);

  const std::string body = R"({"contract":"quillmarsh.keystead.first-native-host-challenge-request.v1"})";
  const std::string challenges(gw::kFirstNativeHostChallengesPath);
  const std::string host_state(quillmarsh::keystead::kHostStatePath);
  const quillmarsh::account_service::FirstNativeKeysteadHostKey host_key{
      "P-256", "keystead_vault", quillmarsh::crypto::p256_public_key_text(quillmarsh::crypto::P256PrivateKey::generate().public_key()),
      true};
  const auto bound_to = [&](const std::string& text) { return presence_assertion(stand_ins, caller, text, host_key); };
  // An assertion signed by a key the service does not hold as enrolled.
  Value unenrolled = bound_to(body);
  unenrolled.as_object()["proof"].as_object()["publicKey"] =
      Value(quillmarsh::crypto::p256_public_key_text(quillmarsh::crypto::P256PrivateKey::generate().public_key()));
  // One whose signature does not cover what it says.
  Value altered = bound_to(body);
  altered.as_object()["presenceNonce"] = Value("presence_nonce_" + std::string(64, 'b'));
  const auto other_key = quillmarsh::crypto::P256PrivateKey::generate();
  struct Row {
    const char* what;
    std::string path;
    std::optional<Value> assertion;
    bool own_key;
    std::string token_suffix;
    int status;
  };
  const Row rows[] = {
      {"the challenge with its assertion", challenges, bound_to(body), true, "", 200},
      {"another request without one", host_state, std::nullopt, true, "", 200},
      {"the challenge without an assertion", challenges, std::nullopt, true, "", 400},
      {"the challenge with another body's assertion", challenges, bound_to(body + " "), true, "", 400},
      {"the challenge with an assertion of an unenrolled key", challenges, unenrolled, true, "", 400},
      {"the challenge with an altered assertion", challenges, altered, true, "", 400},
      {"another request with an assertion", host_state, bound_to(body), true, "", 400},
      {"another key than the session's", host_state, std::nullopt, false, "", 400},
      {"a token no session holds", host_state, std::nullopt, true, "x", 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string nonce = "keystead-desktop-" + std::string(32, 'n');
    const std::string digest = gw::request_body_digest_text(body);
    const std::string key_text = row.own_key ? test_gateway().public_key_text()
                                             : quillmarsh::crypto::p256_public_key_text(other_key.public_key());
    const std::string signed_text =
        gw::gateway_request_signed_text("POST", row.path, digest, nonce, "inst-stand-in", key_text);
    Value::Object members{
        {"appInstanceProofSignature",
         row.own_key ? gw::sign_p256_der_base64(test_gateway(), signed_text) : gw::sign_p256_der_base64(other_key, signed_text)},
        {"appInstancePublicKey", key_text},
        {"audienceRuntimeId", "quillmarsh-actor-hub"},
        {"nonce", nonce},
        {"requestBodySha256", digest},
        {"requestMethod", "POST"},
        {"requestPath", row.path},
        {"requestingRuntimeId", "com.tarnwick.desktop.quillmarsh"}};
    if (row.assertion) members.emplace("firstNativeKeysteadHostUserPresenceAssertion", *row.assertion);
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = stand_ins.userauth_origin() + std::string(gw::kGatewayProofPath);
    request.json_body = quillmarsh::json::write_compact(Value(std::move(members)));
    request.headers = {{"authorization", quillmarsh::SecretString("Bearer " + caller.token + row.token_suffix)}};
    auto answer = services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
  }
}

// The proof the stand-in authentication service gives is its own signed
// statement of the one request: the actor takes it for exactly that request
// and refuses it on another path or altered, and refuses the fixed proof
// the service gives other tests' sessions.
TEST_F(StandInKeysteadHostTest, TheActorTakesASignedProofOnlyForItsOwnRequest) {
  namespace gw = quillmarsh::gateway;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);
  const std::string host_state(quillmarsh::keystead::kHostStatePath);
  auto proof = gw::request_gateway_proof(*session, services::HttpMethod::Get, host_state, "", std::nullopt);
  ASSERT_TRUE(proof) << proof.error().sentence();
  auto decoded = quillmarsh::base64url_decode(*proof);
  ASSERT_TRUE(decoded);
  std::string altered_text(decoded->begin(), decoded->end());
  altered_text.replace(altered_text.find(host_state), host_state.size(), "/actor/desktop/keystead/other-path");
  const std::string altered = quillmarsh::base64url_encode(altered_text);
  const std::string fixed = quillmarsh::base64url_encode(std::string(R"({"a":[true],"kind":"fake","z":1})"));
  struct Row {
    const char* what;
    std::string path;
    std::string proof;
    int status;
  };
  const Row rows[] = {
      {"its own request (no host yet)", host_state, *proof, 404},
      {"another path", "/actor/desktop/device-account/registry-record", *proof, 401},
      {"an altered statement", host_state, altered, 401},
      {"the fixed proof", host_state, fixed, 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    services::HttpRequest request;
    request.url = stand_ins.actor_origin() + row.path;
    request.headers = {{"x-quillmarsh-userauth-keystead-proof", quillmarsh::SecretString(row.proof)}};
    auto answer = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
  }
}

// Removing a sign-in method under the stand-ins: the challenge binds the
// asking session's own claims (its app instance's key among them), which
// the desktop's check accepts; the confirmation is taken only signed with
// that key, once, and a stranger is refused outright.
TEST_F(StandInKeysteadHostTest, ASignInMethodIsRemovedWithTheSessionsOwnKey) {
  using quillmarsh::json::Value;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  const auto post = [&](const Value& body, const std::string& token) {
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = stand_ins.userauth_origin() + std::string(quillmarsh::session::kMethodRemovalPath);
    request.json_body = quillmarsh::json::write_compact(body);
    request.headers = {{"authorization", quillmarsh::SecretString("Bearer " + token)},
                       {"x-quillmarsh-device-id", quillmarsh::SecretString(caller.device)},
                       {"x-quillmarsh-principal-id", quillmarsh::SecretString(caller.principal)},
                       {"x-quillmarsh-actor-registration-id", quillmarsh::SecretString(caller.registration)}};
    return services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(request);
  };
  const Value ask(Value::Object{{"action", "challenge"}, {"method", "email"}});
  const Value claims(Value::Object{{"actorRealm", "realm-main"},
                                   {"appInstanceId", "inst-stand-in"},
                                   {"applicationId", "com.tarnwick.desktop.quillmarsh"},
                                   {"deviceId", caller.device},
                                   {"method", "email"},
                                   {"platform", "windows"},
                                   {"principalId", caller.principal},
                                   {"publicKey", test_gateway().public_key_text()},
                                   {"signerIdentity", "CN=Tarnwick, O=Tarnwick"},
                                   {"userauthOrigin", stand_ins.userauth_origin()}});
  const auto challenge = [&]() -> std::optional<quillmarsh::session::VerifiedRemovalChallenge> {
    auto answer = post(ask, caller.token);
    EXPECT_TRUE(answer && answer->status == 200);
    if (!answer || answer->status != 200) return std::nullopt;
    auto verified = quillmarsh::session::verify_method_removal_challenge(
        *quillmarsh::json::parse(answer->body_text()), claims, quillmarsh::system_clock().now().unix_millis());
    EXPECT_TRUE(verified) << verified.error().sentence();
    if (!verified) return std::nullopt;
    return *verified;
  };
  const auto confirm = [&](const quillmarsh::session::VerifiedRemovalChallenge& verified, bool own_key) {
    const std::string message = quillmarsh::session::format_method_removal_message(verified.challengeId);
    const std::string signature = own_key ? quillmarsh::gateway::sign_p256_der_base64(test_gateway(), message)
                                          : quillmarsh::gateway::sign_p256_der_base64(
                                                quillmarsh::crypto::P256PrivateKey::generate(), message);
    auto answer = post(quillmarsh::session::method_removal_confirmation_body(verified, signature), caller.token);
    return answer ? answer->status : -1;
  };

  auto stranger = post(ask, caller.token + "x");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);

  auto first = challenge();
  ASSERT_TRUE(first);
  EXPECT_EQ(confirm(*first, false), 403);  // and the challenge is spent
  EXPECT_EQ(confirm(*first, true), 409);
  auto second = challenge();
  ASSERT_TRUE(second);
  EXPECT_EQ(confirm(*second, true), 200);
  EXPECT_EQ(stand_ins.userauth().http().request_count(std::string(quillmarsh::session::kMethodRemovalPath)), 6U);
}

// The stand-in actor's public contact points: a signed-in caller lists
// its own principal's records (none yet) with a proof vouched for exactly
// that request; another principal's, a proof of another body and no proof
// at all are refused, and reading a set that does not exist finds none.
TEST_F(StandInKeysteadHostTest, ContactPointsAnswerOnlyTheVouchedCallersOwnPrincipal) {
  namespace gw = quillmarsh::gateway;
  using quillmarsh::json::Value;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);
  const std::string path(quillmarsh::contacts::kContactPointsPath);
  const auto management = [](std::string operation, std::string principal) {
    return Value::Object{{"contract", "quillmarsh.actor.contact-point-management.v1"},
                         {"operation", std::move(operation)},
                         {"principalId", std::move(principal)}};
  };
  auto list = management("list", caller.principal);
  list.emplace("cursor", Value());
  list.emplace("limit", std::uint64_t{64});
  auto read = management("read", caller.principal);
  read.emplace("subjectId", "subject-1");
  read.emplace("scope", Value(Value::Object{{"kind", "public"},
                                            {"runtimeFamilyId", "chatterly"},
                                            {"runtimeNetworkLaneId", "prod"},
                                            {"contextId", Value()}}));
  auto foreign = list;
  foreign["principalId"] = "prn_someone_else";
  const std::string own = quillmarsh::json::write_compact(Value(list));
  struct Row {
    const char* what;
    std::string body;
    std::optional<std::string> proved;  // the body the proof was asked for
    int status;
    std::string answer;
  };
  const Row rows[] = {
      {"its own list", own, own, 200,
       R"({"contract":"quillmarsh.actor.contact-point-list.v1","items":[],"nextCursor":null})"},
      {"a set it never published", quillmarsh::json::write_compact(Value(read)),
       quillmarsh::json::write_compact(Value(read)), 404, R"({"error":"contact_point_not_found"})"},
      {"another principal's list", quillmarsh::json::write_compact(Value(foreign)),
       quillmarsh::json::write_compact(Value(foreign)), 400, R"({"error":"invalid_management_request"})"},
      {"a proof of another body", own, quillmarsh::json::write_compact(Value(read)), 401, ""},
      {"no proof", own, std::nullopt, 401, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = stand_ins.actor_origin() + path;
    request.json_body = row.body;
    if (row.proved) {
      auto proof = gw::request_gateway_proof(*session, services::HttpMethod::Post, path, *row.proved, std::nullopt);
      ASSERT_TRUE(proof) << proof.error().sentence();
      request.headers = {{"x-quillmarsh-userauth-keystead-proof", quillmarsh::SecretString(*proof)}};
    }
    auto answer = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status) << answer->body_text();
    if (!row.answer.empty()) {
      EXPECT_EQ(answer->body_text(), row.answer);
    }
  }
}

// The stack started again: what a run made at the stand-ins is there after
// a restart. The caller's witness is still active (and is revoked as it
// would have been), the invitation the inviting device asked for is still
// known, and the recipient keys and contact records the state names are
// listed and served to their own caller; a restart changes nothing of the
// state it read.
TEST_F(StandInKeysteadHostTest, TheRecordsOfARunOutlastARestart) {
  namespace keystead = quillmarsh::keystead;
  namespace json = quillmarsh::json;
  using json::Value;
  Caller caller;
  std::string invitation;
  {
    ts::StandInServices stand_ins(state_file());
    caller = signed_in(stand_ins);
    ASSERT_FALSE(caller.token.empty());
    const auto client = actor_client(stand_ins, caller, gateway_session(stand_ins, caller, caller.token));
    auto enrolled = keystead::request_protected_native_credential_witness(client, "enroll");
    ASSERT_TRUE(enrolled) << enrolled.error().sentence();
    services::HttpRequest invite;
    invite.method = services::HttpMethod::Post;
    invite.url = stand_ins.userauth_origin() + std::string(ts::StandInEnrollment::kInvitationsPath);
    invite.json_body = "{}";
    auto invited = services::HttpClient(pinned_to(stand_ins.userauth_origin())).send(invite);
    ASSERT_TRUE(invited && invited->status == 201);
    invitation = json::parse(invited->body_text())->find("invitation")->as_string();
  }
  // A contact record of the caller's, as an earlier run would have kept it.
  auto saved = json::parse(qt::read_file_text(state_file()));
  ASSERT_TRUE(saved && saved->is_object());
  const Value record(Value::Object{{"disabled", false}, {"set", Value(Value::Object{{"digest", "set-1"}})}});
  saved->as_object()["contactPoints"] = Value(Value::Object{
      {caller.principal + "\n" + caller.registration + "\ninst-stand-in", Value(Value::Object{{"head-1", record}})}});
  // And a recipient key registered for one of the caller's Personas.
  saved->as_object()["privateObjectRecipients"] = Value(Value::Array{Value(Value::Object{
      {"body", Value(Value::Object{})},
      {"principalId", caller.principal},
      {"publicKeySpki", "spki-1"},
      {"recipientRef", "recipient-1"},
      {"subjectId", "persona-1"}})});
  const std::string before = json::write_compact(*saved);
  qt::write_file(state_file(), before);

  ts::StandInServices restarted(state_file());
  EXPECT_EQ(qt::read_file_text(state_file()), before);
  const auto saved_again = json::parse(before);
  const std::string kept_invitation = invitation.substr(invitation.rfind('/') + 1);
  EXPECT_NE(saved_again->find("deviceEnrollment")->find("invitations")->find(kept_invitation), nullptr) << before;
  const auto client = actor_client(restarted, caller, gateway_session(restarted, caller, caller.token));
  auto status = keystead::request_protected_native_credential_witness(client, "status");
  ASSERT_TRUE(status) << status.error().sentence();
  EXPECT_EQ(status->status, "active");
  auto revoked = keystead::request_protected_native_credential_witness(client, "revoke");
  ASSERT_TRUE(revoked) << revoked.error().sentence();
  EXPECT_EQ(revoked->status, "revoked");

  services::HttpRequest recipients;
  recipients.url = restarted.actor_origin() + "/stand-in/keystead/private-object-recipients";
  auto listed = services::HttpClient(pinned_to(restarted.actor_origin())).send(recipients);
  ASSERT_TRUE(listed && listed->status == 200);
  EXPECT_EQ(listed->body_text(), R"([{"principalId":")" + caller.principal +
                                     R"(","publicKeySpki":"spki-1","recipientRef":"recipient-1","subjectId":"persona-1"}])");

  const std::string path(quillmarsh::contacts::kContactPointsPath);
  const std::string list = json::write_compact(Value(Value::Object{
      {"contract", "quillmarsh.actor.contact-point-management.v1"},
      {"cursor", Value()},
      {"limit", std::uint64_t{64}},
      {"operation", "list"},
      {"principalId", caller.principal}}));
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = restarted.actor_origin() + path;
  request.json_body = list;
  auto session = gateway_session(restarted, caller, caller.token);
  auto proof = quillmarsh::gateway::request_gateway_proof(*session, services::HttpMethod::Post, path, list, std::nullopt);
  ASSERT_TRUE(proof) << proof.error().sentence();
  request.headers = {{"x-quillmarsh-userauth-keystead-proof", quillmarsh::SecretString(*proof)}};
  auto answer = services::HttpClient(pinned_to(restarted.actor_origin())).send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body_text();
  EXPECT_EQ(answer->body_text(), R"({"contract":"quillmarsh.actor.contact-point-list.v1","items":[)" +
                                     json::write_compact(record) + R"(],"nextCursor":null})");
}

// The stand-in actor's source authorizations for a device transfer: a
// signed-in caller's proven request gets a statement for that very host,
// invitation and key, signed with the key the installation trusts for the
// actor; a proof of holding the key made for another app instance, and a
// request with no gateway proof, get none.
TEST_F(StandInKeysteadHostTest, ASourceAuthorizationNamesTheVouchedHostAlone) {
  namespace kt = quillmarsh::key_transfer;
  using quillmarsh::json::Value;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  auto session = gateway_session(stand_ins, caller, caller.token);
  const std::string path(ts::kSourceAuthorizationsPath);
  auto key = kt::generate_portable_source_key();
  ASSERT_TRUE(key);
  const std::string invitation = "kri_" + std::string(32, 'a');
  auto own = kt::sign_source_binding_proof(*key, invitation, "inst-stand-in");
  auto foreign = kt::sign_source_binding_proof(*key, invitation, "inst-other");
  ASSERT_TRUE(own && foreign);
  const auto send = [&](const kt::PortableSourceAuthorizationRequest& sent, bool proved) {
    services::HttpRequest request;
    request.method = services::HttpMethod::Post;
    request.url = stand_ins.actor_origin() + path;
    request.json_body = quillmarsh::json::write_compact(
        quillmarsh::json::to_value(kt::portable_source_authorization_request_desc(), sent));
    if (proved) {
      auto proof = quillmarsh::gateway::request_gateway_proof(*session, services::HttpMethod::Post, path,
                                                             *request.json_body, std::nullopt);
      EXPECT_TRUE(proof) << proof.error().sentence();
      if (proof) request.headers = {{"x-quillmarsh-userauth-keystead-proof", quillmarsh::SecretString(*proof)}};
    }
    auto answer = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(request);
    EXPECT_TRUE(answer);
    return answer ? std::move(*answer) : services::HttpResponse{};
  };
  EXPECT_EQ(send(*foreign, true).status, 400);
  EXPECT_EQ(send(*own, false).status, 401);
  const auto granted = send(*own, true);
  ASSERT_EQ(granted.status, 200) << granted.body_text();
  auto body = quillmarsh::json::parse(granted.body_text());
  ASSERT_TRUE(body);
  auto authorization = quillmarsh::admission::read_portable_source_authorization(*body);
  ASSERT_TRUE(authorization);
  // The installation trusts the actor's key under its runtime's name.
  kt::ActorTrustKeys trusted;
  for (const auto& [id, bytes] : stand_ins.actor_attestation_keys()) {
    trusted.emplace(id.substr(std::string_view("actor-runtime:").size()), bytes);
  }
  auto checked = kt::check_portable_source_authorization(*authorization, invitation, "keystead-host:inst-stand-in",
                                                         own->sourceAuthorizationKey, trusted,
                                                         quillmarsh::system_clock().now());
  EXPECT_TRUE(checked) << checked.error().sentence();
  EXPECT_EQ(authorization->actorRegistrationId, caller.registration);
  EXPECT_EQ(authorization->sourceApplicationIdentity,
            (services::VerifiedApplicationIdentity{"windows", "com.tarnwick.desktop.quillmarsh", "CN=Tarnwick, O=Tarnwick"}));
}

// The Recovery view's first looks at the stand-in actor, through the
// desktop's own calls: the witness of this caller's credential starts not
// enrolled, is enrolled once and revoked for good, and no protected-profile
// enrollment waits for this member. Without a vouched proof neither answers.
TEST_F(StandInKeysteadHostTest, RecoveryFirstLooksAnswerTheVouchedCaller) {
  namespace keystead = quillmarsh::keystead;
  namespace pp = quillmarsh::protected_profile;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  const auto client = actor_client(stand_ins, caller, gateway_session(stand_ins, caller, caller.token));

  struct Step {
    const char* action;
    std::string status;  // empty: refused
  };
  const Step steps[] = {
      {"status", "not_enrolled"}, {"revoke", ""},        {"enroll", "active"}, {"enroll", "active"},
      {"status", "active"},       {"revoke", "revoked"}, {"enroll", ""},       {"status", "revoked"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    auto witness = keystead::request_protected_native_credential_witness(client, step.action);
    if (step.status.empty()) {
      ASSERT_FALSE(witness);
      EXPECT_NE(witness.error().sentence().find("409"), std::string::npos) << witness.error().sentence();
      continue;
    }
    ASSERT_TRUE(witness) << witness.error().sentence();
    EXPECT_EQ(witness->status, step.status);
  }

  auto listed = pp::exchange_protected_enrollment_request(client, services::HttpMethod::Get, pp::kEnrollmentIntentsPath,
                                                          std::nullopt, pp::kProtectedProfileEnrollmentProposalList);
  ASSERT_TRUE(listed) << listed.error().sentence();
  auto proposals = pp::verify_protected_profile_proposal_list(std::move(*listed));
  ASSERT_TRUE(proposals) << proposals.error().sentence();
  EXPECT_TRUE(proposals->empty());

  for (const auto& [method, path, body] :
       {std::tuple{services::HttpMethod::Post, std::string(keystead::kProtectedCredentialWitnessesPath),
                   std::optional<std::string>(R"({"action":"status"})")},
        std::tuple{services::HttpMethod::Get, std::string(pp::kEnrollmentIntentsPath), std::optional<std::string>()}}) {
    SCOPED_TRACE(path);
    services::HttpRequest request;
    request.method = method;
    request.url = stand_ins.actor_origin() + path;
    if (body) request.json_body = *body;
    auto answer = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401) << answer->body_text();
  }
}

// A device account's lifecycle at the stand-in actor, through the desktop's
// own calls: an enrollment is taken only under the id derived from the
// caller's registration and the device it names, and the device account's
// record then lists it as an active host. Only the caller that enrolled it
// revokes it, once: the answer reports the authentication service's part
// delivered and carries a receipt for the record's device account, fresh
// and signed with the key the services' account service trusts; the
// record's host is then revoked. An enrollment never made and a request
// without a vouched proof are refused.
TEST_F(StandInKeysteadHostTest, AnEnrollmentIsRevokedOnceByItsOwnCallerWithASignedReceipt) {
  namespace keystead = quillmarsh::keystead;
  namespace host = quillmarsh::host;
  namespace json = quillmarsh::json;
  using json::Value;
  ts::StandInServices stand_ins(state_file());
  const Caller owner = signed_in(stand_ins);
  ASSERT_FALSE(owner.token.empty());
  const auto client = actor_client(stand_ins, owner, gateway_session(stand_ins, owner, owner.token));
  const auto enrollment_of = [&](const std::string& device) {
    return *quillmarsh::admission::device_account_enrollment_ref(owner.registration, device);
  };
  const std::string enrollment = enrollment_of(owner.device);
  const auto hosts = [&]() {
    auto record = keystead::fetch_registry_record(client);
    EXPECT_TRUE(record) << record.error().sentence();
    std::vector<std::string> listed;
    if (!record) return listed;
    for (const auto& h : record->record.enrollmentHosts) listed.push_back(h.enrollmentId + " " + h.appInstanceId + " " + h.state);
    return listed;
  };

  const std::string path(keystead::kDeviceAccountEnrollmentsPath);
  auto foreign = host::fetch_actor_json(client, services::HttpMethod::Post, path,
                                        Value(Value::Object{{"deviceAccountId", "dacc_foreign"},
                                                            {"deviceId", owner.device},
                                                            {"enrollmentId", enrollment_of("another-device")}}));
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().sentence().find("enrollment_not_of_this_device"), std::string::npos)
      << foreign.error().sentence();
  auto enrolled = keystead::enroll_device_account(client, owner.device, test_gateway().public_key_text(),
                                                  quillmarsh::system_clock().now());
  ASSERT_TRUE(enrolled) << enrolled.error().sentence();
  EXPECT_EQ(hosts(), std::vector<std::string>{enrollment + " inst-stand-in active"});
  auto record = keystead::fetch_registry_record(client);
  ASSERT_TRUE(record) << record.error().sentence();

  // Another person's session, on the same computer's app instance.
  const std::string other_token = sign_in_through_the_page(stand_ins);
  ASSERT_FALSE(other_token.empty());
  Caller other;
  const auto saved = json::parse(qt::read_file_text(state_file()));
  for (const auto& holder : saved->find("nativeAccount")->find("holders")->as_array()) {
    if (holder.find("accessToken")->as_string() != other_token) continue;
    other = {other_token, holder.find("principalId")->as_string(), holder.find("actorRegistrationId")->as_string(),
             holder.find("deviceId")->as_string(), holder.find("accountSpaceId")->as_string()};
  }
  ASSERT_NE(other.principal, owner.principal);
  const auto other_client = actor_client(stand_ins, other, gateway_session(stand_ins, other, other.token));
  struct Refusal {
    const char* what;
    const services::ActorClient* client;
    std::string enrollment;
    std::string answer;
  };
  const Refusal refusals[] = {
      {"another caller", &other_client, enrollment, "(403 Forbidden): {\"error\":\"enrollment_not_of_caller\"}"},
      {"an enrollment never made", &client, enrollment_of("device-never-enrolled"), "(404 Not Found)"},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.what);
    auto refused = host::revoke_device_account_enrollment(*row.client, row.enrollment);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().sentence().find(row.answer), std::string::npos) << refused.error().sentence();
  }
  services::HttpRequest bare;
  bare.method = services::HttpMethod::Post;
  bare.url = stand_ins.actor_origin() + path + "/" + enrollment + "/revoke";
  auto unproved = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(bare);
  ASSERT_TRUE(unproved);
  EXPECT_EQ(unproved->status, 401);
  EXPECT_EQ(hosts(), std::vector<std::string>{enrollment + " inst-stand-in active"});

  const auto asked_at = quillmarsh::system_clock().now();
  auto revoked = host::revoke_device_account_enrollment(client, enrollment);
  ASSERT_TRUE(revoked) << revoked.error().sentence();
  EXPECT_EQ(revoked->userauthRevocationDisposition, "delivered");
  const auto& receipt = revoked->lifecycleReceipt;
  EXPECT_EQ(receipt.contract, "quillmarsh.desktop.device-account-lifecycle-receipt.v1");
  EXPECT_EQ(receipt.operation, "device_account_removal");
  EXPECT_EQ(receipt.deviceAccountId, record->record.deviceAccountId);
  EXPECT_EQ(receipt.enrollmentId, enrollment);
  const auto issued = quillmarsh::parse_rfc3339(receipt.issuedAt);
  const auto expires = quillmarsh::parse_rfc3339(receipt.expiresAt);
  ASSERT_TRUE(issued && expires);
  EXPECT_LE(*issued, asked_at + std::chrono::seconds(1));
  EXPECT_GT(*expires, asked_at);
  EXPECT_LE(*expires - *issued, std::chrono::seconds(300));
  // The nine other members, keys in byte order, compact: what the account
  // service verifies the signature over, with the trusted key it names.
  const std::string signed_text = json::write_compact(Value(Value::Object{
      {"actorRuntimeId", receipt.actorRuntimeId}, {"actorTrustKeyId", receipt.actorTrustKeyId},
      {"contract", receipt.contract},             {"deviceAccountId", receipt.deviceAccountId},
      {"enrollmentId", receipt.enrollmentId},     {"expiresAt", receipt.expiresAt},
      {"issuedAt", receipt.issuedAt},             {"operation", receipt.operation},
      {"receiptId", receipt.receiptId}}));
  const auto trusted = stand_ins.actor_attestation_keys();
  const auto key = trusted.find(receipt.actorTrustKeyId);
  ASSERT_NE(key, trusted.end()) << receipt.actorTrustKeyId;
  const std::string prefix = "Ed25519:" + receipt.actorTrustKeyId + ":";
  ASSERT_EQ(receipt.actorSignature.rfind(prefix, 0), 0U) << receipt.actorSignature;
  const auto signature = quillmarsh::base64_decode(std::string_view(receipt.actorSignature).substr(prefix.size()));
  const auto public_key = quillmarsh::crypto::Ed25519PublicKey::from_bytes(key->second);
  ASSERT_TRUE(signature && public_key);
  EXPECT_TRUE(public_key->verify(quillmarsh::crypto::as_bytes(signed_text), *signature));
  EXPECT_EQ(hosts(), std::vector<std::string>{enrollment + " inst-stand-in revoked"});

  auto again = host::revoke_device_account_enrollment(client, enrollment);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().sentence().find("(409 Conflict): {\"error\":\"enrollment_revoked\"}"), std::string::npos)
      << again.error().sentence();
}


// Another application's ask to join this computer's device account, approved
// by its host through the desktop's own exchange: the stand-in actor issues
// one grant, bound to the host's account as the actor records it and to the
// ask, lists it, and refuses a second decision on the same ask and a
// decision without the host's gateway proof.
TEST_F(StandInKeysteadHostTest, AHostsApprovalOfAnAppsAskIssuesOneGrantForItsAccount) {
  namespace alignment = quillmarsh::alignment;
  ts::StandInServices stand_ins(state_file());
  const Caller caller = signed_in(stand_ins);
  ASSERT_FALSE(caller.token.empty());
  const auto client = actor_client(stand_ins, caller, gateway_session(stand_ins, caller, caller.token));
  const auto now = quillmarsh::system_clock().now();
  auto enrolled = quillmarsh::keystead::enroll_device_account(client, caller.device, test_gateway().public_key_text(), now);
  ASSERT_TRUE(enrolled) << enrolled.error().sentence();

  quillmarsh::account_service::LocalBootstrapRequest ask{
      .contract = "quillmarsh.desktop.local-app-bootstrap-request.v1",
      .requestId = "dlbr_0123456789abcdefghijklmn",
      .deviceAccountId = "dacc_" + caller.registration,
      .enrollmentId = "enr_0001",
      .sourceAppInstanceId = "inst-stand-in",
      .targetProductId = "chatterly",
      .targetPlatform = "windows",
      .targetApplicationId = "com.tarnwick.desktop.chatterly",
      .targetAppInstanceId = "inst-chatterly",
      .targetSignerIdentity = "CN=Tarnwick, O=Tarnwick",
      .targetPublicKey = quillmarsh::crypto::p256_public_key_text(quillmarsh::crypto::P256PrivateKey::generate().public_key()),
      .challengeHash = std::string(64, 'c'),
      .runtimeFamilies = {"chatterly"},
      .state = "pending",
      .createdAt = quillmarsh::format_rfc3339_seconds(now),
      .expiresAt = quillmarsh::format_rfc3339_seconds(now + std::chrono::minutes(5)),
  };
  auto delivery = alignment::approve_app_bootstrap_request(client, ask);
  ASSERT_TRUE(delivery) << delivery.error().sentence();
  const quillmarsh::json::Value& grant = delivery->actorGrant;
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"actorRegistrationId", caller.registration},
           {"accountSpaceId", caller.account_space},
           {"deviceId", "device-family-stand-in"},
           {"targetAppInstanceId", ask.targetAppInstanceId},
           {"targetPublicKey", ask.targetPublicKey},
           {"expiresAt", ask.expiresAt},
           {"scope", "app_bootstrap"},
           {"state", "issued"}}) {
    const quillmarsh::json::Value* found = grant.find(key);
    EXPECT_TRUE(found != nullptr && found->is_string() && found->as_string() == expected) << key;
  }
  EXPECT_EQ(delivery->state, "issued");

  // The same ask again: recorded, but decided only once.
  EXPECT_FALSE(alignment::approve_app_bootstrap_request(client, ask));
  const std::string decision = std::string(alignment::kActorBootstrapRequestsPath) + "/" +
                               alignment::derive_actor_bootstrap_request_id(ask.requestId) + "/decision";
  services::HttpRequest unproved;
  unproved.method = services::HttpMethod::Post;
  unproved.url = stand_ins.actor_origin() + decision;
  unproved.json_body = R"({"approved":true})";
  auto refused = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(unproved);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  services::HttpRequest listed;
  listed.method = services::HttpMethod::Get;
  listed.url = stand_ins.actor_origin() + std::string(ts::StandInAppBootstrap::kControlPath);
  auto grants = services::HttpClient(pinned_to(stand_ins.actor_origin())).send(listed);
  ASSERT_TRUE(grants);
  EXPECT_EQ(std::string(grants->body_text()),
            R"({"grants":[{"grantId":")" + delivery->grantId + R"(","requestId":")" +
                alignment::derive_actor_bootstrap_request_id(ask.requestId) +
                R"(","targetApplicationId":"com.tarnwick.desktop.chatterly"}]})");
}

// An authority transition of a signed-in session to the second actor
// origin, which shows a certificate of its own and answers with the actor's
// routes: the preparation is given only to the session's bearer and only
// for a move there that keeps its registration; an execution is applied
// only for that prepared transition with its approval's proof, after the
// outages asked for, and moves the session under a new token.
TEST_F(StandInServicesTest, ASessionMovesToTheSecondActorOnlyThroughItsOwnProvenTransition) {
  ts::StandInServices stand_ins(state_file());
  const std::string token = sign_in_through_the_page(stand_ins);
  ASSERT_FALSE(token.empty());
  const auto holder = session_holder();
  const std::string registration = holder.find("actorRegistrationId")->as_string();
  const std::string second = stand_ins.second_actor_origin();
  ASSERT_NE(second, stand_ins.actor_origin());
  const std::string control(ts::StandInAuthorityTransition::kControlPath);
  const auto send = [](const std::string& url, const services::HttpClientSettings& settings,
                       const std::string& bearer, std::string body) {
    services::HttpRequest request;
    request.method = body.empty() ? services::HttpMethod::Get : services::HttpMethod::Post;
    request.url = url;
    if (!body.empty()) request.json_body = std::move(body);
    if (!bearer.empty()) request.headers.push_back({"authorization", quillmarsh::SecretString("Bearer " + bearer)});
    return services::HttpClient(settings).send(request);
  };

  // The second origin is pinned to its own certificate, not the others'.
  auto own_pin = services::default_http_client_settings(10s);
  const std::string other_pem = ts::TestPki::shared().other_pinned.pem();
  own_pin.pin = services::AuthorityPin{second, std::vector<std::uint8_t>(other_pem.begin(), other_pem.end())};
  auto counted = send(second + control, own_pin, "", "");
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(counted->body_text(), R"({"applied":0,"executions":0,"preparations":0})");
  EXPECT_FALSE(send(second + control, pinned_to(second), "", ""));

  const std::string userauth = stand_ins.userauth_origin();
  const auto prepare = [&](const std::string& bearer, const std::string& origin, const std::string& registered) {
    quillmarsh::recovery::AuthorityTransitionPrepareRequest asked{
        "quillmarsh.userauth.authority-transition-prepare-request.v1", "transition-1", "realm-main", origin,
        "runtime-2", registered, "{}", "{}", "2100-01-01T00:00:00Z"};
    return send(userauth + "/api/device-native/authority-transition/prepare", pinned_to(userauth), bearer,
                quillmarsh::json::write_text(quillmarsh::recovery::kAuthorityTransitionPrepareRequest, asked));
  };
  const struct {
    std::string bearer, origin, registration;
    int status;
  } refusals[] = {
      {token + "x", second, registration, 401},
      {token, stand_ins.actor_origin(), registration, 404},
      {token, second, registration + "x", 404},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.origin + " " + refusal.registration);
    auto answer = prepare(refusal.bearer, refusal.origin, refusal.registration);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, refusal.status);
  }
  auto prepared = prepare(token, second, registration);
  ASSERT_TRUE(prepared && prepared->status == 200);
  auto preparation = quillmarsh::json::parse(prepared->body_text());
  ASSERT_TRUE(preparation && preparation->is_object());
  EXPECT_EQ(preparation->find("review")->find("toActorOrigin")->as_string(), second);
  const std::string digest = preparation->find("requestDigest")->as_string();

  ASSERT_EQ(send(stand_ins.actor_origin() + control, pinned_to(stand_ins.actor_origin()), "",
                 R"({"executionFailures":1})")->status,
            200);
  const auto execute = [&](const std::string& bearer, const std::string& approval) {
    return send(userauth + "/api/device-native/authority-transition", pinned_to(userauth), bearer,
                R"({"nativeApproval":)" + approval + "}");
  };
  const std::string proven =
      R"({"requestDigest":")" + digest + R"(","proof":{"algorithm":"ES256","signature":"c2lnbmVk"}})";
  const struct {
    std::string bearer, approval;
    int status;
  } attempts[] = {
      {token, proven, 503},  // the outage asked for
      {token, R"({"requestDigest":")" + digest + R"("})", 400},
      {token, R"({"requestDigest":"sha256:)" + std::string(64, '0') + R"(","proof":{}})", 404},
      {token + "x", proven, 401},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.approval);
    auto answer = execute(attempt.bearer, attempt.approval);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, attempt.status);
  }
  auto applied = execute(token, proven);
  ASSERT_TRUE(applied && applied->status == 200);
  auto receipt = quillmarsh::json::parse(applied->body_text());
  ASSERT_TRUE(receipt && receipt->is_object());
  const auto* replacement = receipt->find("replacementSession");
  EXPECT_EQ(replacement->find("actorBaseUrl")->as_string(), second);
  EXPECT_EQ(replacement->find("actorRegistrationId")->as_string(), registration);
  const std::string moved = replacement->find("accessToken")->as_string();
  EXPECT_NE(moved, token);
  // The session is the new token's now, and the old one applies nothing.
  EXPECT_EQ(session_holder().find("accessToken")->as_string(), moved);
  EXPECT_EQ(execute(token, proven)->status, 401);
  EXPECT_EQ(send(second + control, own_pin, "", "")->body_text(), R"({"applied":1,"executions":6,"preparations":1})");
}

}  // namespace
