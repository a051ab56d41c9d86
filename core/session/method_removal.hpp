#pragma once

// Removing one sign-in method from the account at the authentication
// service: the challenge the service issues for exactly this account,
// device, app instance key, service origin and realm, its verification
// before it is shown or confirmed, the proof message the gateway key signs,
// and the receipt a confirmation must get. Nothing here does I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kMethodRemovalContract = "quillmarsh.userauth.native-method-removal.v1";
inline constexpr std::string_view kMethodRemovalRequestMethod = "POST";
inline constexpr std::string_view kMethodRemovalPath = "/api/account/sign-in-methods/native-remove";
inline constexpr std::string_view kRemovalTokenPrefix = "dnmr1";
inline constexpr std::size_t kRemovalTokenMaxBytes = 8192;
inline constexpr std::int64_t kRemovalIssueLeadMillis = 5000;
inline constexpr std::int64_t kRemovalMaxLifetimeMillis = 120'000;

// The six method names a removal may name, case-sensitive.
bool is_removal_method(std::string_view method) noexcept;

// The challenge as the service sends it: all eight members, no other.
struct MethodRemovalChallenge {
  std::string contract;
  std::string challengeId;
  std::string method;
  std::string expiresAt;
  std::string requestMethod;
  std::string requestPath;
  std::string proofMessage;
  bool existingSessionsRevoked = false;
};

inline const auto kMethodRemovalChallenge = json::record<MethodRemovalChallenge>(
    "Challenge", json::field("contract", &MethodRemovalChallenge::contract),
    json::field("challengeId", &MethodRemovalChallenge::challengeId),
    json::field("method", &MethodRemovalChallenge::method),
    json::field("expiresAt", &MethodRemovalChallenge::expiresAt),
    json::field("requestMethod", &MethodRemovalChallenge::requestMethod),
    json::field("requestPath", &MethodRemovalChallenge::requestPath),
    json::field("proofMessage", &MethodRemovalChallenge::proofMessage),
    json::field("existingSessionsRevoked", &MethodRemovalChallenge::existingSessionsRevoked));

struct VerifiedRemovalChallenge {
  std::string method;
  std::string expiresAt;
  std::string challengeId;
  friend bool operator==(const VerifiedRemovalChallenge&, const VerifiedRemovalChallenge&) = default;
};

// The four lines the gateway key signs, each ending in a line feed.
std::string format_method_removal_message(std::string_view challenge_id);

// Checks a challenge against the binding claims (ten non-empty texts) and
// the time `now_millis`. An unreadable challenge or token payload is
// ActorContractInvalid with the reader's message; every other refusal is
// RuntimeContractInvalid.
Result<VerifiedRemovalChallenge, services::CoreError> verify_method_removal_challenge(const json::Value& challenge,
                                                                                     const json::Value& claims,
                                                                                     std::int64_t now_millis);

// The challenge a kept verification stands for, rebuilt for re-checking.
json::Value rebuild_method_removal_challenge(const VerifiedRemovalChallenge& verified);

// The confirmation body: action "confirm", challengeId, method, signature.
json::Value method_removal_confirmation_body(const VerifiedRemovalChallenge& verified, std::string_view signature);

// Whether the answer is exactly {state "removed", method, existingSessionsRevoked false}.
bool is_method_removal_receipt(const json::Value& answer, std::string_view method);

}  // namespace quillmarsh::session
