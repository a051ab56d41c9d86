// Reads arbitrary bytes as the answer of the actor service and of the
// userauth gateway, taken off a real loopback HTTP connection by the
// clients' own calls: the first byte picks the call, the second the status
// (below 0x80 a 200 answer, otherwise a status from the byte), the rest is
// the body. The call sends one request and reads that answer. What must hold:
// a refused call has a sentence; no call takes an answer whose status is not
// 2xx (but a 404 for the host state, read as none); an answer taken as JSON
// is the body's JSON value; a native host state the reader takes holds the
// state's rules as written here (host_state_holds: its contract, this
// instance's principal, registration and app instance, an opaque device
// identifier, a P-256 key judged by OpenSSL, and a key reference exactly
// when it is ready), never the reader's own check; a binding journal read from the body is written back as the
// same record.
//
// The body is also read as the two answers the Actor's side hands the
// desktop through its own records: a presence key enrollment's receipt,
// taken for the target's presence key ("@presence-key-digest@" in the body
// becomes its digest) exactly when it is of the receipt's family and
// version 1, the account service's provider and class, enrolled, asking for
// a session refresh, and of that key's "sha256:" digest, and, answering a
// challenge, idempotent; and an account bootstrap delivery, whose grant the
// app instance takes ("@gateway-key@" and "@gateway-instance@" become its
// gateway key and app instance) exactly when the grant is the app-bootstrap
// grant contract for the delivery's grant id, this app instance and its key,
// the userauth audience, the "app_bootstrap" scope and the state "issued",
// and names this application and the delivery's signer as its target. It is
// also read as the Actor's answer consuming a signing intent, which fits an
// activation's intent and device exactly when it is "consumed", names that
// intent and device and the signed result of that intent
// ("actor:keystead-signing-result:" and its id), and confirms a broker
// request's consumption exactly when it is "consumed" with that result; each
// asked for the target's intent and device and for the answer's own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/p256.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/account_service/records.hpp"
#include "core/alignment/bootstrap_grant.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/presence_enrollment.hpp"
#include "fuzz/plain_sentence.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/keystead/host_records.hpp"
#include "core/services/remote_rejection.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/p256_key_text.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

const auto& kIdentity = fuzz::kSignedInIdentity;

bool host_state_holds(const keystead::NativeHostState& h) {
  const bool key_ref = h.state == "ready" ? h.keyRef && fuzz::is_opaque_id_text(*h.keyRef)
                                          : (h.state == "binding_required" || h.state == "revoked") && !h.keyRef;
  return key_ref && h.contract == "quillmarsh.keystead.native-host-state.v1" &&
         h.principalId == kIdentity.principalId && h.actorRegistrationId == kIdentity.actorRegistrationId &&
         h.appInstanceId == kIdentity.appInstanceId && fuzz::is_opaque_id_text(h.deviceId) &&
         fuzz::is_p256_key_text(h.publicKey);
}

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
  fuzz::LoopbackAnswers answers;
  services::ActorClient actor;
  gateway::UserauthGatewaySession userauth;

  Service()
      : actor(services::new_actor_client(*Url::parse(answers.base_url() + "/"), kIdentity,
                                         std::make_shared<fuzz::FixedGatewayProof>())),
        userauth(userauth_session(answers.base_url())) {}

  void answer_with(int status, std::string_view body) { answers.answer_with(status, body); }
};

Service& service() {
  static Service s;
  return s;
}

// Every refusal of an answer is said plainly (fuzz::is_plain_sentence).
template <class R>
bool taken(const R& outcome, bool success_status) {
  return fuzz::taken_plainly(outcome, success_status);
}

std::string replaced(std::string text, std::string_view word, std::string_view by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
  return text;
}

bool text_is(const json::Value& v, std::string_view key, std::string_view expected) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->is_string() && m->as_string().view() == expected;
}

struct Handed {
  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  gateway::GatewayClient gateway =
      *gateway::open_gateway_client(store, kIdentity.applicationId, kIdentity.appInstanceId);
  std::string presence_key = crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key());
};

Handed& handed() {
  static Handed h;
  return h;
}

void handed_records(std::string_view body) {
  Handed& h = handed();
  const std::string digest = "sha256:" + crypto::to_hex(crypto::sha256(h.presence_key));
  std::string text = replaced(std::string(body), "@presence-key-digest@", digest);
  text = replaced(std::move(text), "@gateway-key@", h.gateway.public_key_text());
  text = replaced(std::move(text), "@gateway-instance@", h.gateway.app_instance_id());
  if (auto receipt = json::read_text(account_service::kKeysteadHostPresenceEnrollmentReceipt, text)) {
    const bool holds = receipt->contractFamily == "userauth-keystead-host-presence-key-enrollment-receipt" &&
                       receipt->contractVersion == "1" && receipt->provider == "desktop_local_account_service" &&
                       receipt->assuranceClass == "desktop_account_service_local_user_presence" &&
                       receipt->state == "enrolled" && receipt->sessionRefreshRequired &&
                       receipt->publicKeyDigest == digest;
    check(host::is_acceptable_presence_receipt(*receipt, h.presence_key, false) == holds);
    check(host::is_acceptable_presence_receipt(*receipt, h.presence_key, true) == (holds && receipt->idempotent));
  }
  if (auto consumed = json::read_text(keystead::kConsumedSigningIntent, text)) {
    const auto fits = [&](std::string_view intent, std::string_view device) {
      const std::string result = "actor:keystead-signing-result:" + std::string(intent);
      const bool confirmed = consumed->state == "consumed" && consumed->signedResultRef == result;
      check(keystead::confirms_exact_consumption(*consumed, intent) == confirmed);
      check(keystead::consumed_answer_fits(*consumed, intent, device) ==
            (confirmed && consumed->intentId == intent && consumed->trustedDeviceId == device));
    };
    fits("ksi_fuzz00000000000000", "device-fuzz");
    fits(consumed->intentId, consumed->trustedDeviceId);
    fits(consumed->intentId, "device-fuzz");
  }
  if (auto delivery = json::read_text(account_service::desktop::kAccountBootstrapDelivery, text)) {
    const json::Value& g = delivery->actorGrant;
    const json::Value* target = g.is_object() ? g.find("targetApplicationIdentity") : nullptr;
    const bool holds = target != nullptr && target->is_object() &&
                       text_is(g, "contract", "quillmarsh.device-account.app-bootstrap-grant.v1") &&
                       text_is(g, "grantId", delivery->grantId) &&
                       text_is(g, "targetAppInstanceId", h.gateway.app_instance_id()) &&
                       text_is(g, "targetPublicKey", h.gateway.public_key_text()) &&
                       text_is(g, "audience", "quillmarsh-rt-userauth") && text_is(g, "scope", "app_bootstrap") &&
                       text_is(g, "state", "issued") && text_is(*target, "applicationId", kIdentity.applicationId) &&
                       text_is(*target, "signerIdentity", delivery->audienceSignerIdentity);
    const auto verified = alignment::verify_app_bootstrap_grant(h.gateway, *delivery);
    check(verified.has_value() == holds);
    if (!verified) check(fuzz::said_plainly(verified.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 70'000) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int status = fuzz::LoopbackAnswers::status_of(data[1]);
  const bool success = status >= 200 && status <= 299;
  const std::string_view body = text.substr(2);
  Service& s = service();
  s.answer_with(status, body);
  handed_records(body);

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
        if (*state) check(host_state_holds(**state));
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
  check(fuzz::said_plainly(services::rejection_without_remote_text(static_cast<std::uint16_t>(status), body)));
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
