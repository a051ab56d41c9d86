/*
 * Sends one enrollment request on a private copy of the caller's actor client and hands back the
 * JSON answer or an error. The copy's proof provider is wrapped so that an empty proof becomes an
 * error, and a rejection is rebuilt with fixed wording before the caller sees it.
 */
#include "core/protected_profile/enrollment_exchange.hpp"

#include <memory>

#include "core/host/enrollment_revocation.hpp"

namespace quillmarsh::protected_profile {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// A proof text without a single character is no proof.
class NonEmptyProofs final : public services::GatewayProofProvider {
 public:
  explicit NonEmptyProofs(std::shared_ptr<const services::GatewayProofProvider> inner) : inner_(std::move(inner)) {}
  Result<std::string, CoreError> request_gateway_proof(services::HttpMethod method, std::string_view path,
                                                       std::string_view body) const override {
    auto proof = inner_->request_gateway_proof(method, path, body);
    if (proof && proof->empty()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
    return proof;
  }

 private:
  std::shared_ptr<const services::GatewayProofProvider> inner_;
};

}  // namespace

Result<json::Value, CoreError> exchange_protected_enrollment_value(const services::ActorClient& client,
                                                                 services::HttpMethod method, std::string_view path,
                                                                 const std::optional<json::Value>& body) {
  // Tested first, so a malformed path ends here without a proof being asked for.
  if (!services::is_valid_actor_path(path)) return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid));
  services::ActorClient checked = client;
  // Only the copy gets the wrapper. A client without a provider stays without one, because
  // NonEmptyProofs calls its inner provider with no null test.
  if (client.gateway_proofs) checked.gateway_proofs = std::make_shared<NonEmptyProofs>(client.gateway_proofs);
  auto answer = host::fetch_actor_json(checked, method, path, body);
  // Other kinds of error pass through unchanged; a rewritten rejection keeps its status.
  if (!answer && answer.error().kind() == CoreErrorKind::ActorHubRejected) {
    // The service's own words stay out of the sentence.
    const std::string_view detail = method == services::HttpMethod::Get ? kReadRejected : kMutationRejected;
    return unexpected(CoreError::actor_hub_rejected(answer.error().status(), detail));
  }
  return answer;
}

}  // namespace quillmarsh::protected_profile
