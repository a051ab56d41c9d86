/*
 * Combines three sources into one linked session record: the answer gives the principal, account
 * space, registration, runtime families and expiry, the assertion gives the target application and
 * the actor address, and the gateway gives this app instance's own ids. The builder settles the
 * shape of the JSON first, then reads the fields one by one, and applies the id and family rules
 * last. It returns at the first failure, so a partly filled session never leaves it. Nothing is
 * stored here.
 */
#include "core/alignment/assertion_session.hpp"

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/alignment/alignment_rules.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto assertion_invalid() { return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid)); }

// An unknown provider yields no value, which the builder turns into a failure, so a new provider
// constant needs a line here before its sessions can be built.
std::optional<std::string_view> assurance_class_for(std::string_view auth_provider) {
  if (auth_provider == kAlignmentAuthProvider) return "keystead_aligned";
  if (auth_provider == kDeviceAccountAuthProvider) return "device_account_linked";
  return std::nullopt;
}

// The prefix is cut when present: "actor:abc" gives "abc", and a plain "abc" passes through
// unchanged. A missing actorRef gives an empty string instead of a failure.
std::string actor_base_url_from(const json::Value& assertion) {
  const auto* actor_ref = text_member(assertion, "actorRef");
  if (actor_ref == nullptr) return {};
  constexpr std::string_view kPrefix = "actor:";
  if (actor_ref->starts_with(kPrefix)) return actor_ref->substr(kPrefix.size());
  return *actor_ref;
}

}  // namespace

Result<session::DesktopLinkedSession, CoreError> build_linked_session_from_assertion(
    const gateway::GatewayClient& gateway, const json::Value& answer, const json::Value& assertion,
    std::string_view auth_provider, const Clock& clock) {
  const json::Value* target = assertion.is_object() ? assertion.find("targetApplicationIdentity") : nullptr;
  if (target == nullptr || !target->is_object()) return assertion_invalid();
  const json::Value* families = answer.is_object() ? answer.find("runtimeFamilies") : nullptr;
  if (families == nullptr || !families->is_array()) return assertion_invalid();
  // One non-string element fails the whole call. An empty array passes this loop and is left to
  // are_valid_runtime_families below.
  std::vector<std::string> runtime_families;
  for (const auto& family : families->as_array()) {
    if (!family.is_string()) return assertion_invalid();
    runtime_families.push_back(family.as_string());
  }

  auto principal = read_single_line_text_field(answer, "principalId");
  if (!principal) return unexpected(principal.error());
  auto account_space = read_single_line_text_field(answer, "accountSpaceId");
  if (!account_space) return unexpected(account_space.error());
  auto revision = positive_whole_member(answer, "accountSpaceRevision");
  if (!revision) return assertion_invalid();
  auto registration = read_single_line_text_field(answer, "actorRegistrationId");
  if (!registration) return unexpected(registration.error());

  std::string actor_base_url = actor_base_url_from(assertion);
  // The answer's deviceId is optional; without it the app instance id stands in as the device id.
  const auto* answer_device = text_member(answer, "deviceId");
  std::string device_id = answer_device != nullptr ? *answer_device : gateway.app_instance_id();

  const auto* platform = text_member(*target, "platform");
  const auto* signer = text_member(*target, "signerIdentity");
  if (platform == nullptr || signer == nullptr) return assertion_invalid();

  auto assurance = assurance_class_for(auth_provider);
  if (!assurance) return assertion_invalid();

  std::string linked_at = format_rfc3339_utc_offset(clock.now());

  auto expires_at = read_single_line_text_field(answer, "expiresAt");
  if (!expires_at) return unexpected(expires_at.error());

  // The pointer may be null here, so the comparison below swaps in an empty view instead of
  // dereferencing it.
  const auto* target_application = text_member(*target, "applicationId");
  if (!is_valid_opaque_id(*principal) || !is_valid_account_space_id(*account_space) ||
      !is_valid_opaque_id(*registration) ||
      (target_application == nullptr ? std::string_view() : std::string_view(*target_application)) !=
          gateway.application_id() ||
      !are_valid_runtime_families(runtime_families)) {
    return assertion_invalid();
  }

  // The moves empty the local strings, so they must stay after the checks that read them. Platform
  // and signer are copied because they point into the caller's assertion.
  return session::DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = std::move(*principal),
      .accountSpaceId = std::move(*account_space),
      .accountSpaceRevision = *revision,
      .actorRegistrationId = std::move(*registration),
      .actorBaseUrl = std::move(actor_base_url),
      .deviceId = std::move(device_id),
      .appInstanceId = gateway.app_instance_id(),
      .applicationId = gateway.application_id(),
      .platform = *platform,
      .signerIdentity = *signer,
      .runtimeFamilies = std::move(runtime_families),
      .authProvider = std::string(auth_provider),
      .assuranceClass = std::string(*assurance),
      .linkedAt = std::move(linked_at),
      .expiresAt = std::move(*expires_at),
  };
}

}  // namespace quillmarsh::alignment
