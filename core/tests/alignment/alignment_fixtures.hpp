#pragma once

// A gateway client over an in-memory credential store and the records an
// actor service sends it in a well-formed alignment or bootstrap, shared by
// the alignment tests. Each test changes one member to show one refusal.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"

namespace quillmarsh::alignment::testing {

inline constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kInstance = "inst-0001";
inline constexpr std::string_view kSessionId = "aln_sess_0001";
inline constexpr std::string_view kNonce = "rdv_nonce_0001";
inline constexpr std::string_view kNow = "2026-03-01T12:00:00Z";
inline constexpr std::string_view kExpiry = "2026-03-01T12:04:00Z";

inline UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

inline json::Value parse(std::string_view text) { return *json::parse(text); }

inline gateway::GatewayClient make_gateway(std::shared_ptr<custody::StoredCredentialMap> map = nullptr,
                                           std::string_view app = kApp, std::string_view instance = kInstance) {
  if (!map) map = std::make_shared<custody::StoredCredentialMap>();
  return gateway::GatewayClient(std::string(app), std::string(instance), crypto::P256PrivateKey::generate(),
                                custody::CredentialStore::in_memory(std::move(map)));
}

inline services::ActorRequestIdentity identity() {
  return services::ActorRequestIdentity{
      .principalId = "prn_0001",
      .accountSpaceId = "as_0001",
      .actorRegistrationId = "reg-0001",
      .appInstanceId = std::string(kInstance),
      .platform = "windows",
      .applicationId = std::string(kApp),
      .signerIdentity = "CN=Tarnwick",
      .accountSpaceRevision = 2,
  };
}

inline std::string key_hash(std::string_view public_key_text) {
  return crypto::to_hex(crypto::sha256(public_key_text));
}

inline json::Value application_identity() {
  return json::Value(json::Value::Object{{"applicationId", json::Value(kApp)},
                                         {"platform", json::Value("windows")},
                                         {"signerIdentity", json::Value("CN=Tarnwick")}});
}

// An alignment session record in state "awaiting_approval" for this key.
inline json::Value session_record(std::string_view public_key_text, std::string_view state = "awaiting_approval",
                                  std::string_view expires_at = kExpiry) {
  json::Value::Object m;
  m.emplace("contractFamily", json::Value("keystead-identity-alignment-session"));
  m.emplace("contractVersion", json::Value("1"));
  m.emplace("alignmentSessionId", json::Value(kSessionId));
  m.emplace("rendezvousNonceHash", json::Value("sha256:" + std::string(64, 'a')));
  m.emplace("initiatorSurface", json::Value("desktop_quillmarsh"));
  m.emplace("approverSurface", json::Value("mobile_quillmarsh"));
  m.emplace("requestedOutcome", json::Value("align_account"));
  m.emplace("targetAppInstanceId", json::Value(kInstance));
  m.emplace("targetApplicationIdentity", application_identity());
  m.emplace("targetPublicKey", json::Value(public_key_text));
  m.emplace("targetPublicKeyHash", json::Value(key_hash(public_key_text)));
  m.emplace("audience", json::Value("quillmarsh-rt-userauth"));
  m.emplace("runtimeFamilies", json::Value(json::Value::Array{json::Value("home")}));
  m.emplace("state", json::Value(state));
  m.emplace("actorRef", json::Value("actor:https://actor.example"));
  m.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  m.emplace("actorTrustKeyRef", json::Value("trust-key-1"));
  m.emplace("rendezvousSignature", json::Value("c2lnbmF0dXJl"));
  m.emplace("createdAt", json::Value("2026-03-01T12:00:00Z"));
  m.emplace("expiresAt", json::Value(expires_at));
  if (state == "approved" || state == "consumed") m.emplace("consumeChallenge", json::Value("consume-ch-0001"));
  return json::Value(std::move(m));
}

inline json::Value rendezvous_record(std::string_view public_key_text, std::string_view expires_at = kExpiry) {
  json::Value::Object m;
  m.emplace("contractFamily", json::Value("keystead-identity-alignment-rendezvous"));
  m.emplace("contractVersion", json::Value("1"));
  m.emplace("alignmentSessionId", json::Value(kSessionId));
  m.emplace("rendezvousNonce", json::Value(kNonce));
  m.emplace("actorRef", json::Value("actor:https://actor.example"));
  m.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  m.emplace("actorTrustKeyRef", json::Value("trust-key-1"));
  m.emplace("targetPublicKeyHash", json::Value(key_hash(public_key_text)));
  m.emplace("expiresAt", json::Value(expires_at));
  m.emplace("actorSignature", json::Value("ab+c/d="));
  return json::Value(std::move(m));
}

inline json::Value creation_answer(std::string_view public_key_text, std::string_view expires_at = kExpiry) {
  return json::Value(json::Value::Object{{"session", session_record(public_key_text, "awaiting_approval", expires_at)},
                                         {"rendezvous", rendezvous_record(public_key_text, expires_at)},
                                         {"shortCode", json::Value("AB12-CD3")}});
}

// The actor's alignment assertion for this app instance.
inline json::Value alignment_assertion(const gateway::GatewayClient& gateway) {
  json::Value::Object m;
  m.emplace("contractFamily", json::Value("actor-alignment-session-bootstrap-assertion"));
  m.emplace("contractVersion", json::Value("1"));
  m.emplace("requestedOutcome", json::Value("align_account"));
  m.emplace("alignmentSessionId", json::Value(kSessionId));
  m.emplace("accountSpaceId", json::Value("as_space1"));
  m.emplace("accountSpaceRevision", json::Value(7));
  m.emplace("actorRegistrationId", json::Value("reg-0002"));
  m.emplace("principalId", json::Value("prn_0002"));
  m.emplace("audience", json::Value("quillmarsh-rt-userauth"));
  m.emplace("targetAppInstanceId", json::Value(gateway.app_instance_id()));
  m.emplace("targetPublicKey", json::Value(gateway.public_key_text()));
  m.emplace("targetApplicationIdentity", application_identity());
  m.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  m.emplace("actorSignature", json::Value("YWN0b3Itc2ln"));
  m.emplace("actorRef", json::Value("actor:https://actor.example"));
  m.emplace("expiresAt", json::Value("2026-03-01T12:10:00Z"));
  m.emplace("runtimeFamilies", json::Value(json::Value::Array{json::Value("home"), json::Value("work")}));
  return json::Value(std::move(m));
}

// The actor's device-account assertion for this app instance.
inline json::Value device_account_assertion(const gateway::GatewayClient& gateway) {
  json::Value::Object m;
  m.emplace("contractFamily", json::Value("actor-device-account-session-bootstrap-assertion"));
  m.emplace("contractVersion", json::Value("1"));
  m.emplace("audience", json::Value("quillmarsh-rt-userauth"));
  m.emplace("bootstrapGrantId", json::Value("grant-0001"));
  m.emplace("accountSpaceId", json::Value("as_space1"));
  m.emplace("accountSpaceRevision", json::Value(7));
  m.emplace("actorRegistrationId", json::Value("reg-0002"));
  m.emplace("principalId", json::Value("prn_0002"));
  m.emplace("deviceId", json::Value("dev-0001"));
  m.emplace("targetAppInstanceId", json::Value(gateway.app_instance_id()));
  m.emplace("targetPublicKey", json::Value(gateway.public_key_text()));
  m.emplace("targetApplicationIdentity", application_identity());
  m.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  m.emplace("actorSignature", json::Value("YWN0b3Itc2ln"));
  m.emplace("expiresAt", json::Value("2026-03-01T12:10:00Z"));
  m.emplace("runtimeFamilies", json::Value(json::Value::Array{json::Value("home"), json::Value("work")}));
  return json::Value(std::move(m));
}

inline json::Value grant_record(const gateway::GatewayClient& gateway) {
  json::Value::Object m;
  m.emplace("contract", json::Value("quillmarsh.device-account.app-bootstrap-grant.v1"));
  m.emplace("grantId", json::Value("grant-0001"));
  m.emplace("targetAppInstanceId", json::Value(gateway.app_instance_id()));
  m.emplace("targetPublicKey", json::Value(gateway.public_key_text()));
  m.emplace("targetApplicationIdentity", application_identity());
  m.emplace("audience", json::Value("quillmarsh-rt-userauth"));
  m.emplace("scope", json::Value("app_bootstrap"));
  m.emplace("state", json::Value("issued"));
  m.emplace("requestId", json::Value("request_0001"));
  m.emplace("actorRegistrationId", json::Value("reg-0002"));
  m.emplace("challenge", json::Value("challenge-text"));
  m.emplace("challengeHash", json::Value("sha256:" + std::string(64, 'c')));
  m.emplace("expiresAt", json::Value("2026-03-01T12:10:00Z"));
  m.emplace("runtimeFamilies", json::Value(json::Value::Array{json::Value("home")}));
  return json::Value(std::move(m));
}

inline account_service::desktop::AccountBootstrapDelivery delivery(const gateway::GatewayClient& gateway) {
  account_service::desktop::AccountBootstrapDelivery d;
  d.localRequestId = "local-req-1";
  d.grantId = "grant-0001";
  d.deviceAccountId = "dacct-1";
  d.audienceApplicationId = gateway.application_id();
  d.audienceAppInstanceId = gateway.app_instance_id();
  d.audienceSignerIdentity = "CN=Tarnwick";
  d.actorGrantRef = "actor:device-account-bootstrap:grant-0001";
  d.actorGrant = grant_record(gateway);
  d.issuedAt = "2026-03-01T12:00:00Z";
  d.expiresAt = "2026-03-01T12:10:00Z";
  d.state = "delivered";
  return d;
}

// Sets (or with a null-kind sentinel removes) one member of an object.
inline json::Value with(json::Value object, std::string_view key, json::Value value) {
  object.as_object().insert_or_assign(std::string(key), std::move(value));
  return object;
}
inline json::Value without(json::Value object, std::string_view key) {
  object.as_object().erase(std::string(key));
  return object;
}

}  // namespace quillmarsh::alignment::testing
