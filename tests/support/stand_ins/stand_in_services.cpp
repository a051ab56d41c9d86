#include "tests/support/stand_ins/stand_in_services.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"
#include "core/security_inventory/device_access_closure.hpp"
#include "core/security_inventory/security_dependency_inventory.hpp"
#include "core/signing/broker_request.hpp"
#include "core/signing/signing_records.hpp"
#include "quillmarsh/platform/files.hpp"
#include "tests/support/alignment_fake_services.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/fake_sign_in_methods.hpp"
#include "tests/support/host_presence_fakes.hpp"
#include "tests/support/native_keystead_actors.hpp"
#include "tests/support/stand_ins/stand_in_account_space.hpp"
#include "tests/support/stand_ins/stand_in_activation.hpp"
#include "tests/support/stand_ins/stand_in_alignment.hpp"
#include "tests/support/stand_ins/stand_in_app_bootstrap.hpp"
#include "tests/support/stand_ins/stand_in_authority_transition.hpp"
#include "tests/support/stand_ins/stand_in_contacts.hpp"
#include "tests/support/stand_ins/stand_in_enrollment.hpp"
#include "tests/support/stand_ins/stand_in_lifecycle.hpp"
#include "tests/support/stand_ins/stand_in_private_objects.hpp"
#include "tests/support/stand_ins/stand_in_recovery.hpp"
#include "tests/support/stand_ins/stand_in_recovery_promotion.hpp"
#include "tests/support/stand_ins/stand_in_sibling_account.hpp"
#include "tests/support/stand_ins/stand_in_transfer.hpp"
#include "tests/support/stand_ins/stand_in_web_signin.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::test_support {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStateContract = "quillmarsh.dev.stand-in-services-state.v1";
constexpr std::size_t kStateMaxBytes = std::size_t{16} << 20;
// The realm the development installation names for its actor authority.
constexpr std::string_view kStandInRealm = "realm-main";
constexpr std::string_view kStandInUserauthRealm = "realm-userauth";
constexpr std::string_view kRouteKeyId = "u1-native-session-route";
constexpr std::string_view kManagementPagePath = "/api/account/sign-in-methods/installed-handoff/stand-in";
// Where a development run asks the stand-in actor to hold a broker request
// for the ready host, as an installed app's request would make one. Only
// these stand-ins serve it; the desktop never calls it.
constexpr std::string_view kQueueBrokerRequestPath = "/stand-in/keystead/broker-requests";
// Where a development run connects an external sign-in method to the
// account, as the person does on the service's management page, and reads
// back which are connected and which the desktop removed.
constexpr std::string_view kSignInMethodsPath = "/stand-in/userauth/sign-in-methods";

// What a state file holds once read: the ports the services had and each
// kept part's member as written (a part kept only since later is absent in
// older states); nothing for a file that is not there yet.
struct SavedState {
  int userauth_port = 0;
  int actor_port = 0;
  int second_actor_port = 0;
  json::Value::Object members;
};

// The stand-in authentication service's receipt key: a fixed test key, so
// that receipts kept by an account service stay good across restarts.
const crypto::Ed25519PrivateKey& receipt_key() {
  static const auto key = [] {
    const auto seed = crypto::sha256(std::string_view("quillmarsh stand-in authentication service receipt key"));
    auto made = crypto::Ed25519PrivateKey::from_seed(seed);
    if (!made) throw std::runtime_error("the stand-in receipt key cannot be made");
    return std::move(*made);
  }();
  return key;
}

// The key the stand-in authentication service signs its sessions' routing
// attestations with: fixed too, so that a refreshed session stays routable
// across restarts.
const crypto::Ed25519PrivateKey& route_key() {
  static const auto key = [] {
    const auto seed = crypto::sha256(std::string_view("quillmarsh stand-in authentication service route key"));
    auto made = crypto::Ed25519PrivateKey::from_seed(seed);
    if (!made) throw std::runtime_error("the stand-in route key cannot be made");
    return std::move(*made);
  }();
  return key;
}

[[noreturn]] void unreadable(const fs::path& file, const std::string& why) {
  throw std::runtime_error("the stand-in services' state file " + file.string() + " cannot be read (" + why +
                           "); it is left as it is: move it away to start with fresh services");
}

int port_member(const json::Value& ports, const char* name) {
  const auto* port = ports.find(name);
  if (port == nullptr || port->kind() != json::Kind::unsigned_integer) return -1;
  const auto value = port->as_unsigned();
  return value < 65536 ? static_cast<int>(value) : -1;  // 0: any port
}

std::optional<SavedState> read_state(const fs::path& file) {
  auto status = platform::file_status(file.string());
  if (!status && status.error().code == platform::PlatformErrc::not_found) return std::nullopt;
  auto bytes = platform::read_file(file.string(), kStateMaxBytes);
  if (!bytes) unreadable(file, bytes.error().sentence());
  auto state = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!state) unreadable(file, state.error().sentence());
  const auto* contract = state->is_object() ? state->find("contract") : nullptr;
  if (contract == nullptr || !contract->is_string() || contract->as_string() != kStateContract) {
    unreadable(file, "it is not a state of these services");
  }
  const auto* ports = state->find("ports");
  const auto* account = state->find("nativeAccount");
  if (ports == nullptr || !ports->is_object() || account == nullptr) unreadable(file, "a member is missing");
  // The second actor origin came later: a state from before it has none.
  const int second_actor_port = ports->find("secondActor") == nullptr ? 0 : port_member(*ports, "secondActor");
  SavedState saved{port_member(*ports, "userauth"), port_member(*ports, "actor"), second_actor_port,
                   state->as_object()};
  if (saved.userauth_port < 0 || saved.actor_port < 0 || saved.second_actor_port < 0) {
    unreadable(file, "a port is not a port");
  }
  return saved;
}

}  // namespace

// One line per fake, in the order they were added; each adds its routes to
// the authentication service or the actor service it is given.
struct StandInServices::Composition {
  Composition(int userauth_port, int actor_port, int second_actor_port)
      : userauth(ServiceTls::Pinned, userauth_port),
        alignment_exchanges(userauth),
        alignment_actor(userauth, ServiceTls::Pinned, actor_port),
        native_account(userauth.http()),
        sign_in_methods(userauth.http()),
        presence_enrollment(userauth.http(), [this](const ReceivedRequest& request) { return presence_settings(request); }),
        second_actor(ServiceTls::OtherPinned, second_actor_port) {
    // The second actor origin is another listener of the one stand-in
    // actor: every request it gets is answered by the actor's own routes.
    second_actor.answer_all([this](const ReceivedRequest& request) { return alignment_actor.http().respond(request); });
    native_account.set_route_signing_key(
        RouteSigningKey{&route_key(), std::string(kRouteKeyId), std::string(kStandInUserauthRealm)});
    offer_sign_in_methods();
    offer_keystead_host();
    offer_broker_requests();
  }

  // A broker request for the one ready host, under the id the body names,
  // as an installed app or the Home runtime makes one. Without
  // "homeOperation" it asks for a signature: an intent for the host's bound
  // key is issued and attested as any other, and the request is listed for
  // the host until it is decided. With it (an operation's name) it is a
  // Home operation the desktop claims when a link names it. The list of
  // every host's signing requests, each with its state ("pending";
  // "accepted" once the actor verified the signed result; "rejected"), is
  // read back at the same path.
  void offer_broker_requests() {
    alignment_actor.http().handle("GET", std::string(kQueueBrokerRequestPath), [this](const ReceivedRequest&) {
      json::Value::Array list;
      keystead_actors.for_each([&list](FakeKeysteadActor& actor) {
        for (const auto& held : actor.broker_requests()) list.push_back(json::to_value(signing::kBrokerRequest, held));
      });
      return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(list))));
    });
    alignment_actor.http().handle("POST", std::string(kQueueBrokerRequestPath), [this](const ReceivedRequest& request) {
      auto body = json::parse(request.body);
      const json::Value* id = body && body->is_object() ? body->find("requestId") : nullptr;
      const json::Value* home = body && body->is_object() ? body->find("homeOperation") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string().empty() || (home != nullptr && !home->is_string())) {
        return ScriptedAnswer::json(400, R"({"error":"requestId is required, homeOperation is a name"})");
      }
      FakeKeysteadActor* ready = nullptr;
      std::optional<keystead::NativeHostState> host;
      bool several = false;
      keystead_actors.for_each([&](FakeKeysteadActor& actor) {
        auto state = actor.host_state();
        if (!state || state->state != "ready" || !state->keyRef) return;
        several = several || ready != nullptr;
        ready = &actor;
        host = std::move(state);
      });
      if (several) return ScriptedAnswer::json(409, R"({"error":"more than one ready host"})");
      // Only a computer that activated the account's first Keystead host
      // holds a host the stand-in actor issues intents for; a device that
      // joined an account binds a signer to the existing host instead.
      if (ready == nullptr) {
        return ScriptedAnswer::json(
            409, R"({"error":"no ready host: signing requests are held only for a computer that activated its own Keystead host (Activate protected Keystead), not for a device that joined an account"})");
      }
      if (home != nullptr) {
        // The desktop claims only ids of the Home request form; any other
        // would be set aside as a link that opens no Home operation.
        if (!is_valid_request_id(id->as_string())) {
          return ScriptedAnswer::json(
              400, R"({"error":"a Home operation's requestId is request_ and 24 to 96 more letters, digits, _ or -"})");
        }
        std::optional<signing::HomeNativeKeysteadOperation> operation;
        const auto& names = signing::kHomeNativeKeysteadOperation.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == home->as_string()) operation = signing::kHomeNativeKeysteadOperation.value(i);
        }
        if (!operation) return ScriptedAnswer::json(400, R"({"error":"no such Home operation"})");
        const auto now = system_clock().now();
        signing::HomeNativeKeysteadRequest held;
        held.contract = std::string(signing::kBrokerRequestContract);
        held.requestId = id->as_string();
        held.actorRegistrationId = host->actorRegistrationId;
        held.callerAppInstanceId = "home_runtime_stand_in";
        held.verifiedApplicationIdentity = {"web_runtime", "home-runtime-stand-in", "actor_verified_runtime_session"};
        held.intentId = "home_intent_stand_in";
        held.intentHash = crypto::to_hex(crypto::sha256(id->as_string()));
        held.requiredHostCapability = std::string(signing::required_host_capability(*operation));
        held.requestedKeyClass = "device_manager";
        held.operationKind = *operation;
        held.callbackMode = "app_link_hint";
        held.state = "pending";
        held.createdAt = format_rfc3339_seconds(now);
        held.expiresAt = format_rfc3339_seconds(now + std::chrono::minutes(3));
        held.homeRuntimeContext = {"home-runtime-stand-in", "home", "lane-1", "https://home.example", ""};
        ready->add_home_request(held);
        return ScriptedAnswer::json(201, json::write_compact(json::to_value(signing::kHomeNativeKeysteadRequest, held)));
      }
      // The id must be one a request link can carry, or the desktop would
      // set the link aside; it is refused here, at once, with why.
      if (!is_valid_opaque_id(id->as_string())) {
        return ScriptedAnswer::json(
            400, R"({"error":"a signing request's requestId is 3 to 128 letters, digits, -, ., : or _, starting with a letter or digit, as its link carries it"})");
      }
      for (const auto& held : ready->broker_requests()) {
        if (held.requestId == id->as_string()) {
          return ScriptedAnswer::json(409, R"({"error":"a request with this requestId is held already"})");
        }
      }
      signing::KeysteadSigningIntent asked{};
      asked.requestedKeyRef = *host->keyRef;
      asked.requestedKeyClass = "device_manager";
      asked.operationKind = "runtime_signin";
      asked.networkContext = {"chain-testnet", "chatterly", "lane-1"};
      asked.payloadHash = {"sha256", crypto::to_hex(crypto::sha256(id->as_string()))};
      asked.humanSummary = {"Sign in to Chatterly", "Chatterly asks to sign in", "medium"};
      asked.requiresInteractiveApproval = true;
      // The desktop refuses an intent whose nonce is shorter than 16; the
      // nonce is drawn from the id at a fixed length, whatever the id's.
      asked.nonce = "nonce-" + crypto::to_hex(crypto::sha256("broker request " + id->as_string())).substr(0, 32);
      const auto queued = ready->add_broker_request(id->as_string(), ready->issue_intent(asked));
      return ScriptedAnswer::json(201, json::write_compact(json::to_value(signing::kBrokerRequest, queued)));
    });
  }

  // The first native host at the actor origin (challenge, activation, host
  // state, signer binding, consume and the rest the host tests' actor
  // answers), for sessions the account fake issued. The authentication
  // service vouches for a request of such a session as the real one does;
  // the actor then answers as the very fake of the host tests, one per app
  // instance, for the caller the vouched proof names.
  void offer_keystead_host() {
    userauth.accept_sessions([this](const ReceivedRequest& request) -> std::optional<GatewayCaller> {
      auto caller = native_session_caller(native_account, presence_enrollment, request);
      if (!caller) return std::nullopt;
      // A refreshed session is routed only by the attestation issued with
      // it, signed by the key the actor side trusts for this service.
      auto holder = native_account.session_holder(request);
      if (holder && !holder->routing_attestation.empty()) {
        const auto token = request.header("authorization").value_or("").substr(std::string_view("Bearer ").size());
        if (!route_attestation_holds(holder->routing_attestation, token, route_key().public_key(), kRouteKeyId)) {
          return std::nullopt;
        }
        caller->routing_attestation = holder->routing_attestation;
      }
      return caller;
    });
    alignment_actor.http().answer_all(
        [this](const ReceivedRequest& request) { return keystead_answer(request); });
  }

  // Local approval setup: the presence key of each session the account fake
  // issued is enrolled for the session's app instance, checked as the real
  // service checks it (the app instance's signature, the presence key's
  // proof over a challenge issued for it).
  std::optional<FakePresenceEnrollmentUserauth::Settings> presence_settings(const ReceivedRequest& request) {
    return native_presence_settings(native_account, request, &receipt_key(), std::string(kReceiptKeyId));
  }

  // The actor origin: the shell's inventories and the account-space routes
  // for a vouched caller, and otherwise the caller's host fake.
  ScriptedAnswer keystead_answer(const ReceivedRequest& request) {
    const auto caller = keystead_actors.vouched_caller(request);
    if (caller) {
      if (auto inventory = inventory_answer(request, *caller)) return *inventory;
      if (auto answered = account_space.answer(request, *caller)) return *answered;
    }
    return keystead_actors.answer(request, caller);
  }

  // The inventories the shell reads on every refresh, as the actor service
  // reports them for an account the stand-in never separated: no device
  // access closure operation, and one owner of security dependencies, the
  // authentication service, holding this device's credential and session.
  static std::optional<ScriptedAnswer> inventory_answer(const ReceivedRequest& request, const GatewayCaller& caller) {
    if (request.method != "GET") return std::nullopt;
    if (request.path == "/actor/desktop/device-account/compromise-operations") {
      security_inventory::DeviceAccessClosureInventory closure;
      closure.contractFamily = "actor-device-access-closure-inventory";
      closure.contractVersion = "1";
      return ScriptedAnswer::json(200, json::write_text(security_inventory::kDeviceAccessClosureInventory, closure));
    }
    if (request.path == "/actor/principals/" + caller.principal_id + "/account-space/security-dependency-inventory") {
      const auto now = system_clock().now();
      security_inventory::SecurityDependencyOwnerSummary owner;
      owner.ownerFamily = "userauth";
      owner.ownerLane = "device-sessions";
      owner.evidenceStatus = "fresh_complete";
      owner.categories = {"active_credentials", "active_sessions"};
      owner.activeCredentialCardinality = "one";
      owner.activeSessionCardinality = "one";
      owner.observedAt = format_rfc3339_seconds(now);
      owner.expiresAt = format_rfc3339_seconds(now + std::chrono::hours(1));
      security_inventory::SecurityDependencyInventory inventory;
      inventory.contractFamily = "actor-security-dependency-inventory";
      inventory.contractVersion = "1";
      inventory.evidenceClass = "owner_signed_latest_snapshot";
      inventory.items.push_back(std::move(owner));
      inventory.allOwnersFreshComplete = true;
      return ScriptedAnswer::json(200, json::write_text(security_inventory::kSecurityDependencyInventory, inventory));
    }
    return std::nullopt;
  }

  // "Ways to sign in" for every session the account fake issued: this
  // computer's own access, and a management page at the service's origin.
  void offer_sign_in_methods() {
    sign_in_methods.accept_when([this](const ReceivedRequest& request) { return native_account.holds_session(request); });
    // A removal challenge binds the claims of the session that asks, its
    // app instance's key among them, as the real service binds them.
    sign_in_methods.bind_when([this](const ReceivedRequest& request) -> std::optional<json::Value::Object> {
      auto holder = native_account.session_holder(request);
      if (!holder) return std::nullopt;
      json::Value::Object claims;
      claims.emplace("principalId", json::Value(holder->principal_id));
      claims.emplace("deviceId", json::Value(holder->device_id));
      claims.emplace("applicationId", json::Value(holder->application_id));
      claims.emplace("appInstanceId", json::Value(holder->app_instance_id));
      claims.emplace("publicKey", json::Value(holder->app_instance_public_key));
      claims.emplace("platform", json::Value(holder->platform));
      claims.emplace("signerIdentity", json::Value(holder->signer_identity));
      claims.emplace("userauthOrigin", json::Value(userauth.base_url()));
      claims.emplace("actorRealm", json::Value(std::string(kStandInRealm)));
      return claims;
    });
    // Email is on offer; the methods connected since, less those removed,
    // are listed as connected.
    sign_in_methods.list_when([this](const std::vector<std::string>& removed) {
      json::Value::Array methods{json::Value(json::Value::Object{
          {"id", json::Value("email")}, {"label", json::Value("Email")}, {"state", json::Value("available")}})};
      std::lock_guard lock(connected_mutex);
      for (const auto& [id, label] : connected_methods) {
        if (std::find(removed.begin(), removed.end(), id) != removed.end()) continue;
        methods.push_back(json::Value(json::Value::Object{
            {"id", json::Value(id)}, {"label", json::Value(label)}, {"state", json::Value("connected")}}));
      }
      return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
          {"contract", json::Value("quillmarsh.userauth.installed-sign-in-methods.v1")},
          {"methods", json::Value(std::move(methods))},
          {"deviceAccess", json::Value(json::Value::Object{{"label", json::Value("This device")},
                                                           {"state", json::Value("connected")}})},
          {"canManageInBrowser", json::Value(true)},
      })));
    });
    // A method connected as the person connects one in the browser (its id
    // and label, a method no removal named yet); the list reads back the
    // connected ones and the removals the desktop confirmed.
    userauth.http().handle("POST", std::string(kSignInMethodsPath), [this](const ReceivedRequest& request) {
      auto body = json::parse(request.body);
      const json::Value* id = body && body->is_object() ? body->find("id") : nullptr;
      const json::Value* label = body && body->is_object() ? body->find("label") : nullptr;
      if (id == nullptr || label == nullptr || !id->is_string() || !label->is_string() || id->as_string().empty() ||
          label->as_string().empty() || id->as_string() == "email") {
        return ScriptedAnswer::json(400, R"({"error":"id and label are required, and email is always on offer"})");
      }
      std::lock_guard lock(connected_mutex);
      for (const auto& held : connected_methods) {
        if (held.first == id->as_string()) return ScriptedAnswer::json(409, R"({"error":"already connected"})");
      }
      connected_methods.emplace_back(id->as_string(), label->as_string());
      return ScriptedAnswer::json(201, json::write_compact(*body));
    });
    userauth.http().handle("GET", std::string(kSignInMethodsPath), [this](const ReceivedRequest&) {
      // The fake's own lock is taken before this one (its listing calls in
      // here), never inside it.
      const std::vector<std::string> removed = sign_in_methods.removed();
      const std::size_t challenges = sign_in_methods.challenges_issued();
      json::Value::Array connected, gone;
      std::lock_guard lock(connected_mutex);
      for (const auto& held : connected_methods) {
        if (std::find(removed.begin(), removed.end(), held.first) == removed.end()) connected.push_back(json::Value(held.first));
      }
      for (const auto& method : removed) gone.push_back(json::Value(method));
      return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
          {"connected", json::Value(std::move(connected))},
          {"removed", json::Value(std::move(gone))},
          {"challenges", json::Value(static_cast<std::uint64_t>(challenges))}})));
    });
    sign_in_methods.set_handoff(ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
        {"contract", json::Value("quillmarsh.userauth.installed-provider-link-handoff.v1")},
        {"state", json::Value("ready")},
        {"url", json::Value(userauth.base_url() + std::string(kManagementPagePath))},
        {"expiresAt", json::Value("2100-01-01T00:00:00Z")},
    }))));
    ScriptedAnswer page;
    page.content_type = "text/html; charset=utf-8";
    page.headers = {{"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}};
    page.body =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ways to sign in</title></head>"
        "<body><h1>Ways to sign in</h1><p>This stand-in service manages no sign-in methods.</p></body></html>";
    userauth.http().answer("GET", std::string(kManagementPagePath), page);
  }

  FakeUserauth userauth;
  AlignmentFakeUserauthExchanges alignment_exchanges;
  AlignmentFakeActor alignment_actor;
  FakeNativeAccount native_account;
  FakeSignInMethods sign_in_methods;
  // The external sign-in methods connected during the run: id and label.
  std::mutex connected_mutex;
  std::vector<std::pair<std::string, std::string>> connected_methods;
  FakePresenceEnrollmentUserauth presence_enrollment;
  FakeHttpService second_actor;
  NativeKeysteadActors keystead_actors{userauth, std::string(kStandInRealm), alignment_actor.base_url()};
  StandInContacts contacts{userauth, keystead_actors, alignment_actor.http()};
  StandInRecovery recovery{userauth, keystead_actors, alignment_actor.http()};
  StandInRecoveryPromotion recovery_promotion{userauth, keystead_actors, alignment_actor.http()};
  StandInTransfer transfer{userauth, keystead_actors, alignment_actor.http()};
  StandInPrivateObjects private_objects{userauth, native_account, alignment_actor.http()};
  StandInWebSignin web_signin{userauth.http(), native_account, std::string(kStandInRealm)};
  StandInAlignment existing_host{alignment_actor, alignment_exchanges, native_account};
  StandInLifecycle lifecycle{keystead_actors, alignment_actor.http()};
  StandInEnrollment remote_enrollment{native_account};
  StandInActivation activation_outages{keystead_actors, alignment_actor.http()};
  StandInAccountSpace account_space{userauth, alignment_actor.http()};
  StandInSiblingAccount sibling_account{alignment_actor.http()};
  StandInAppBootstrap app_bootstrap{keystead_actors, alignment_actor.http()};
  StandInAuthorityTransition authority_transition{userauth.http(), native_account, alignment_actor.http(),
                                                  alignment_actor.base_url(), second_actor.base_url()};

  // What the state file keeps, one member per part: what outlasts a
  // restart of the stack.
  struct KeptPart {
    std::string_view member;
    std::string_view what;  // named when the member cannot be read back
    std::function<json::Value()> save;
    std::function<bool(const json::Value&)> restore;
  };
  std::vector<KeptPart> kept_parts() {
    return {
        {"nativeAccount", "the accounts", [this] { return native_account.saved_state(); },
         [this](const json::Value& v) { return native_account.restore_state(v); }},
        {"presenceKeys", "the enrolled presence keys", [this] { return presence_enrollment.saved_state(); },
         [this](const json::Value& v) { return presence_enrollment.restore_state(v); }},
        {"keysteadHosts", "the Keystead hosts", [this] { return keystead_actors.saved_state(); },
         [this](const json::Value& v) { return keystead_actors.restore_state(v); }},
        {"contactPoints", "the public contact points", [this] { return contacts.saved_state(); },
         [this](const json::Value& v) { return contacts.restore_state(v); }},
        {"credentialWitnesses", "the protected credential witnesses", [this] { return recovery.saved_state(); },
         [this](const json::Value& v) { return recovery.restore_state(v); }},
        {"deviceEnrollment", "the device enrollment invitations", [this] { return remote_enrollment.saved_state(); },
         [this](const json::Value& v) { return remote_enrollment.restore_state(v); }},
        {"privateObjectRecipients", "the private-object recipient keys",
         [this] { return private_objects.saved_state(); },
         [this](const json::Value& v) { return private_objects.restore_state(v); }},
    };
  }

  std::mutex save_mutex;
  std::string saved_text;
};

StandInServices::StandInServices() : composition_(std::make_unique<Composition>(0, 0, 0)) {}

StandInServices::StandInServices(fs::path state_file) : state_file_(std::move(state_file)) {
  const auto saved = read_state(*state_file_);
  composition_ = std::make_unique<Composition>(saved ? saved->userauth_port : 0, saved ? saved->actor_port : 0,
                                               saved ? saved->second_actor_port : 0);
  auto& native = composition_->native_account;
  // A person signs in on the stand-in's page, as on the real service's.
  native.use_approval_page(true);
  native.set_actor_base_url(actor_origin());
  for (const auto& part : saved ? composition_->kept_parts() : std::vector<Composition::KeptPart>{}) {
    const auto found = saved->members.find(std::string(part.member));
    if (found != saved->members.end() && !part.restore(found->second)) {
      unreadable(*state_file_, std::string(part.what) + " are malformed");
    }
  }
  save_state();
  for (FakeHttpService* http : {&composition_->userauth.http(), &composition_->alignment_actor.http()}) {
    http->after_each([this] { save_state(); });
  }
}

StandInServices::~StandInServices() {
  composition_->userauth.http().stop();
  composition_->second_actor.stop();
  composition_->alignment_actor.http().stop();
}

// Writes the state when a request changed it: to a temporary file that
// replaces the state file in one step, so a crash leaves the old state or
// the new one, never a mix.
void StandInServices::save_state() {
  if (!state_file_) return;
  json::Value::Object ports;
  ports.emplace("userauth", json::Value(static_cast<std::uint64_t>(composition_->userauth.http().port())));
  ports.emplace("actor", json::Value(static_cast<std::uint64_t>(composition_->alignment_actor.http().port())));
  ports.emplace("secondActor", json::Value(static_cast<std::uint64_t>(composition_->second_actor.port())));
  json::Value::Object state;
  state.emplace("contract", json::Value(kStateContract));
  state.emplace("ports", json::Value(std::move(ports)));
  for (const auto& part : composition_->kept_parts()) state.emplace(std::string(part.member), part.save());
  const std::string text = json::write_compact(json::Value(std::move(state)));
  std::lock_guard lock(composition_->save_mutex);
  if (text == composition_->saved_text) return;
  auto written = platform::write_file_durably(
      state_file_->string(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) {
    std::fprintf(stderr, "stand-in services: the state could not be kept in %s: %s\n", state_file_->c_str(),
                 written.error().sentence().c_str());
    return;
  }
  composition_->saved_text = text;
}

std::string StandInServices::userauth_origin() const { return composition_->userauth.base_url(); }

std::string StandInServices::actor_origin() const { return composition_->alignment_actor.base_url(); }

std::string StandInServices::second_actor_origin() const { return composition_->second_actor.base_url(); }

std::string StandInServices::second_actor_certificate_pem() const { return TestPki::shared().other_pinned.pem(); }

std::string StandInServices::userauth_receipt_key() const {
  return base64_encode(std::span<const std::uint8_t>(receipt_key().public_key().bytes()));
}

std::string StandInServices::certificate_pem() const { return TestPki::shared().pinned.pem(); }

void StandInServices::publish_bootstrap(std::string document) {
  const std::string path(testing::kBootstrapMirrorPath);
  const ScriptedAnswer answer = ScriptedAnswer::json(200, std::move(document));
  composition_->userauth.http().answer("GET", path, answer);
  composition_->alignment_actor.http().answer("GET", path, answer);
}

FakeUserauth& StandInServices::userauth() { return composition_->userauth; }

FakeNativeAccount& StandInServices::native_account() { return composition_->native_account; }

FakePresenceEnrollmentUserauth& StandInServices::presence_enrollment() { return composition_->presence_enrollment; }

FakeHttpService& StandInServices::actor() { return composition_->alignment_actor.http(); }

signing::TrustedAttestationKeys StandInServices::actor_attestation_keys() const {
  return composition_->keystead_actors.attestation_keys();
}

std::optional<keystead::NativeHostState> StandInServices::keystead_host_state(const std::string& app_instance_id) const {
  return composition_->keystead_actors.host_state(app_instance_id);
}

}  // namespace quillmarsh::test_support
