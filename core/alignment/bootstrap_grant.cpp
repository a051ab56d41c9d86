/*
 * Checks two JSON records against the gateway's identity and turns each into a line text for
 * signing. A delivered grant goes through verify_app_bootstrap_grant and then
 * bootstrap_grant_challenge_text; the assertion that answers it goes through
 * verify_device_account_bootstrap_assertion and then bootstrap_grant_assertion_text. The text
 * builders check only that their fields can be read, not that they belong to this app instance, so
 * a caller has to run the matching verify step first. No state is kept between the calls.
 */
#include "core/alignment/bootstrap_grant.hpp"

#include "base/text/identifiers.hpp"
#include "core/alignment/alignment_rules.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto grant_invalid() { return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid)); }

// Tests the shape only; the elements are read later by runtime_family_member. A record that is not
// an object counts as having no families.
bool has_nonempty_family_array(const json::Value& record) {
  const json::Value* families = record.is_object() ? record.find("runtimeFamilies") : nullptr;
  return families != nullptr && families->is_array() && !families->as_array().empty();
}

// Each key's value as a single-line text (empty allowed), or none if any fails.
std::optional<std::vector<std::string_view>> single_line_values(const json::Value& record,
                                                                std::initializer_list<std::string_view> keys) {
  // The views point into the strings held by the record, so the record must outlive the result.
  // Values come back in the order of the keys, which the callers rely on.
  std::vector<std::string_view> values;
  for (std::string_view key : keys) {
    const auto* text = single_line_member(record, key);
    if (text == nullptr) return std::nullopt;
    values.emplace_back(*text);
  }
  return values;
}

}  // namespace

Result<void, CoreError> verify_app_bootstrap_grant(const gateway::GatewayClient& gateway,
                                                   const account_service::desktop::AccountBootstrapDelivery& delivery) {
  const json::Value& grant = delivery.actorGrant;
  const json::Value* target = grant.is_object() ? grant.find("targetApplicationIdentity") : nullptr;
  if (target == nullptr || !target->is_object()) return grant_invalid();
  // These four matches tie the grant to its delivery, to this app instance and to its current key.
  // A grant issued for another instance, or for a key this gateway no longer holds, stops here.
  if (!text_equals(grant, "contract", kAppBootstrapGrantContract) ||
      !text_equals(grant, "grantId", delivery.grantId) ||
      !text_equals(grant, "targetAppInstanceId", gateway.app_instance_id()) ||
      !text_equals(grant, "targetPublicKey", gateway.public_key_text())) {
    return grant_invalid();
  }
  if (!text_equals(grant, "audience", kUserauthAudience) || !text_equals(grant, "scope", "app_bootstrap") ||
      !text_equals(grant, "state", "issued")) {
    return grant_invalid();
  }
  // The application is compared with the gateway, but the signer identity with the delivery that
  // carried the grant.
  if (!text_equals(*target, "applicationId", gateway.application_id()) ||
      !text_equals(*target, "signerIdentity", delivery.audienceSignerIdentity)) {
    return grant_invalid();
  }
  return {};
}

Result<std::string, CoreError> bootstrap_grant_challenge_text(const gateway::GatewayClient& /*gateway*/,
                                                              const json::Value& grant) {
  if (!has_nonempty_family_array(grant)) return grant_invalid();
  // The order of these keys is the order of the values in the signed text. Moving, adding or
  // dropping one changes the text and so the signature made over it.
  auto values = single_line_values(grant, {"grantId", "requestId", "actorRegistrationId", "targetAppInstanceId",
                                           "audience", "challenge", "challengeHash", "expiresAt"});
  if (!values) return grant_invalid();
  auto families = runtime_family_member(grant, "runtimeFamilies");
  if (!families) return grant_invalid();
  return signed_line_text(kAppBootstrapProofContract, *values, *families);
}

Result<void, CoreError> verify_device_account_bootstrap_assertion(const gateway::GatewayClient& gateway,
                                                                  const json::Value& assertion) {
  const json::Value* target = assertion.is_object() ? assertion.find("targetApplicationIdentity") : nullptr;
  if (target == nullptr || !target->is_object()) return grant_invalid();
  if (!text_equals(assertion, "contractFamily", kDeviceAccountAssertionFamily) ||
      !text_equals(assertion, "contractVersion", "1") || !text_equals(assertion, "audience", kUserauthAudience)) {
    return grant_invalid();
  }
  const auto* account_space = text_member(assertion, "accountSpaceId");
  if (account_space == nullptr || !is_valid_account_space_id(*account_space)) return grant_invalid();
  // Only the presence of a usable revision matters here; the value is dropped and read again when
  // the exchange text is built.
  if (!positive_whole_member(assertion, "accountSpaceRevision")) return grant_invalid();
  if (!text_equals(assertion, "targetAppInstanceId", gateway.app_instance_id()) ||
      !text_equals(assertion, "targetPublicKey", gateway.public_key_text())) {
    return grant_invalid();
  }
  if (!text_equals(*target, "applicationId", gateway.application_id())) return grant_invalid();
  const auto* platform = text_member(*target, "platform");
  // The match is exact and case-sensitive, so "Windows" is refused while "windows" passes.
  if (platform == nullptr || (*platform != "windows" && *platform != "macos" && *platform != "linux")) {
    return grant_invalid();
  }
  return {};
}

Result<std::string, CoreError> bootstrap_grant_assertion_text(const gateway::GatewayClient& gateway,
                                                              const json::Value& assertion) {
  if (!has_nonempty_family_array(assertion)) return grant_invalid();
  // The fields are read in three groups because the revision is a number, and the instance id and
  // public key come from the gateway, so neither fits in one list of text keys.
  auto head = single_line_values(assertion, {"bootstrapGrantId", "accountSpaceId"});
  auto revision = positive_whole_member(assertion, "accountSpaceRevision");
  auto middle = single_line_values(assertion, {"actorRegistrationId", "deviceId"});
  auto tail = single_line_values(assertion, {"audience", "actorRuntimeId", "actorSignature", "expiresAt"});
  if (!head || !revision || !middle || !tail) return grant_invalid();
  auto families = runtime_family_member(assertion, "runtimeFamilies");
  if (!families) return grant_invalid();

  // The list holds views, so this string needs a name that lives until the text is built; a
  // temporary would leave a dangling view.
  const std::string revision_text = std::to_string(*revision);
  std::vector<std::string_view> values = *head;
  // The final order is two head values, the revision, two middle values, the gateway's instance id
  // and key, then four tail values: 2 + 1 + 2 + 2 + 4 = 11, with the families passed separately.
  values.emplace_back(revision_text);
  values.insert(values.end(), middle->begin(), middle->end());
  values.emplace_back(gateway.app_instance_id());
  values.emplace_back(gateway.public_key_text());
  values.insert(values.end(), tail->begin(), tail->end());
  return signed_line_text(kDeviceAccountExchangeContract, values, *families);
}

}  // namespace quillmarsh::alignment
