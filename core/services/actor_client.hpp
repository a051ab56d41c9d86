#pragma once

// The handle through which every call to the actor service goes, and the
// checks every actor request passes before anything is sent: the identity
// it speaks under, its body, and its path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::services {

// The identity an actor request carries, filled from the linked session.
struct ActorRequestIdentity {
  std::string principalId;
  std::string accountSpaceId;
  std::string actorRegistrationId;
  std::string appInstanceId;
  std::string platform;
  std::string applicationId;
  std::string signerIdentity;
  std::uint64_t accountSpaceRevision = 0;
  friend bool operator==(const ActorRequestIdentity&, const ActorRequestIdentity&) = default;
};

// The application identity the operating system verified. Read leniently:
// other members are passed over, the three texts are taken as they are.
struct VerifiedApplicationIdentity {
  std::string platform;
  std::string applicationId;
  std::string signerIdentity;
  friend bool operator==(const VerifiedApplicationIdentity&, const VerifiedApplicationIdentity&) = default;
};

// The identity's three texts under the name the reading record gives them.
inline json::RecordDesc<VerifiedApplicationIdentity> application_identity_record(std::string_view name,
                                                                                 json::Flags flags) {
  return json::record<VerifiedApplicationIdentity>(
      name, flags, json::field("platform", &VerifiedApplicationIdentity::platform),
      json::field("applicationId", &VerifiedApplicationIdentity::applicationId),
      json::field("signerIdentity", &VerifiedApplicationIdentity::signerIdentity));
}

// The shared identity passes over unknown keys and reads its array form too.
inline const auto kVerifiedApplicationIdentity = application_identity_record("VerifiedApplicationIdentity", json::lenient);

// The source of request-bound gateway proofs an actor client holds, shared
// with whoever made it. Blocking: callers run it on a thread that may wait.
class GatewayProofProvider {
 public:
  virtual ~GatewayProofProvider() = default;
  // The header-safe proof text for exactly this method, path and body.
  virtual Result<std::string, CoreError> request_gateway_proof(HttpMethod method, std::string_view path,
                                                               std::string_view body) const = 0;
};

struct ActorClient {
  Url base_url;
  ActorRequestIdentity identity;
  std::optional<AuthorityPin> authority_pin;
  HttpClient http;
  std::shared_ptr<const GatewayProofProvider> gateway_proofs;
  // Empty: the device's own sealed store.
  std::optional<custody::CredentialStore> credential_store;
};

// Redirects not followed, a 15-second total time-out, no pin.
ActorClient new_actor_client(Url base_url, ActorRequestIdentity identity,
                             std::shared_ptr<const GatewayProofProvider> gateway_proofs);

inline constexpr std::size_t kActorRequestBodyLimit = 65'536;

// The identity, then the body: a present body is 1..limit bytes of one JSON
// document with no secret-bearing key; an absent one is empty.
Result<void, CoreError> check_actor_request_inputs_within(const ActorClient& client, bool has_body,
                                                          std::string_view body, std::size_t limit);
inline Result<void, CoreError> check_actor_request_inputs(const ActorClient& client, bool has_body,
                                                          std::string_view body) {
  return check_actor_request_inputs_within(client, has_body, body, kActorRequestBodyLimit);
}

// A path under "/actor/" of printable ASCII that the URL parser keeps exactly
// as written (no dot segments, nothing it would encode, no fragment).
bool is_valid_actor_path(std::string_view path);

// The method as the HTTP layer spells it ("GET", "POST", ...).
std::string_view http_method_name(HttpMethod method) noexcept;

}  // namespace quillmarsh::services
