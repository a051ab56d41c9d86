// Reads arbitrary bytes as the answer of the exchanges that first sign or
// check something and then send it: broker approval reads, home operation
// claims and completions, host activation posts and the host check, the
// alignment session and its assertions, the browser sign-in code exchange,
// the account request sent under the installed session, the contact
// lifecycle request. Each call sends one request to a real loopback HTTP
// service and reads what it answers. The first byte picks the call, the
// second the status (below 0x80 a 200, otherwise a status from the byte),
// the rest is the body. What must hold: a refusal has a sentence, and no
// call takes an answer whose status is not 2xx.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/p256.hpp"
#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "core/alignment/alignment_exchanges.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/keystead/home_operations.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/identified_request.hpp"
#include "core/session/installed_session.hpp"
#include "core/signin/authorization_exchange.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

const auto& kIdentity = fuzz::kSignedInIdentity;

struct Service {
  fuzz::LoopbackAnswers answers;
  Url base = *Url::parse(answers.base_url() + "/");
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  services::ActorClient actor = services::new_actor_client(base, kIdentity, std::make_shared<fuzz::FixedGatewayProof>());
  gateway::GatewayClient gateway{kIdentity.applicationId, kIdentity.appInstanceId, crypto::P256PrivateKey::generate(),
                                 store};
  ManualClock clock{*parse_rfc3339("2026-03-01T10:00:00Z")};
};

Service& service() {
  static Service s;
  return s;
}

session::InstalledUserauthSession installed_session(const Service& s) {
  return session::InstalledUserauthSession{s.base, fuzz::signed_in_session(s.base.href()),
                                           SecretString("fuzz-access-token"), std::nullopt,
                                           session::new_session_http_client()};
}

using fuzz::taken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 70'000) return 0;
  const int status = fuzz::LoopbackAnswers::status_of(data[1]);
  const bool success = status >= 200 && status <= 299;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  Service& s = service();
  s.answers.answer_with(status, body);
  const UtcTime now = s.clock.now();

  switch (data[0] % 12) {
    case 0:
      (void)taken(keystead::list_broker_requests(s.actor), success);
      break;
    case 1:
      (void)taken(keystead::read_broker_request_host_view(s.actor, "req-0001"), success);
      break;
    case 2:
      (void)taken(keystead::read_chosen_broker_request(s.actor, "req-0001"), success);
      break;
    case 3:
      (void)taken(keystead::claim_home_native_operation(s.actor, "req-0001", now), success);
      break;
    case 4:
      (void)taken(keystead::complete_home_native_operation(s.actor, "req-0001",
                                                           signing::HomeNativeKeysteadOperation::home_key_management),
                  success);
      break;
    case 5:
      (void)taken(keystead::post_actor_text(s.actor, "/actor/desktop/keystead/native-host/activate", "{}", "proof"),
                  success);
      break;
    case 6: {
      // No host key here: the check reads the host state, then stops at the key.
      auto ready = keystead::check_protected_host_ready(
          s.actor, [](bool) -> Outcome<keystead::ProtectedHostKey> { return fail("no host key in this run"); });
      if (!ready) check(!ready.error().message.empty());
      break;
    }
    case 7:
      (void)taken(alignment::open_alignment_session(s.actor, s.gateway, {"home"}, now), success);
      break;
    case 8: {
      auto assertion = json::parse(R"({"assertion":"fuzz"})");
      (void)taken(alignment::exchange_alignment_assertion(s.gateway, s.base, *assertion), success);
      (void)taken(alignment::exchange_device_account_assertion(s.gateway, s.base, *assertion), success);
      break;
    }
    case 9: {
      signin::DesktopAuthorizationRequest pending;
      pending.authorizationUrl = s.base.href() + "authorize";
      pending.codeVerifier = SecretString("fuzz-code-verifier-0123456789012345678901234");
      pending.state = "state-1";
      pending.redirectUri = "http://127.0.0.1:1/callback";
      pending.targetProductId = "quillmarsh-desktop";
      pending.deviceId = "dev-0001";
      pending.platform = kIdentity.platform;
      pending.signerIdentity = kIdentity.signerIdentity;
      pending.runtimeFamilies = {"home"};
      (void)taken(signin::exchange_desktop_authorization_code(std::move(pending), s.gateway, s.base, "code-1", s.clock),
                  success);
      break;
    }
    case 10:
      (void)taken(session::send_identified_account_request(installed_session(s), services::HttpMethod::Get,
                                                           "/api/account/identity", std::nullopt),
                  success);
      break;
    default: {
      const contacts::ContactLifecycleContext context{
          s.base, [](std::string_view, std::string_view, std::string_view) -> Outcome<std::string> {
            return std::string("proof");
          },
          []() -> Outcome<void> { return {}; }};
      auto request_body = json::parse(R"({"operation":"revoke"})");
      (void)taken(contacts::send_contact_lifecycle_request(context, "/actor/desktop/contacts/revoke",
                                                                   *request_body),
                          success);
      break;
    }
  }
  return 0;
}
