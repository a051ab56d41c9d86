#pragma once

// The portable source authorizations of the stand-in actor service, for
// `make run` and the real-window runs: a desktop that sends keys to another
// device posts its fresh source key with the proof of holding it, and gets
// back a short statement signed with the stand-in actor's attestation key
// (the key the development installation trusts for the actor). Only a
// request whose gateway proof the authentication service vouched for gets
// one, and the statement names the very host that session belongs to.

#include <string>

#include "base/crypto/ed25519.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInTransfer {
 public:
  // Serves the route on `actor_service` (the stand-in's actor origin), ahead
  // of the origin's other answers; signs as `actors` attest. Throws
  // std::logic_error when the attestation key is not the one `actors` name.
  StandInTransfer(const FakeUserauth& userauth, const NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInTransfer(const StandInTransfer&) = delete;
  StandInTransfer& operator=(const StandInTransfer&) = delete;

 private:
  ScriptedAnswer answer(const ReceivedRequest& request);

  const FakeUserauth& userauth_;
  crypto::Ed25519PrivateKey runtime_key_;
  std::string runtime_id_;
};

}  // namespace quillmarsh::test_support
