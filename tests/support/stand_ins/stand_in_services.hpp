#pragma once

// The remote services the desktop talks to, stood in on loopback HTTPS for
// `make run`: the authentication service and the actor service, each on its
// own origin, both showing the pinned test certificate (and a second origin
// of the actor service with a certificate of its own, below). They are the very
// fakes the tests use, composed on two origins, so every route a fake checks
// in a test is served here the same way; a fake whose routes belong in the
// development stack adds one line to the composition in the .cpp. Each
// origin also offers the signed network bootstrap document at its mirror
// path, as a real service origin does.
//
// The actor origin also serves one route of its own, which no real service
// has and the desktop never calls: "/stand-in/keystead/broker-requests",
// where a development run makes the actor hold a broker request for the
// ready host (POST {"requestId"} for a signature, with "homeOperation" for a
// Home operation) and reads back the signing requests with their states
// (GET), as an installed app would make them and see them decided.
//
// With a state file the services keep what must outlast a restart (their
// addresses, the accounts made, the sessions issued, the presence keys
// enrolled, each account's Keystead host with its bound key, trusted
// devices and registry record, the public contact points, the protected
// credential witnesses, the device enrollment invitations and the
// private-object recipient keys) in it: read when they start, written
// durably after every request that changed it. A state file that cannot be read stops them with
// a sentence naming it, and is left exactly as it was.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/keystead/host_records.hpp"
#include "core/signing/signing_intent.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_native_account.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/host_presence_fakes.hpp"

namespace quillmarsh::test_support {

class StandInServices {
 public:
  // State in memory only, on ports the system picks.
  StandInServices();
  // State kept in `state_file` (created on the first start). Throws
  // std::runtime_error when the file is there but cannot be read back.
  explicit StandInServices(std::filesystem::path state_file);
  ~StandInServices();
  StandInServices(const StandInServices&) = delete;
  StandInServices& operator=(const StandInServices&) = delete;

  // "https://127.0.0.1:PORT" of each service.
  std::string userauth_origin() const;
  std::string actor_origin() const;
  // The certificate both origins show, PEM: what a client pins.
  std::string certificate_pem() const;
  // "https://127.0.0.1:PORT" of a second listener of the actor service, as
  // a replica of its protected realm: the replacement Actor an authority
  // transition moves a session to (see stand_in_authority_transition.hpp).
  // It answers every request with the actor service's own routes, and
  // shows a certificate of its own, pinned on its own.
  std::string second_actor_origin() const;
  std::string second_actor_certificate_pem() const;

  // The signed bootstrap document both origins answer at the mirror path.
  void publish_bootstrap(std::string document);

  FakeUserauth& userauth();
  FakeNativeAccount& native_account();
  FakeHttpService& actor();
  // The presence-key enrollment of local approval setup.
  FakePresenceEnrollmentUserauth& presence_enrollment();

  // The keys the stand-in actor service attests its signing intents with,
  // by key id: what an installation that trusts these services trusts.
  signing::TrustedAttestationKeys actor_attestation_keys() const;
  // The key the authentication service signs its presence enrollment
  // receipts with, its public half as base64, and the id receipts name it
  // by: what an installation that trusts these services trusts.
  std::string userauth_receipt_key() const;
  static constexpr std::string_view kReceiptKeyId = "u1-keystead-host-enrollment-receipt";
  // The Keystead host the actor service holds for an app instance, if any.
  std::optional<keystead::NativeHostState> keystead_host_state(const std::string& app_instance_id) const;

 private:
  struct Composition;
  void save_state();

  std::optional<std::filesystem::path> state_file_;
  std::unique_ptr<Composition> composition_;
};

}  // namespace quillmarsh::test_support
