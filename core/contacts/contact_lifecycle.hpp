#pragma once

// The one way the contact-point feature speaks to the actor service: a POST
// under "/actor/desktop/keystead/" on the verified actor origin, bound to a
// fresh request-bound gateway proof over exactly the bytes sent, bounded and
// screened for secret-bearing fields both ways, with this computer's host
// registration rechecked before the proof, before sending and after the
// answer. The answer comes back as a parsed JSON value; callers check it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kLifecyclePathPrefix = "/actor/desktop/keystead/";
inline constexpr std::size_t kLifecyclePathMaxBytes = 512;
inline constexpr std::size_t kLifecycleBodyMaxBytes = 65'536;
inline constexpr std::string_view kContactProofHeader = "x-quillmarsh-userauth-keystead-proof";
inline constexpr std::string_view kDefaultRejectionCode = "contact_request_rejected";
inline constexpr std::string_view kContactPointsPath = "/actor/desktop/keystead/contact-points";
inline constexpr std::string_view kContactIntentPath = "/actor/desktop/keystead/signing-intents/contact-point-mutation";

inline constexpr std::string_view kLifecycleEndpointInvalid = "The contact lifecycle endpoint is invalid.";
inline constexpr std::string_view kLifecycleForbiddenMaterial =
    "The contact lifecycle request contains forbidden material.";
inline constexpr std::string_view kLifecycleRequestInvalid = "The contact lifecycle request is invalid.";
inline constexpr std::string_view kLifecycleRequestTooLarge =
    "The contact lifecycle request exceeds its bounded contract.";
inline constexpr std::string_view kGatewayProofUnavailable = "The native Keystead gateway proof is unavailable.";
inline constexpr std::string_view kNativeActorClientUnavailable = "The native Actor client is unavailable.";
inline constexpr std::string_view kLeftActorOrigin = "The contact lifecycle endpoint left the verified Actor origin.";
inline constexpr std::string_view kActorUnavailable = "The verified Actor authority is unavailable.";
inline constexpr std::string_view kResponseTooLarge = "The Actor contact response exceeds its bounded contract.";
inline constexpr std::string_view kResponseIncomplete = "The Actor contact response is incomplete.";
inline constexpr std::string_view kResponseInvalid = "The Actor contact response is invalid.";
inline constexpr std::string_view kResponseForbiddenMaterial = "The Actor contact response contains forbidden material.";

// What one contact-point request supplies for its exchanges.
struct ContactLifecycleContext {
  Url actorBaseUrl;
  // The request-bound gateway proof text for (method, path, body bytes).
  std::function<Outcome<std::string>(std::string_view method, std::string_view path, std::string_view body)> proof;
  // Rechecks this computer's Keystead host registration; its sentence on failure.
  std::function<Outcome<void>()> recheck_host_registration;
  services::HttpClientSettings http = services::default_http_client_settings(std::chrono::milliseconds(20'000));
};

// "/actor/desktop/keystead/signing-intents/" + intent id + "/consume".
std::string contact_intent_consume_path(std::string_view intent_id);

// The refusal sentence: "Actor rejected the contact request (" + code +
// ")."; the code is the answer's "error" text only when it is a short code
// (1 to 64 letters, digits, '_', '-', '.'), else the default code, so no
// words of the service reach the person.
std::string contact_rejection_sentence(const json::Value& answer);

Outcome<json::Value> send_contact_lifecycle_request(const ContactLifecycleContext& context, std::string_view path,
                                                    const json::Value& body);

}  // namespace quillmarsh::contacts
