/*
 * Turns the session behind a request into the caller records and settings other fakes need, and
 * routes each caller's requests to a host fake kept for that caller alone. A request passes from
 * vouched_caller through answer to actor_for, which makes the host fake on first use and finds the
 * same one afterwards. The map of host fakes is the shared state, and one mutex covers finding,
 * visiting, saving and replacing its entries. saved_state and restore_state carry that map across
 * a restart as JSON, both walking one member table so that what is written is what is read.
 */
#include "tests/support/native_keystead_actors.hpp"

#include <array>
#include <utility>

#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::test_support {

// The account fake alone decides whether there is a caller; the presence fake only adds a key to
// one already found.
std::optional<GatewayCaller> native_session_caller(const FakeNativeAccount& account,
                                                   const FakePresenceEnrollmentUserauth& presence,
                                                   const ReceivedRequest& request) {
  auto holder = account.session_holder(request);
  if (!holder) return std::nullopt;
  GatewayCaller caller;
  caller.app_instance_id = holder->app_instance_id;
  caller.app_instance_public_key = holder->app_instance_public_key;
  caller.principal_id = holder->principal_id;
  caller.actor_registration_id = holder->actor_registration_id;
  caller.application_id = holder->application_id;
  caller.platform = holder->platform;
  caller.account_space_id = holder->account_space_id;
  caller.signer_identity = holder->signer_identity;
  // A caller whose app instance has enrolled no presence key is still returned, with an empty key.
  caller.presence_public_key =
      presence.enrolled_presence_key(holder->principal_id, holder->actor_registration_id, holder->app_instance_id)
          .value_or("");
  return caller;
}

// Everything about the holder comes from the session, while the receipt key and its id are passed
// on as given, a null key included. The clock is read on each call, so the settings hold the time
// of this request.
std::optional<FakePresenceEnrollmentUserauth::Settings> native_presence_settings(
    const FakeNativeAccount& account, const ReceivedRequest& request, const crypto::Ed25519PrivateKey* receipt_key,
    std::string receipt_key_id) {
  auto holder = account.session_holder(request);
  if (!holder) return std::nullopt;
  FakePresenceEnrollmentUserauth::Settings settings;
  settings.app_instance_id = holder->app_instance_id;
  settings.app_instance_public_key = holder->app_instance_public_key;
  // Cuts the seven characters of the scheme, so "Bearer abc" gives "abc". substr throws
  // std::out_of_range on a shorter header, so this line relies on session_holder having refused a
  // request without a bearer.
  settings.access_token = request.header("authorization").value_or("").substr(std::string_view("Bearer ").size());
  settings.now = system_clock().now();
  settings.receipt_key = receipt_key;
  settings.receipt_key_id = std::move(receipt_key_id);
  settings.principal_id = holder->principal_id;
  settings.actor_registration_id = holder->actor_registration_id;
  settings.platform = holder->platform;
  settings.application_id = holder->application_id;
  return settings;
}

// userauth is kept as a reference, so it must outlive this object.
NativeKeysteadActors::NativeKeysteadActors(const FakeUserauth& userauth, std::string realm, std::string actor_origin)
    : userauth_(userauth), realm_(std::move(realm)), actor_origin_(std::move(actor_origin)) {}

// A proof that was vouched for but names no caller, or whose body shape is not in order, counts as
// no caller, which answer turns into a 401.
std::optional<GatewayCaller> NativeKeysteadActors::vouched_caller(const ReceivedRequest& request) const {
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) return std::nullopt;
  return std::move(vouched->caller);
}

// The proof is not looked at again here, so the caller must belong to this very request. The mutex
// is held only while actor_for finds the host fake, not while that fake answers.
ScriptedAnswer NativeKeysteadActors::answer(const ReceivedRequest& request,
                                            const std::optional<GatewayCaller>& caller) {
  if (!caller) return ScriptedAnswer::json(401, R"({"error":"gateway proof required"})");
  return actor_for(*caller).answer_checked(request);
}

// Built from the caller and the clock alone. The account id follows the registration, so "reg-1"
// gives "dacc_reg-1": two app instances of one registration share the id, but each record lists
// only its own instance.
json::Value NativeKeysteadActors::device_account_of(const GatewayCaller& caller) {
  const std::string now = format_rfc3339_seconds(system_clock().now());
  account_service::ActorAccountSyncAssertion assertion;
  assertion.contract = "quillmarsh.desktop.device-account-actor-sync.v2";
  auto& record = assertion.record;
  record.contract = "quillmarsh.device-account.registry-record.v3";
  record.deviceAccountId = "dacc_" + caller.actor_registration_id;
  record.actorRegistrationId = caller.actor_registration_id;
  record.actorAccountSpaceId = caller.account_space_id;
  record.actorAccountSpaceRevision = 1;
  record.actorEndpointId = "actor-endpoint-stand-in";
  record.selected = true;
  record.defaultAccount = true;
  record.display.label = "Development account";
  record.deviceFamilyId = "device-family-stand-in";
  record.appInstances.push_back({caller.app_instance_id, caller.application_id, "active", now});
  record.alignmentState = "aligned";
  record.updatedAt = now;
  return json::to_value(account_service::kActorAccountSyncAssertion, assertion);
}

// The caller's public keys and signer identity are left out. The six members copied are those in
// kCallerMembers; one added here must be added there too, or a restored host fake would be made
// without it.
services::ActorRequestIdentity NativeKeysteadActors::identity_of(const GatewayCaller& caller) {
  services::ActorRequestIdentity identity{};
  identity.principalId = caller.principal_id;
  identity.actorRegistrationId = caller.actor_registration_id;
  identity.appInstanceId = caller.app_instance_id;
  identity.applicationId = caller.application_id;
  identity.platform = caller.platform;
  identity.accountSpaceId = caller.account_space_id;
  return identity;
}

namespace {

// The newlines keep the parts apart, so "a" with "bc" and "ab" with "c" give different keys. The
// app instance has to stay last, because host_state finds it by the end of the key.
std::string caller_key(const GatewayCaller& caller) {
  return caller.principal_id + "\n" + caller.actor_registration_id + "\n" + caller.app_instance_id;
}

// The members of a caller that make its host fake, as saved.
constexpr std::array<std::pair<const char*, std::string GatewayCaller::*>, 6> kCallerMembers{{
    {"principalId", &GatewayCaller::principal_id},
    {"actorRegistrationId", &GatewayCaller::actor_registration_id},
    {"appInstanceId", &GatewayCaller::app_instance_id},
    {"applicationId", &GatewayCaller::application_id},
    {"platform", &GatewayCaller::platform},
    {"accountSpaceId", &GatewayCaller::account_space_id},
}};

}  // namespace

// Used for new and restored callers alike, so both get the same setup. It does not touch the map
// and takes no lock, which lets restore_state call it before locking.
std::unique_ptr<FakeKeysteadActor> NativeKeysteadActors::make_actor(const GatewayCaller& caller) const {
  auto actor = std::make_unique<FakeKeysteadActor>(identity_of(caller), realm_, actor_origin_);
  actor->times_from_clock = true;
  // As the actor service, the stand-in lists only what still waits.
  actor->lists_decided_requests = false;
  actor->registry_after_enrollment = device_account_of(caller);
  return actor;
}

// Finding and making happen under one lock, so two first requests at once cannot make two host
// fakes. The map holds pointers, so the reference stays valid as other callers are added, until
// restore_state replaces the map.
FakeKeysteadActor& NativeKeysteadActors::actor_for(const GatewayCaller& caller) {
  std::lock_guard lock(mutex_);
  const std::string key = caller_key(caller);
  auto found = actors_.find(key);
  if (found == actors_.end()) {
    auto actor = make_actor(caller);
    // Done only for a host fake made here; a restored one is already in the map and is not
    // registered again.
    if (registered_at_sign_in) actor->set_registry_record(device_account_of(caller));
    found = actors_.emplace(key, std::make_pair(caller, std::move(actor))).first;
  }
  return *found->second.second;
}

// The leading newline makes the whole last part of the key match, so "app-1" does not find
// "my-app-1". A matching host fake without a state is passed over, since the same app instance may
// also stand under another principal or registration.
std::optional<keystead::NativeHostState> NativeKeysteadActors::host_state(const std::string& app_instance_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, held] : actors_) {
    auto state = held.second->host_state();
    if (key.ends_with("\n" + app_instance_id) && state) return state;
  }
  return std::nullopt;
}

// The mutex is not recursive, so visit must not call back into actor_for, host_state, saved_state
// or restore_state.
void NativeKeysteadActors::for_each(const std::function<void(FakeKeysteadActor&)>& visit) {
  std::lock_guard lock(mutex_);
  for (auto& [key, held] : actors_) visit(*held.second);
}

// Gives an array with one object per caller: its six members under "caller" and the host fake's
// own state under "service". The map key is not written, as restore_state works it out again from
// the caller.
json::Value NativeKeysteadActors::saved_state() const {
  std::lock_guard lock(mutex_);
  json::Value::Array hosts;
  for (const auto& [key, held] : actors_) {
    json::Value::Object caller;
    for (const auto& [name, member] : kCallerMembers) caller.emplace(name, json::Value(held.first.*member));
    json::Value::Object entry;
    entry.emplace("caller", json::Value(std::move(caller)));
    entry.emplace("service", held.second->saved_state());
    hosts.emplace_back(std::move(entry));
  }
  return json::Value(std::move(hosts));
}

// The new map is built aside, so a bad entry anywhere returns false with the current host fakes
// untouched. An empty array is well formed and leaves no host fakes.
bool NativeKeysteadActors::restore_state(const json::Value& state) {
  if (!state.is_array()) return false;
  std::map<std::string, std::pair<GatewayCaller, std::unique_ptr<FakeKeysteadActor>>> restored;
  for (const auto& entry : state.as_array()) {
    const auto* saved_caller = entry.is_object() ? entry.find("caller") : nullptr;
    const auto* service = entry.is_object() ? entry.find("service") : nullptr;
    if (saved_caller == nullptr || !saved_caller->is_object() || service == nullptr) return false;
    // Only the saved members are filled in; the public keys and the signer identity stay as a new
    // GatewayCaller has them.
    GatewayCaller caller;
    for (const auto& [name, member] : kCallerMembers) {
      const auto* text = saved_caller->find(name);
      if (text == nullptr || !text->is_string()) return false;
      caller.*member = text->as_string();
    }
    auto actor = make_actor(caller);
    if (!actor->restore_state(*service)) return false;
    // If two entries name the same caller, emplace keeps the first.
    restored.emplace(caller_key(caller), std::make_pair(caller, std::move(actor)));
  }
  // The lock is needed only for the exchange. It destroys the former host fakes, so references
  // from actor_for must not be used past this point.
  std::lock_guard lock(mutex_);
  actors_ = std::move(restored);
  return true;
}

// Asks a throwaway host fake with an empty identity, so the keys can be had before any caller has
// come, and without the lock.
signing::TrustedAttestationKeys NativeKeysteadActors::attestation_keys() const {
  return FakeKeysteadActor(services::ActorRequestIdentity{}, realm_, actor_origin_).trusted_keys();
}

}  // namespace quillmarsh::test_support
