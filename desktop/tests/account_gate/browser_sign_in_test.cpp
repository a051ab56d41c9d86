// "Continue with a sign-in method": the authorization page opened in the
// person's browser (here a small stand-in that follows the page's redirect
// back to the loopback listener), the code exchanged with its verifier and
// the gateway key's proof, and the session the gate then sees.

#include <atomic>
#include <gtest/gtest.h>

#include <thread>

#include "base/text/digest_text.hpp"
#include "core/services/http_client.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

constexpr std::string_view kLinked =
    R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"verified_account"})";

class BrowserSignIn : public GateFixture {
 protected:
  void SetUp() override {
    GateFixture::SetUp();
    userauth_.set_actor_base_url(kActorUrl);
    // The browser: load the page, follow its one redirect to the listener.
    services_->open_browser = [this](const Url& page) -> Result<void, services::CoreError> {
      opened_.push_back(page.href());
      browser_ = std::thread([page, this] {
        services::HttpClient http(services::default_http_client_settings());
        services::HttpRequest load;
        load.url = page.href();
        auto answer = http.send(load);
        if (!answer) return;
        auto location = answer->header("location");
        if (!location) return;
        const std::string target(*location);
        // A stray caller first: another process that guesses the listener.
        if (spoil_callback_) {
          std::string spoiled = target;
          spoil_callback_(spoiled);
          services::HttpRequest stray;
          stray.url = spoiled;
          auto stray_answer = http.send(stray);
          stray_status_ = stray_answer ? static_cast<int>(stray_answer->status) : -1;
        }
        services::HttpRequest back;
        back.url = target;
        (void)http.send(back);
      });
      return {};
    };
  }
  void TearDown() override {
    if (browser_.joinable()) browser_.join();
    GateFixture::TearDown();
  }

  std::thread browser_;
  std::vector<std::string> opened_;
  std::function<void(std::string&)> spoil_callback_;
  std::atomic<int> stray_status_{0};
};

TEST_F(BrowserSignIn, TheCodeFromTheBrowserBecomesTheInstallationsSession) {
  auto answer = run("link_existing_actor_account");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, kLinked);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].rfind(userauth_.base_url() + "/api/desktop/authorize?contract=", 0), 0u) << opened_[0];
  EXPECT_EQ(userauth_.refused_exchanges(), 0u);

  auto verified = services::VerifiedApplicationIdentity{"linux", std::string(kApp), "signer.tarnwick"};
  auto linked = session::load_installed_session_credential_from(store_, kApp, kInstance, verified);
  ASSERT_TRUE(linked) << linked.error().sentence();
  EXPECT_EQ(linked->authProvider, "desktop_browser_authorization");
  EXPECT_EQ(linked->deviceId, derive_device_id(kInstance));

  // The exchange body lists its members in byte order, with no contract.
  const auto requests = userauth_.http().requests();
  const auto exchange = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.path == "/api/desktop/session-bootstrap/authorization-code";
  });
  ASSERT_NE(exchange, requests.end());
  EXPECT_EQ(exchange->body.rfind(R"({"applicationId":)", 0), 0u);
  EXPECT_EQ(exchange->body.find("contract"), std::string::npos);

  EXPECT_EQ(run("desktop_connection_status").text, kLinked);
  EXPECT_TRUE(run("desktop_persona_presentation").ok);
}

// A callback that names another request is turned away and cannot end the
// person's sign-in: the real callback that follows still completes it.
TEST_F(BrowserSignIn, ACallbackForAnotherRequestIsRefusedAndTheSignInGoesOn) {
  spoil_callback_ = [](std::string& target) { target.replace(target.find("state=") + 6, 4, "XXXX"); };
  auto answer = run("link_existing_actor_account");
  if (browser_.joinable()) browser_.join();
  EXPECT_EQ(stray_status_.load(), 404);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_TRUE(stored(session::kInstalledSessionEntryPrefix));
}

TEST_F(BrowserSignIn, SessionsBoundElsewhereAreNotStored) {
  struct Row {
    const char* name;
    std::function<void(json::Value::Object&)> spoil;
  };
  const std::vector<Row> rows = {
      {"another device", [](auto& a) { a["deviceId"] = "device_other"; }},
      {"provider with a trailing blank", [](auto& a) { a["authProvider"] = "desktop_browser_authorization "; }},
      {"version as a number", [](auto& a) { a["contractVersion"] = json::Value(std::uint64_t{1}); }},
      {"revision 0", [](auto& a) { a["accountSpaceRevision"] = json::Value(std::uint64_t{0}); }},
      {"expired", [](auto& a) { a["expiresAt"] = "2001-01-01T00:00:00Z"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    userauth_.spoil_answer(row.spoil);
    auto answer = run("link_existing_actor_account");
    if (browser_.joinable()) browser_.join();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "the stored desktop actor session is invalid, expired, or belongs to another installation");
    EXPECT_FALSE(stored(session::kInstalledSessionEntryPrefix));
  }
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
