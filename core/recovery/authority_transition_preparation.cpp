/*
 * Sends a prepare request to the authentication service and turns the answer into an accepted
 * preparation, or refuses it. request_authority_transition_preparation checks the endpoint, the
 * request, the session and the stored credential, posts, and hands the body to
 * accept_preparation_answer. That function works inward from the raw body to the review, the
 * admission and the text to be signed, and ends with the failover check, which yields the
 * expectation. Nothing is kept between calls, so a refused answer leaves no state behind.
 */
#include "core/recovery/authority_transition_preparation.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "core/keystead/transition_completion.hpp"
#include "core/recovery/authority_transition_exchange.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::recovery {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Structural and contract failures share this one error, so a caller cannot tell from it which
// check refused.
auto transition_mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

// The line feed belongs to the prefix; what follows it in a signing message is parsed as JSON.
constexpr std::string_view kSigningPrefix = "quillmarsh.userauth.authority-transition-native-approval.v1\n";

// Null stands for three cases alike: not an object, member absent, member not a string. The
// pointer looks into the given value and must not outlive it.
const json::String* member_text(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

bool member_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const auto* text = member_text(object, key);
  return text != nullptr && *text == expected;
}

// Same type and value; absent in both is equal, absent in one a difference.
bool member_differs(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* left = a.find(key);
  const json::Value* right = b.find(key);
  if (left == nullptr || right == nullptr) return (left == nullptr) != (right == nullptr);
  return !(*left == *right);
}

}  // namespace

// The text is put together by hand to fix the member order and keep out white space, since either
// would change the hash. For the inputs a and b the hashed text is
// {"requestDigest":"a","signingMessage":"b"}.
std::string preparation_pair_digest(std::string_view request_digest, std::string_view signing_message) {
  std::string text = R"({"requestDigest":)";
  json::write_string(text, request_digest);
  text += R"(,"signingMessage":)";
  json::write_string(text, signing_message);
  text += "}";
  return "sha256:" + lower_hex_encode(crypto::sha256(text));
}

Result<void, CoreError> check_prepare_request(const AuthorityTransitionPrepareRequest& request) {
  // The size limits are inclusive: a configurationJson of 32,768 bytes passes and one of 32,769 is
  // refused. They count the bytes of the plain string, before JSON escaping can lengthen it.
  if (request.contract != kPrepareRequestContract || !is_valid_opaque_id(request.transitionId) ||
      !is_valid_opaque_id(request.protectedAuthorityRealmId) || !is_valid_opaque_id(request.newActorRuntimeId) ||
      !is_valid_opaque_id(request.newActorRegistrationId) || !keystead::is_valid_https_origin(request.newActorOrigin) ||
      request.configurationJson.size() > kConfigurationJsonMaxBytes ||
      request.promotionEvidenceJson.size() > kPromotionEvidenceJsonMaxBytes) {
    return transition_mismatched();
  }
  return {};
}

Result<AcceptedPreparation, CoreError> accept_preparation_answer(std::string_view body,
                                                                 const AuthorityTransitionPrepareRequest& request,
                                                                 const session::DesktopLinkedSession& session) {
  // Bounds the work before parsing. The HTTP call sets the same limit, but this function also
  // holds it for a body handed in by another caller.
  if (body.size() > session::kTransitionAnswerMaxBytes) return transition_mismatched();
  // Every received body passes the secret screen; this answer carries no
  // secret at all.
  auto tree = json::parse(body);
  if (!tree) return transition_mismatched();
  // Screening the raw tree before the record reader lets a secret-bearing body be reported as
  // such, even where its shape would be refused too.
  if (!json::reject_secret_bearing_fields(*tree)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  auto response = json::read_text(kAuthorityTransitionPreparationResponse, body);
  if (!response) return transition_mismatched();
  const auto& r = *response;
  // Recomputing the pair digest ties requestDigest and signingMessage together, so a change to
  // either one alone is noticed. The format of requestDigest is settled here because the approval
  // id below is cut from it by position.
  if (r.contract != kPreparationContract || !is_sha256_digest_text(r.requestDigest) ||
      r.preparationDigest != preparation_pair_digest(r.requestDigest, r.signingMessage)) {
    return transition_mismatched();
  }
  // The review is what the person reads, so its principal and origins are held to the session and
  // the request, and its operation to one fixed sentence.
  if (r.review.operation != kReviewOperation || r.review.principalId != session.principalId ||
      r.review.fromActorOrigin != session.actorBaseUrl || r.review.toActorOrigin != request.newActorOrigin) {
    return transition_mismatched();
  }
  if (r.signingMessage.size() < kSigningPrefix.size() || r.signingMessage.size() > kSigningMessageMaxBytes ||
      !r.signingMessage.starts_with(kSigningPrefix)) {
    return transition_mismatched();
  }
  auto signed_approval = json::parse(std::string_view(r.signingMessage).substr(kSigningPrefix.size()));
  if (!signed_approval) return transition_mismatched();

  const json::Value& admission = r.admission;
  if (!admission.is_object() || !member_equals(admission, "contract", kAdmissionContract)) {
    return transition_mismatched();
  }
  const json::Value* transition = admission.find("transition");
  if (transition == nullptr || !transition->is_object()) return transition_mismatched();
  // A missing or non-string member counts as a mismatch. The old side of the move comes from the
  // session and the new side from the request, so an answer prepared for another session or target
  // fails here.
  if (!member_equals(*transition, "transitionId", request.transitionId) ||
      !member_equals(*transition, "actorPrincipalId", session.principalId) ||
      !member_equals(*transition, "actorAccountSpaceId", session.accountSpaceId) ||
      !member_equals(*transition, "oldActorOrigin", session.actorBaseUrl) ||
      !member_equals(*transition, "oldActorRegistrationId", session.actorRegistrationId) ||
      !member_equals(*transition, "newActorOrigin", request.newActorOrigin) ||
      !member_equals(*transition, "newActorRuntimeId", request.newActorRuntimeId) ||
      !member_equals(*transition, "newActorRegistrationId", request.newActorRegistrationId)) {
    return transition_mismatched();
  }
  // The kind is tested before as_unsigned reads the number, so a revision sent as the string "7"
  // is refused even if the session's revision is 7.
  const json::Value* revision = transition->find("actorAccountSpaceRevision");
  if (revision == nullptr || revision->kind() != json::Kind::unsigned_integer ||
      revision->as_unsigned() != session.accountSpaceRevision) {
    return transition_mismatched();
  }
  const json::Value* approval = admission.find("nativeApproval");
  // No proof may be present yet, because the approval is still to be signed. substr(7) drops
  // "sha256:", so a digest that starts sha256:3f must come with an approval id that starts ata_3f.
  if (approval == nullptr || !approval->is_object() || approval->find("proof") != nullptr ||
      !member_equals(*approval, "requestDigest", r.requestDigest) ||
      !member_equals(*approval, "contract", kNativeApprovalContract) ||
      !member_equals(*approval, "approvalId", "ata_" + r.requestDigest.substr(7))) {
    return transition_mismatched();
  }
  const json::Value& statement = *signed_approval;
  // The statement is the JSON inside the signing message, the part a signature will cover, so it
  // is checked against the session directly and not just through the admission.
  if (!statement.is_object() || !member_equals(statement, "requestDigest", r.requestDigest) ||
      !member_equals(statement, "principalId", session.principalId) ||
      !member_equals(statement, "applicationId", session.applicationId) ||
      !member_equals(statement, "appInstanceId", session.appInstanceId)) {
    return transition_mismatched();
  }
  // The approval must say the same as the text to be signed. Its contract and approvalId were
  // pinned above, so equality pins them in the statement as well.
  for (std::string_view key : {"contract", "approvalId", "requestDigest", "sessionRef", "issuedAt", "expiresAt"}) {
    if (member_differs(*approval, statement, key)) return transition_mismatched();
  }
  // The move takes over the contents of response, so r and the references and pointers taken from
  // it must not be read past this point. The expectation starts empty because prepared_transition
  // needs an AcceptedPreparation and reads nothing but its response.
  AcceptedPreparation accepted{std::move(*response), {}};
  auto expectation = keystead::verify_protected_failover_configuration(prepared_transition(accepted));
  if (!expectation) return unexpected(expectation.error());
  accepted.expectation = std::move(*expectation);
  return accepted;
}

// The failover check above takes its values from here too, so what was verified is what approval
// is given.
keystead::PreparedAuthorityTransition prepared_transition(const AcceptedPreparation& accepted) {
  return {accepted.response.requestDigest, accepted.response.signingMessage, accepted.response.admission};
}

Result<AcceptedPreparation, CoreError> request_authority_transition_preparation(
    const custody::CredentialStore& store, const Url& userauth_endpoint, const session::DesktopLinkedSession& session,
    const AuthorityTransitionPrepareRequest& request, const services::HttpClientSettings& http) {
  // Trailing slashes are cut from a copy for the origin check; the request URL is later resolved
  // against the untouched endpoint.
  std::string origin = userauth_endpoint.href();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!keystead::is_valid_https_origin(origin)) return transition_mismatched();
  // Runs before the credential is read, so a malformed request touches neither the store nor the
  // network.
  if (auto checked = check_prepare_request(request); !checked) return unexpected(checked.error());
  const auto identity = session::linked_session_own_identity(session);
  if (auto current = session::verify_linked_session_current(session, identity); !current) {
    return unexpected(current.error());
  }
  auto credential_bytes = custody::read_stored_credential(store, session.applicationId,
                                                          session::installed_session_entry_name(session.appInstanceId));
  if (!credential_bytes.found()) return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired));
  auto credential = session::parse_installed_session_credential(std::string_view(
      reinterpret_cast<const char*>(credential_bytes.bytes().data()), credential_bytes.bytes().size()));
  if (!credential) return unexpected(credential.error());
  // The token goes out in the name of this session, so a credential installed for a different or
  // since replaced session stops the call before sending.
  if (credential->session != session) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));

  auto url = Url::parse(std::string(kAuthorityTransitionPreparePath), userauth_endpoint);
  if (!url) return transition_mismatched();
  services::HttpRequest post;
  post.method = services::HttpMethod::Post;
  post.url = url->href();
  post.json_body = json::write_text(kAuthorityTransitionPrepareRequest, request);
  post.max_response_bytes = session::kTransitionAnswerMaxBytes;
  post.headers.push_back({"authorization", SecretString("Bearer " + std::string(credential->accessToken.view()))});
  auto answer = services::HttpClient(http).send(post);
  if (!answer) {
    // An answer over the size limit counts as a breach of contract, while other send failures keep
    // their cause for the caller.
    if (answer.error().is_over_bound()) return transition_mismatched();
    return unexpected(CoreError::actor_hub_request_failed(std::move(answer.error())));
  }
  if (!answer->is_success()) {
    return unexpected(CoreError::runtime_rejected(answer->status, "authority transition preparation rejected"));
  }
  return accept_preparation_answer(answer->body_text(), request, session);
}

}  // namespace quillmarsh::recovery
