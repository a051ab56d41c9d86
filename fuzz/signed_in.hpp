#pragma once

// The signed-in desktop the answer targets speak for: its session identity,
// its linked session (one the product's own binding check accepts: its
// contract, a device-native sign-in and its assurance), a fixed gateway proof for the actor calls, and the rule
// every call that reads an answer keeps (a refusal has a sentence; nothing is
// taken from a status that is not 2xx).

#include <string>
#include <string_view>

#include "core/services/actor_client.hpp"
#include "core/session/linked_session.hpp"
#include "fuzz/plain_sentence.hpp"
#include "fuzz/record_roads.hpp"
#include "tests/support/test_actor_identity.hpp"

namespace quillmarsh::fuzz {

inline const services::ActorRequestIdentity& kSignedInIdentity = test_support::kTestActorIdentity;

inline session::DesktopLinkedSession signed_in_session(std::string actor_base_url) {
  const auto& id = kSignedInIdentity;
  session::DesktopLinkedSession s;
  s.contract = std::string(session::kLinkedSessionContract);
  s.principalId = id.principalId;
  s.accountSpaceId = id.accountSpaceId;
  s.accountSpaceRevision = id.accountSpaceRevision;
  s.actorRegistrationId = id.actorRegistrationId;
  s.actorBaseUrl = std::move(actor_base_url);
  s.deviceId = "dev-0001";
  s.appInstanceId = id.appInstanceId;
  s.applicationId = id.applicationId;
  s.platform = id.platform;
  s.signerIdentity = id.signerIdentity;
  s.runtimeFamilies = {"home"};
  s.authProvider = "device_native";
  s.assuranceClass = "device_key_unattested_desktop";
  s.linkedAt = "2026-03-01T09:00:00Z";
  s.expiresAt = "2026-03-02T10:00:00Z";
  return s;
}

// The actor calls carry a proof; its own exchange is fuzzed on its own, so
// here it is a fixed text.
class FixedGatewayProof final : public services::GatewayProofProvider {
 public:
  Result<std::string, services::CoreError> request_gateway_proof(services::HttpMethod, std::string_view,
                                                                 std::string_view) const override {
    return std::string("fuzz-gateway-proof");
  }
};

// Whether a call took its answer; a refusal names why (a core error's
// sentence or a failure's message), and nothing is taken unless the status
// was a success.
template <class E>
bool refusal_said(const E& error) {
  if constexpr (requires { error.sentence(); }) {
    return !error.sentence().empty();
  } else {
    return !error.message.empty();
  }
}

// As taken, and a refusal is said plainly: the rule of the answer targets,
// whose refusals carry the remote party's words.
template <class R>
bool taken_plainly(const R& outcome, bool success_status) {
  if (!outcome) {
    check(said_plainly(outcome.error()));
    return false;
  }
  check(success_status);
  return true;
}

template <class R>
bool taken(const R& outcome, bool success_status) {
  if (!outcome) {
    check(refusal_said(outcome.error()));
    return false;
  }
  check(success_status);
  return true;
}

// A check's verdict; a refusal names why.
template <class R>
bool passed(const R& outcome) {
  if (!outcome) check(refusal_said(outcome.error()));
  return outcome.has_value();
}

}  // namespace quillmarsh::fuzz
