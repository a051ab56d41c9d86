// Reads arbitrary bytes as the receipt of an applied authority transition:
// the reader must keep the record roads (record_roads.hpp), and the answer
// reader must take exactly the bodies of 1 to 65536 bytes the record reader
// takes, refusing every other one as an invalid runtime contract. The bytes
// are also the authentication service's answer to the transition the
// signed-in session retained, taken off a real loopback connection by the
// desktop's own execution of it: an answer whose JSON names a secret-bearing
// member anywhere (a name that, lowered and without " ", "-" and "_", is one
// of "privatekey", "mnemonic", "passphrase", "accesstoken", "password",
// "seed" and "wif"), the replacement session's own access token aside, is
// refused as secret-bearing data, and no other answer is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <algorithm>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/recovery/authority_transition_exchange.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/transition_response.hpp"
#include "core/tests/session/refresh_records.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;

// The signed-in session with its installed credential and a transition it
// retained, in a store of the target's own, and the service that answers.
struct Transition {
  fuzz::LoopbackAnswers answers;
  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  ManualClock clock{*parse_rfc3339("2026-03-01T10:00:00Z")};
  session::DesktopLinkedSession session = fuzz::signed_in_session("https://actor.quillmarsh.example");
  std::string entry = std::string(keystead::kAuthorityTransitionPendingEntryPrefix) + session.appInstanceId;
  std::string retained;

  Transition() {
    auto gateway = gateway::open_gateway_client(store, session.applicationId, session.appInstanceId);
    fuzz::check(gateway.has_value());
    const std::string token(session::testing::kRefreshToken);
    fuzz::check(session::store_installed_session_credential(*gateway, token,
                                                            session::testing::attestation_for(token),
                                                            session, clock)
                    .has_value());
    keystead::RetainedAuthorityTransition r;
    r.contract = std::string(keystead::kRetainedAuthorityTransitionContract);
    r.request = json::Value(json::Value::Object{{"transitionId", "transition-1"}});
    r.expectation = {"transition-1", std::string(64, 'a'), std::string(64, 'b'), "runtime-2", "registration-2",
                     "https://actor-2.quillmarsh.example"};
    r.principalId = session.principalId;
    r.accountSpaceId = session.accountSpaceId;
    r.accountSpaceRevision = session.accountSpaceRevision;
    r.actorRegistrationId = session.actorRegistrationId;
    r.actorBaseUrl = session.actorBaseUrl;
    r.applicationId = session.applicationId;
    r.appInstanceId = session.appInstanceId;
    retained = json::write_text(keystead::kRetainedAuthorityTransition, r);
  }
};

Transition& transition() {
  static Transition t;
  return t;
}

bool names_secret(const json::Value& v) {
  static constexpr std::string_view kNames[] = {"privatekey", "mnemonic", "passphrase", "accesstoken",
                                                "password",   "seed",     "wif"};
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (names_secret(e)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  for (const auto& [key, member] : v.as_object()) {
    std::string plain;
    for (const char c : key.view()) {
      if (c != ' ' && c != '-' && c != '_') plain += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (std::find(std::begin(kNames), std::end(kNames), plain) != std::end(kNames) || names_secret(member)) return true;
  }
  return false;
}

// Whether the answer holds a secret-bearing member other than the
// replacement session's access token.
bool bears_secret(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return false;
  if (value->is_object()) {
    auto& members = value->as_object();
    if (auto found = members.find("replacementSession"); found != members.end() && found->second.is_object()) {
      found->second.as_object().erase("accessToken");
    }
  }
  return names_secret(*value);
}

void executed(std::string_view body) {
  Transition& t = transition();
  fuzz::check(custody::write_stored_credential(
                  t.store, t.session.applicationId, t.entry,
                  SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(t.retained.data()), t.retained.size())))
                  .has_value());
  t.answers.answer_with(200, body);
  auto done = recovery::execute_authority_transition(t.store, *Url::parse(t.answers.base_url() + "/"), t.session,
                                                     services::default_http_client_settings(), t.clock);
  const bool refused_as_secret = !done && done.error().is(services::CoreErrorKind::SecretBearingData);
  fuzz::check(refused_as_secret == bears_secret(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::session;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kTransitionResponse, text, parse_transition_response);

  auto parsed = parse_transition_response(text);
  auto answer = read_transition_answer(text);
  const bool fits = !text.empty() && text.size() <= kTransitionAnswerMaxBytes;
  check(answer.has_value() == (fits && parsed.has_value()));
  if (answer) {
    check(json::write_text(kTransitionResponse, *answer) == json::write_text(kTransitionResponse, *parsed));
    // The acceptance checks, against an expectation that names what the
    // answer names, so they run past the first comparison; and against the
    // signed-in session of the fuzz targets.
    const TransitionExpectation expected{answer->transitionId, answer->requestDigest, answer->configurationDigest,
                                         answer->newActorRuntimeId, answer->replacementSession.actorRegistrationId,
                                         answer->replacementSession.actorBaseUrl};
    const auto current = fuzz::signed_in_session("https://actor.quillmarsh.example");
    auto accepted = check_transition_response(*answer, expected, current, UtcTime::from_unix_seconds(1'772'359'200));
    if (!accepted) {
      check(!accepted.error().sentence().empty());
    } else {
      check(answer->transitionId == expected.transitionId);
    }
  } else {
    check(answer.error().kind() == services::CoreErrorKind::RuntimeInvalidContract);
  }
  if (size <= kTransitionAnswerMaxBytes) executed(text);
  return 0;
}
