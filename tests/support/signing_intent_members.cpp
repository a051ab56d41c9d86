/*
 * Builds a fixed signing intent in which only the operation kind and the risk vary, as a bare
 * object so that the caller can still add members before wrapping it in a value.
 */
#include "tests/support/signing_intent_members.hpp"

#include <string>

namespace quillmarsh::testing {

// Both arguments are copied into strings, so the result does not depend on the caller's buffers.
// The risk ends up inside humanSummary, and the two times are constants five minutes apart that do
// not follow the clock.
json::Value::Object signing_intent_members(std::string_view operation_kind, std::string_view risk) {
  using json::Value;
  return Value::Object{
      {"contract", "c"},
      {"intentId", "ksi_1"},
      {"actorHubId", "hub"},
      {"actorRegistrationRef", "reg"},
      {"requestedKeyRef", "pk"},
      {"requestedKeyClass", "device_manager"},
      {"operationKind", std::string(operation_kind)},
      {"audience", Value(Value::Object{{"kind", "actor_hub"}, {"id", "hub"}})},
      {"networkContext", Value(Value::Object{{"chainNetworkId", "chain"},
                                             {"runtimeFamilyId", "home"},
                                             {"runtimeNetworkLaneId", "lane"}})},
      {"payloadHash", Value(Value::Object{{"algorithm", "sha256"}, {"value", "v"}})},
      {"humanSummary", Value(Value::Object{{"title", "t"}, {"effect", "e"}, {"risk", std::string(risk)}})},
      {"requiresInteractiveApproval", true},
      {"nonce", "n"},
      {"createdAt", "2026-01-01T00:00:00Z"},
      {"expiresAt", "2026-01-01T00:05:00Z"},
      {"actorAttestation", Value(Value::Object{{"algorithm", "Ed25519"}, {"keyId", "k"}, {"signature", "s"}})},
  };
}

}  // namespace quillmarsh::testing
