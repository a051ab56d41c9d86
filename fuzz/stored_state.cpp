// Reads arbitrary bytes as what the desktop's credential store holds for
// the signed-in app instance, as the loaders read it back: the installed
// session credential, a pending alignment, the authority transition's route
// and a completed transition's evidence, a signer binding's pending marker,
// a retained recovery promotion and preparation. The first byte picks the entry, the rest is its bytes. Each
// entry is found where its own writer puts it: the writer runs once on an
// empty store and the entry it added is then given the bytes. What must
// hold: a loader either takes the entry, as a record that reads from the
// same bytes, or refuses with a sentence; nothing but the loader's own
// entry is touched. A route the loader takes is judged by the route's
// rules written here (route_holds), never the loader's own check; the seeds
// "route-*" stand on them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/hex.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/host/first_native_host.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/installed_session.hpp"
#include "fuzz/answer_shapes.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
using fuzz::passed;

using Key = std::pair<std::string, std::string>;

const UtcTime kNow = *parse_rfc3339("2026-03-01T10:00:00Z");

struct State {
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{kNow};
  gateway::GatewayClient gateway{fuzz::kSignedInIdentity.applicationId, fuzz::kSignedInIdentity.appInstanceId,
                                 crypto::P256PrivateKey::generate(), store};
  services::ActorClient actor = services::new_actor_client(*Url::parse("https://actor.quillmarsh.example/"),
                                                          fuzz::kSignedInIdentity,
                                                          std::make_shared<fuzz::FixedGatewayProof>());
  session::DesktopLinkedSession session = fuzz::signed_in_session("https://actor.quillmarsh.example");
  services::VerifiedApplicationIdentity identity{fuzz::kSignedInIdentity.platform,
                                                 fuzz::kSignedInIdentity.applicationId,
                                                 fuzz::kSignedInIdentity.signerIdentity};

  std::map<Key, std::string> entries() const {
    std::map<Key, std::string> out;
    auto held = map->lock();
    check(held.has_value());
    for (const auto& [key, bytes] : **held) {
      out.emplace(key, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return out;
  }
  void clear() const {
    auto held = map->lock();
    check(held.has_value());
    (*held)->clear();
  }
  void put(const Key& key, std::string_view bytes) const {
    auto held = map->lock();
    check(held.has_value());
    (**held)[key] = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

State& state() {
  static State s;
  return s;
}

// The one entry `write` adds to an empty store.
template <class Write>
Key entry_of(const State& s, Write write) {
  s.clear();
  write();
  const auto added = s.entries();
  check(added.size() == 1);
  return added.begin()->first;
}

// The entry's bytes replaced by the input, and only that entry there.
void holding(const State& s, const Key& key, std::string_view bytes) {
  s.clear();
  s.put(key, bytes);
}

void installed_session(State& s, std::string_view bytes) {
  // The credential's entry: the application's id and the app instance's
  // entry name.
  const Key key{s.gateway.application_id(), session::installed_session_entry_name(s.gateway.app_instance_id())};
  holding(s, key, bytes);
  auto loaded = session::load_installed_session_credential_from(s.store, s.session.applicationId,
                                                                s.session.appInstanceId, s.identity, s.clock);
  (void)passed(loaded);
  (void)passed(session::open_installed_userauth_session_from(*Url::parse("https://auth.quillmarsh.example/"),
                                                             s.session, s.identity, s.store, s.clock));
  (void)passed(session::load_application_session_credential(s.store, *Url::parse("https://auth.quillmarsh.example/"),
                                                            s.session.applicationId, s.session.appInstanceId, s.clock));
  if (loaded) check(session::parse_installed_session_credential(bytes).has_value());
}

void pending_alignment(State& s, std::string_view bytes) {
  static const Key key = entry_of(s, [&] {
    check(alignment::store_pending_alignment(s.gateway, alignment::DesktopPendingAlignment{}).has_value());
  });
  holding(s, key, bytes);
  auto loaded = alignment::load_pending_alignment(s.gateway, s.clock);
  if (passed(loaded)) check(alignment::read_pending_alignment_json(bytes).has_value());
}

// An actor's origin as a route keeps it: https (http only on 127.0.0.1 or
// localhost), the root path, no credentials, query or fragment, and written
// as the URL serializes, without its final "/".
bool is_route_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return false;
  const bool local = url->host() == "127.0.0.1" || url->host() == "localhost";
  if (!(url->scheme() == "https" || (url->scheme() == "http" && local)) || url->has_credentials() || url->query() ||
      url->fragment() || url->path() != "/")
    return false;
  return url->href() == std::string(text) + "/";
}

// The route's contract, this application, every identifier present, the
// two actors' origins, not the same, and the request's digest.
bool route_holds(const recovery::AuthorityTransitionRouteBinding& r) {
  return r.contract == "quillmarsh.desktop.authority-transition-route.v1" &&
         r.applicationId == "com.tarnwick.desktop.quillmarsh" && !r.principalId.empty() &&
         !r.accountSpaceId.empty() && !r.appInstanceId.empty() && !r.oldActorRegistrationId.empty() &&
         !r.newActorRegistrationId.empty() && !r.newActorRuntimeId.empty() && is_route_origin(r.oldActorOrigin) &&
         is_route_origin(r.newActorOrigin) && r.oldActorOrigin != r.newActorOrigin &&
         r.requestDigest.starts_with("sha256:") && fuzz::is_hex64(std::string_view(r.requestDigest).substr(7));
}

void transition_route(State& s, std::string_view bytes) {
  static const Key key = entry_of(s, [&] {
    const session::TransitionExpectation expectation{"transition-0001", "sha256:" + std::string(64, '1'),
                                                     "sha256:" + std::string(64, '2'), "runtime-2", "reg_0002",
                                                     "https://actor-two.quillmarsh.example"};
    check(recovery::retain_authority_transition_route(s.store, expectation, s.session).has_value());
  });
  holding(s, key, bytes);
  auto route = recovery::load_authority_transition_route(s.store, s.session.appInstanceId);
  if (passed(route) && *route) check(route_holds(**route));
  (void)passed(recovery::completed_authority_transition_route_matches(s.store, s.session));
  (void)passed(recovery::read_completion_evidence(s.store, s.session));
}

// The evidence of a completed transition whose replacement session is the
// signed-in one: its route in place, the evidence entry holding the bytes.
void completion_evidence(State& s, std::string_view bytes) {
  static const std::string route = [&] {
    s.clear();
    auto before = s.session;
    before.actorBaseUrl = "https://actor-old.quillmarsh.example";
    before.actorRegistrationId = "reg_old";
    check(recovery::retain_authority_transition_route(s.store, fuzz::answer_shapes::completion_expectation(s.session),
                                                      before)
              .has_value());
    return s.entries().begin()->second;
  }();
  s.clear();
  const std::string app_instance = s.session.appInstanceId;
  s.put({std::string(recovery::kRouteServiceName), std::string(recovery::kRouteEntryPrefix) + ":" + app_instance}, route);
  s.put({std::string(recovery::kRouteServiceName), std::string(recovery::kEvidenceEntryPrefix) + ":" + app_instance},
        bytes);
  auto route_read = recovery::load_authority_transition_route(s.store, app_instance);
  check(route_read && *route_read && recovery::authority_transition_route_matches(**route_read, s.session));
  auto evidence = recovery::read_completion_evidence(s.store, s.session);
  if (passed(evidence)) check(evidence->has_value());
}

void binding_marker(State& s, std::string_view bytes) {
  // The marker's entry is the client's application id and its entry name.
  holding(s, {s.actor.identity.applicationId, host::native_binding_pending_entry(s.actor)}, bytes);
  auto pending = host::read_native_binding_pending_marker(s.actor, s.store);
  check(pending && *pending);
  s.clear();
  auto none = host::read_native_binding_pending_marker(s.actor, s.store);
  check(none && !*none);
}

void retained_recovery(State& s, std::string_view bytes) {
  const recovery::RecoveryPromotionExpectation scope{.authorityRealmId = "realm-main",
                                                     .ownerPrincipalId = s.session.principalId,
                                                     .actorRegistrationId = s.session.actorRegistrationId,
                                                     .recoveryAuthorityId = "recovery-authority-1",
                                                     .recoveryKeyRef = "recovery-key-1"};
  for (const std::string& name :
       {recovery::recovery_promotion_entry_name(s.session), recovery::recovery_preparation_entry_name(s.session)}) {
    holding(s, {s.session.applicationId, name}, bytes);
    (void)passed(recovery::load_retained_recovery_promotion(s.session, s.identity, s.store, s.clock));
    (void)passed(recovery::load_retained_recovery_preparation(scope, s.session, s.identity, s.clock, s.store));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  State& s = state();
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: installed_session(s, bytes); break;
    case 1: pending_alignment(s, bytes); break;
    case 2: transition_route(s, bytes); break;
    case 3: binding_marker(s, bytes); break;
    case 4: retained_recovery(s, bytes); break;
    default: completion_evidence(s, bytes); break;
  }
  return 0;
}
