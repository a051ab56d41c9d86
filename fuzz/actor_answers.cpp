// Reads arbitrary bytes as the answer of the actor service and of the
// userauth gateway, taken off a real loopback HTTP connection by the
// clients' own calls: the first byte picks the call, the second the status
// (below 0x80 a 200 answer, otherwise a status from the byte), the rest is
// the body. The call sends one request and reads that answer. What must hold:
// a refused call has a sentence; no call takes an answer whose status is not
// 2xx (but a 404 for the host state, read as none); an answer taken as JSON
// is the body's JSON value; a native host state the reader takes passes its
// own check; a binding journal read from the body is written back as the
// same record.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/p256.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/services/remote_rejection.hpp"
#include "fuzz/record_roads.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/test_actor_identity.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

const services::ActorRequestIdentity& kIdentity = test_support::kTestActorIdentity;

// The actor calls carry a proof; its own exchange is read once per input on
// its own, so here it is a fixed text.
class FixedProof final : public services::GatewayProofProvider {
 public:
  Result<std::string, services::CoreError> request_gateway_proof(services::HttpMethod, std::string_view,
                                                                 std::string_view) const override {
    return std::string("fuzz-gateway-proof");
  }
};

gateway::UserauthGatewaySession userauth_session(const std::string& base_url) {
  auto key = crypto::P256PrivateKey::generate();
  std::string public_key = crypto::p256_public_key_text(key.public_key());
  return gateway::UserauthGatewaySession{.userauth_base_url = *Url::parse(base_url + "/"),
                                         .application_id = kIdentity.applicationId,
                                         .app_instance_id = kIdentity.appInstanceId,
                                         .access_token = SecretString("fuzz-access-token"),
                                         .app_instance_public_key = std::move(public_key),
                                         .principal_id = kIdentity.principalId,
                                         .actor_registration_id = kIdentity.actorRegistrationId,
                                         .platform = kIdentity.platform,
                                         .signer_identity = kIdentity.signerIdentity,
                                         .gateway_key = std::move(key)};
}

// One loopback service answering every request with the input of the moment.
struct Service {
  test_support::FakeHttpService http{test_support::ServiceTls::None};
  std::mutex lock;
  test_support::ScriptedAnswer current;
  services::ActorClient actor;
  gateway::UserauthGatewaySession userauth;

  Service()
      : actor(services::new_actor_client(*Url::parse(http.base_url() + "/"), kIdentity,
                                         std::make_shared<FixedProof>())),
        userauth(userauth_session(http.base_url())) {
    http.answer_all([this](const test_support::ReceivedRequest&) {
      std::lock_guard hold(lock);
      return current;
    });
  }

  void answer_with(int status, std::string_view body) {
    std::lock_guard hold(lock);
    current = test_support::ScriptedAnswer::json(status, std::string(body));
  }
};

Service& service() {
  static Service s;
  return s;
}

template <class Outcome>
bool taken(const Outcome& outcome, bool success_status) {
  if (!outcome) {
    check(!outcome.error().sentence().empty());
    return false;
  }
  check(success_status);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 70'000) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int status = data[1] < 0x80 ? 200 : 100 + (data[1] - 0x80) * 4;
  const bool success = status >= 200 && status <= 299;
  const std::string_view body = text.substr(2);
  Service& s = service();
  s.answer_with(status, body);

  switch (data[0] % 8) {
    case 0:
      if (auto bounded = keystead::fetch_bounded_actor_json(s.actor, keystead::kHostStatePath,
                                                            keystead::kHostStateReadBound);
          taken(bounded, success)) {
        auto parsed = json::parse(body);
        check(parsed && *parsed == *bounded);
      }
      break;
    case 1:
      // A 404 is read as no host state at all.
      if (auto state = keystead::read_optional_native_host_state(s.actor); taken(state, success || status == 404)) {
        check(*state ? success : status == 404);
        if (*state) check(keystead::verify_native_host_state(**state, kIdentity).has_value());
      }
      break;
    case 2:
      (void)taken(keystead::fetch_registry_record(s.actor), success);
      break;
    case 3:
      (void)taken(keystead::fetch_keystead_signing_intent(s.actor, "ksi_fuzz00000000000000"), success);
      break;
    case 4:
      (void)taken(keystead::list_app_instances(s.actor, "dev-0001", "host"), success);
      break;
    case 5:
      (void)taken(keystead::is_active_trusted_signer(s.actor, "dev-0001", s.userauth.app_instance_public_key), success);
      break;
    case 6:
      (void)taken(keystead::request_protected_native_credential_witness(s.actor, "bind"), success);
      break;
    default:
      (void)taken(gateway::request_gateway_proof(s.userauth, services::HttpMethod::Get, keystead::kHostStatePath, {},
                                                 std::nullopt),
                  success);
      break;
  }

  // The readers of a rejection and of the stored journal take the body as it is.
  const std::string code = services::rejection_code(body);
  check(code.size() <= services::kRejectionCodeMaxBytes);
  check(!services::rejection_without_remote_text(static_cast<std::uint16_t>(status), body).sentence().empty());
  auto journal = keystead::parse_native_binding_journal(body);
  auto record = json::read_text(keystead::kNativeBindingJournal, body);
  check(journal.has_value() == (record.has_value() && body.size() <= keystead::kNativeBindingJournalMaxBytes));
  if (journal) {
    check(json::write_text(keystead::kNativeBindingJournal, *journal) ==
          json::write_text(keystead::kNativeBindingJournal, *record));
  }
  fuzz::check_record_roads(keystead::kNativeBindingJournal, body,
                           [](std::string_view t) { return json::read_text(keystead::kNativeBindingJournal, t); });
  return 0;
}
