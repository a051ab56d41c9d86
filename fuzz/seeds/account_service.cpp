// Every account-service operation, as the desktop writes it and in the
// other forms the service reads: the payload before the operation (read
// from held pairs) and the two-element array; each alone and inside an
// envelope of the binding the pipe target admits ("i", "n"); and requests of
// the shape the pipe target's checks take.

#include <string>
#include <utility>

#include "account-service/tests/vault_fixtures.hpp"
#include "base/json/writer.hpp"
#include "base/encoding/base64.hpp"
#include "core/account_service/ipc.hpp"
#include "fuzz/account_presence.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

using account_service::IpcRequest;

// Builds requests as C++ records, turns them into JSON text with write_ipc_request and hands the
// text to a SeedWriter under a target and a seed name. The presence and Actor requests have their
// members filled in by hand and go to the pipe target alone, wrapped by in_envelope. After them
// make walks the operations by index, takes a default-built request for each from empty_request,
// and writes it bare for one target and wrapped for the other.
template <std::size_t... I>
IpcRequest empty_request(std::size_t index, std::index_sequence<I...>) {
  IpcRequest request;
  ((index == I ? (void)request.emplace<I>() : (void)0), ...);
  return request;
}

// The request must already be JSON text: it is spliced in unquoted and unchecked, which lets the
// object forms and the array form share this one wrapper.
std::string in_envelope(const std::string& request) {
  std::string text = "{\"contract\":";
  json::write_string(text, account_service::kEnvelopeContract);
  text += ",\"installationIdentity\":\"i\",\"serverNonce\":\"n\",\"requestNonce\":\"r\",\"request\":";
  text += request;
  text += '}';
  return text;
}

// The three requests that describe a desktop share this id, with "windows" and "desk-1" beside it,
// so they all speak for one app instance.
constexpr std::string_view kDesktop = "com.tarnwick.desktop.quillmarsh";

// The presence operations as a desktop signed in to the bound registration
// sends them, so they reach the presence key and the binding.
void presence_requests(SeedWriter& out) {
  using namespace account_service;
  // Derived once and put in the preparation, the first-native request and the commit, so the three
  // cannot disagree about the installation.
  const std::string installation_key = presence_installation_key();
  KeysteadHostPresenceEnrollmentPreparationRequest prepare{
      "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1",
      "khpct1.challenge-1",
      "khpc_ref-1",
      base64url_encode(std::string(32, '\x05')),
      "2031-05-04T10:22:10Z",
      std::string(kPresenceRealm),
      std::string(kPresencePrincipal),
      "registration-2",
      "windows",
      std::string(kDesktop),
      "desk-1",
      installation_key};
  // This one names the bound registration, where the preparation and the commit name
  // "registration-2".
  FirstNativeKeysteadHostPresenceRequest first{"quillmarsh.desktop.first-native-keystead-host-presence-request.v1",
                                               "activate_exact_principal_first_native_host",
                                               std::string(kPresenceRealm),
                                               std::string(kPresencePrincipal),
                                               std::string(kBoundRegistration),
                                               "windows",
                                               std::string(kDesktop),
                                               "desk-1",
                                               installation_key,
                                               {"P-256", "keystead_vault", presence_host_key(), true}};
  // Realm, principal, registration, desktop and installation key repeat those of the preparation,
  // so both describe the same enrollment. Change them in both places together.
  KeysteadHostPresenceEnrollmentCommitRequest commit{
      "quillmarsh.desktop.keystead-host-presence-enrollment-commit-request.v1",
      std::string(kPresenceRealm),
      std::string(kPresencePrincipal),
      "registration-2",
      "windows",
      std::string(kDesktop),
      "desk-1",
      installation_key,
      {"userauth-keystead-host-presence-key-enrollment-receipt", "1",
       "khpe_fedcba9876543210fedcba9876543210fedcba9876543210", "desktop_local_account_service",
       "desktop_account_service_local_user_presence", std::string(kPresenceKeyDigestWord), "2031-05-04T10:20:00Z",
       "enrolled", false, true, std::string(kReceiptKeyId), base64_encode(std::string(64, 's'))}};
  // Registration and enrollment reference are both the bound ones, so the revocation points at the
  // existing binding and not at the enrollment prepared above.
  KeysteadHostPresenceEnrollmentRevocationRequest revoke{
      "quillmarsh.desktop.keystead-host-presence-enrollment-revocation-request.v1", std::string(kBoundRegistration),
      std::string(kBoundEnrollmentRef)};
  const std::pair<const char*, IpcRequest> requests[] = {
      {"prepare-presence", PrepareKeysteadHostPresenceEnrollment{prepare}},
      {"first-native-presence", FirstNativeKeysteadHostPresence{first}},
      {"commit-presence", CommitKeysteadHostPresenceEnrollment{commit}},
      {"revoke-presence", RevokeKeysteadHostPresenceEnrollment{revoke}},
      {"describe-presence", DescribeKeysteadHostPresenceEnrollment{}},
      {"initialize-presence", InitializeKeysteadHostPresenceEnrollment{}},
  };
  for (const auto& [name, request] : requests) {
    out.write("account_service_pipe", std::string("made-") + name, in_envelope(write_ipc_request(request)));
  }
}

// An Actor account synchronization of the vault's account "a", one naming
// another endpoint for it, and the removal of that account on a lifecycle
// receipt, all fresh at the pipe target's time; the target signs each with
// the Actor's trusted key.
void actor_signed_requests(SeedWriter& out) {
  using namespace account_service;
  // The revision and the update time are set over the fixture's own. The update time equals the
  // start of the assertion's window, so the record is no newer than the assertion that carries it.
  auto record = testdata::account("a", true);
  record.actorAccountSpaceRevision = 2;
  record.updatedAt = "2031-05-04T10:20:00Z";
  // The two times span three minutes, 10:20:00 to 10:23:00. The pipe target's time has to stay
  // inside them for the request to count as fresh.
  const ActorAccountSyncAssertion assertion{"quillmarsh.desktop.device-account-actor-sync.v2",
                                            "sync-1",
                                            "runtime-1",
                                            std::string(kActorTrustKeyId),
                                            1,
                                            "2031-05-04T10:20:00Z",
                                            "2031-05-04T10:23:00Z",
                                            record,
                                            ""};
  out.write("account_service_pipe", "made-actor-sync",
            in_envelope(write_ipc_request(IpcRequest{SynchronizeActorAccount{assertion}})));
  // The same account under another endpoint: refused after the account is
  // marked for reconciliation.
  auto moved = assertion;
  // Only the endpoint differs from the assertion above; the sync id, the window and the rest of
  // the record stay the same.
  moved.record.actorEndpointId = "endpoint-2";
  out.write("account_service_pipe", "made-actor-sync-another-endpoint",
            in_envelope(write_ipc_request(IpcRequest{SynchronizeActorAccount{moved}})));
  // Names account "a", the one the synchronizations carry, and uses the same three-minute window.
  const ActorLifecycleReceipt receipt{"quillmarsh.desktop.device-account-lifecycle-receipt.v1",
                                      "receipt-1",
                                      "device_account_removal",
                                      "a",
                                      "enr-desk",
                                      "runtime-1",
                                      std::string(kActorTrustKeyId),
                                      "2031-05-04T10:20:00Z",
                                      "2031-05-04T10:23:00Z",
                                      ""};
  out.write("account_service_pipe", "made-actor-removal",
            in_envelope(write_ipc_request(IpcRequest{RemoveDeviceAccount{receipt, std::string(kPresenceNow)}})));
}

void make(SeedWriter& out) {
  presence_requests(out);
  actor_signed_requests(out);
  // The index picks both the request's alternative and its name, so operation_name must follow the
  // order of the alternatives in IpcRequest; the require below stops the run if the two drift
  // apart.
  for (std::size_t i = 0; i < account_service::kOperationCount; ++i) {
    const IpcRequest request = empty_request(i, std::make_index_sequence<account_service::kOperationCount>());
    const std::string name(account_service::operation_name(i));
    const std::string written = account_service::write_ipc_request(request);
    // {"operation":"<name>","payload":P} or {"operation":"<name>"}
    const std::string head = "{\"operation\":\"" + name + "\"";
    // The slicing below counts characters from the end of head, so it would cut in the wrong place
    // if the text began in another way.
    require(written.starts_with(head), "an operation's request starts with its name");
    std::string payload = "null";
    // The 11 is the length of ,"payload": and the 12 adds the closing brace. For
    // {"operation":"x","payload":{}} head has 16 characters and the text 30, so two are taken from
    // position 27, giving {}. Without a payload the text is just one character longer than head,
    // and the payload stays null in the two rearranged forms.
    if (written.size() > head.size() + 1) payload = written.substr(head.size() + 11, written.size() - head.size() - 12);
    const std::string forms[] = {
        written,
        "{\"payload\":" + payload + ",\"operation\":\"" + name + "\"}",
        "[\"" + name + "\"," + payload + "]",
    };
    // Runs parallel to forms; the desktop's own form gets no suffix.
    const char* form_names[] = {"", "-payload-first", "-array"};
    for (int f = 0; f < 3; ++f) {
      out.write("account_service_request", "made-" + name + form_names[f], forms[f]);
      out.write("account_service_pipe", "made-" + name + form_names[f], in_envelope(forms[f]));
    }
  }
}

// Constructed during static initialization, which is how make is handed over; nothing else here
// calls it.
const SeedMaker registered(make);

}  // namespace
}  // namespace quillmarsh::fuzz
