/*
 * Builds one consistent move of a session from an old Actor to a new one, held in memory. The new
 * session is a copy of the old one with its registration, base URL and expiry changed, and the
 * completion evidence takes its shared fields from that session and from the expectation, so a
 * change to either carries through. The registration id is written out in both the expectation and
 * the new session, and the two must stay equal.
 */
#pragma once

// Shared values of the authority-transition tests: a session at the old
// Actor, the expectation of its transition, the replacement session, and a
// routing attestation of the full form.

#include <memory>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::recovery::testing {

inline constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kInstance = "inst-0001";
inline constexpr std::string_view kOldActor = "https://actor.example";
inline constexpr std::string_view kNewActor = "https://actor-two.example";

// A new map is allocated per call, so stores from two calls share no entries.
inline custody::CredentialStore memory_store() {
  return custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
}

inline session::DesktopLinkedSession old_session() {
  return session::DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = "prn_0001",
      .accountSpaceId = "as_0001",
      .accountSpaceRevision = 2,
      .actorRegistrationId = "reg-0001",
      .actorBaseUrl = std::string(kOldActor),
      .deviceId = "device_0001",
      .appInstanceId = std::string(kInstance),
      .applicationId = std::string(kApp),
      .platform = "windows",
      .signerIdentity = "CN=Tarnwick",
      .runtimeFamilies = {"quillmarsh-rt-userauth"},
      .authProvider = "device_native",
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "2029-05-01T00:00:00Z",
      .expiresAt = "2029-06-05T00:00:00Z",
  };
}

inline session::TransitionExpectation expectation() {
  return session::TransitionExpectation{
      .transitionId = "tr-1",
      .requestDigest = "sha256:" + std::string(64, 'b'),
      .configurationDigest = "sha256:" + std::string(64, 'c'),
      .newActorRuntimeId = "runtime-2",
      .newActorRegistrationId = "reg-0002",
      .newActorBaseUrl = std::string(kNewActor),
  };
}

inline session::DesktopLinkedSession new_session() {
  auto s = old_session();
  s.actorRegistrationId = "reg-0002";
  s.actorBaseUrl = std::string(kNewActor);
  s.expiresAt = "2029-06-08T00:00:00Z";
  return s;
}

// The token goes in as the hex of its SHA-256, not as plain text. The application is inserted
// without JSON escaping, so it must hold no quotes or backslashes. The signature is 84 + 4 = 88
// base64 characters, 22 groups of four with two padding signs, which decode to 22 * 3 - 2 = 64
// bytes.
inline std::string full_attestation(std::string_view token, std::string_view application = kApp) {
  return R"({"claims":{"applicationId":")" + std::string(application) + R"(","bearerSha256":")" +
         crypto::to_hex(crypto::sha256(token)) +
         R"(","expiresAt":1900000000,"issuedAt":1800000000,"issuerKeyId":"key-1","realmId":"realm-1"},)"
         R"("signature":")" + std::string(84, 'A') + R"(AA==","version":"quillmarsh-native-session-route-v1"})";
}

// The applied time, 1 June, falls before the old session's expiry on 5 June and the new one's on 8
// June.
inline AuthorityTransitionCompletionEvidence evidence() {
  const auto e = expectation();
  const auto s = new_session();
  return AuthorityTransitionCompletionEvidence{
      .contract = "quillmarsh.desktop.authority-transition-completion-evidence.v1",
      .transitionId = e.transitionId,
      .requestDigest = e.requestDigest,
      .evidenceDigest = "sha256:" + std::string(64, 'a'),
      .configurationDigest = e.configurationDigest,
      .promotionTerm = 4,
      .committedLogPosition = 17,
      .newActorRuntimeId = e.newActorRuntimeId,
      .sourcePrincipalId = s.principalId,
      .newActorRegistrationId = s.actorRegistrationId,
      .newActorBaseUrl = s.actorBaseUrl,
      .applicationId = s.applicationId,
      .appInstanceId = s.appInstanceId,
      .appliedAt = "2029-06-01T00:00:00Z",
      .sessionExpiresAt = s.expiresAt,
      .routingAttestation = full_attestation("tok_" + std::string(40, 'r')),
  };
}

// Makes every later use of the in-memory store fail as an unreachable store.
inline void break_store(const custody::CredentialStore& store) {
  try {
    auto guard = store.map()->lock();
    // The throw must come while guard is alive, so that the guard is destroyed by unwinding and
    // not by a normal scope exit. Catching int keeps this exception inside the helper.
    throw 1;
  } catch (int) {
  }
}

}  // namespace quillmarsh::recovery::testing
