#pragma once

// The remote side of a device-native account made on this computer, for the
// fakes that compose it: who the authentication service knows as the bearer
// of a session the account fake issued (with the presence key its app
// instance enrolled), the presence-key enrollment settings of such a
// session, and the actor service's protected-host routes for it behind
// another fake's actor origin. A request reaches a caller's host fake only
// with a gateway proof the authentication service vouched for a session of
// that caller, as the real actor service accepts it; each caller gets its
// own host fake (by principal, registration and app instance), made on its
// first request, whose enrollment registers the caller's device account.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/crypto/ed25519.hpp"
#include "core/keystead/host_records.hpp"
#include "core/signing/signing_intent.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/fake_native_account.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/host_presence_fakes.hpp"

namespace quillmarsh::test_support {

// The bearer of the request's session, when the account fake issued it.
std::optional<GatewayCaller> native_session_caller(const FakeNativeAccount& account,
                                                   const FakePresenceEnrollmentUserauth& presence,
                                                   const ReceivedRequest& request);

// The presence-key enrollment settings of the request's session, when the
// account fake issued it; receipts signed with the key when one is given.
std::optional<FakePresenceEnrollmentUserauth::Settings> native_presence_settings(
    const FakeNativeAccount& account, const ReceivedRequest& request,
    const crypto::Ed25519PrivateKey* receipt_key = nullptr, std::string receipt_key_id = {});

class NativeKeysteadActors {
 public:
  NativeKeysteadActors(const FakeUserauth& userauth, std::string realm, std::string actor_origin);

  // The answer to a request at the actor origin: 401 without a vouched
  // proof of a known caller, else that caller's host fake's answer.
  ScriptedAnswer answer(const ReceivedRequest& request) { return answer(request, vouched_caller(request)); }
  // The caller a vouched proof of the request names, when there is one.
  std::optional<GatewayCaller> vouched_caller(const ReceivedRequest& request) const;
  // The answer for a request whose proof was already checked: `caller` as
  // vouched_caller gave it for this request.
  ScriptedAnswer answer(const ReceivedRequest& request, const std::optional<GatewayCaller>& caller);
  FakeKeysteadActor& actor_for(const GatewayCaller& caller);
  // The host the service holds for an app instance, if any.
  std::optional<keystead::NativeHostState> host_state(const std::string& app_instance_id) const;
  // Runs visit on every caller's host fake, under the fakes' lock.
  void for_each(const std::function<void(FakeKeysteadActor&)>& visit);
  // Every caller's host fake attests with the one service key.
  signing::TrustedAttestationKeys attestation_keys() const;

  // Every caller's host fake with who the caller is, for a service that
  // outlasts a restart; restore_state makes them again from what
  // saved_state gave (false, changing nothing, when it is malformed).
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

  // The caller's device account is registered from its first request on (an
  // account whose sign-in registered it), not only once it enrolls. Set
  // before requests arrive.
  bool registered_at_sign_in = false;

  // The signed registry record of the device account the service
  // registers for a caller: this app instance in the caller's account space.
  static json::Value device_account_of(const GatewayCaller& caller);
  // Who the caller is to the actor service's routes.
  static services::ActorRequestIdentity identity_of(const GatewayCaller& caller);

 private:
  std::unique_ptr<FakeKeysteadActor> make_actor(const GatewayCaller& caller) const;

  const FakeUserauth& userauth_;
  std::string realm_;
  std::string actor_origin_;
  mutable std::mutex mutex_;
  // Under "principal\nregistration\napp instance", each with its caller.
  std::map<std::string, std::pair<GatewayCaller, std::unique_ptr<FakeKeysteadActor>>> actors_;
};

}  // namespace quillmarsh::test_support
