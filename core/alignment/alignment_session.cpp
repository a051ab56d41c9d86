#include "core/alignment/alignment_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/encoding/form_urlencoded.hpp"
#include "base/json/record.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/alignment/alignment_rules.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto session_invalid() { return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid)); }

constexpr std::array<std::string_view, 20> kSessionRequiredKeys = {
    "contractFamily",   "contractVersion",         "alignmentSessionId", "rendezvousNonceHash",
    "initiatorSurface", "approverSurface",         "requestedOutcome",   "targetAppInstanceId",
    "targetApplicationIdentity", "targetPublicKey", "targetPublicKeyHash", "audience",
    "runtimeFamilies",  "state",                   "actorRef",           "actorRuntimeId",
    "actorTrustKeyRef", "rendezvousSignature",     "createdAt",          "expiresAt",
};
constexpr std::array<std::string_view, 4> kSessionOptionalKeys = {"consumeChallenge", "decidedAt", "revokedAt",
                                                                  "consumedAt"};

constexpr std::array<std::string_view, 10> kRendezvousKeys = {
    "contractFamily", "contractVersion",  "alignmentSessionId",  "rendezvousNonce", "actorRef",
    "actorRuntimeId", "actorTrustKeyRef", "targetPublicKeyHash", "expiresAt",       "actorSignature",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether the state takes a usable consume challenge: true, false, or none
// for a state that is not one of the six.
std::optional<bool> state_needs_challenge(std::string_view state) {
  if (state == "approved" || state == "consumed") return true;
  if (state == "awaiting_approval" || state == "rejected" || state == "revoked" || state == "expired") return false;
  return std::nullopt;
}

bool has_usable_consume_challenge(const json::Value& record) {
  const auto* challenge = text_member(record, "consumeChallenge");
  return challenge != nullptr && is_valid_opaque_id(*challenge);
}

bool is_short_code(std::string_view code) {
  if (code.size() != 8) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Exactly these keys, no more and no fewer.
template <std::size_t N>
bool has_exactly_keys(const json::Value& value, const std::array<std::string_view, N>& keys) {
  if (!value.is_object() || value.as_object().size() != N) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.find(key) != nullptr; });
}

}  // namespace

Result<std::string, CoreError> alignment_create_proof_text(const gateway::GatewayClient& gateway,
                                                           const AlignmentCreateProofInput& input) {
  const std::vector<std::string_view> values = {
      input.client_nonce,         input.initiator_surface, input.approver_surface,  kAlignOutcome,
      gateway.app_instance_id(),  input.platform,          gateway.application_id(), input.signer_identity,
      gateway.public_key_text(),  input.audience,          input.expires_at,
  };
  if (!std::all_of(values.begin(), values.end(), is_proof_value)) return session_invalid();
  if (!are_valid_runtime_families(input.runtime_families)) return session_invalid();
  return signed_line_text(kAlignmentCreateProofContract, values, input.runtime_families);
}

Result<std::string, CoreError> sign_alignment_create_proof(const gateway::GatewayClient& gateway,
                                                           const AlignmentCreateProofInput& input) {
  auto text = alignment_create_proof_text(gateway, input);
  if (!text) return unexpected(text.error());
  return gateway::sign_p256_der_base64(gateway, *text);
}

Result<void, CoreError> verify_alignment_session_bootstrap(const json::Value& record,
                                                           const services::ActorRequestIdentity& identity,
                                                           std::string_view expected_public_key,
                                                           const std::vector<std::string>& expected_runtime_families,
                                                           std::string_view expected_session_id,
                                                           std::string_view expected_expires_at) {
  if (!record.is_object()) return session_invalid();
  for (const auto& [key, value] : record.as_object()) {
    if (!contains(kSessionRequiredKeys, key) && !contains(kSessionOptionalKeys, key)) return session_invalid();
  }
  for (std::string_view key : kSessionRequiredKeys) {
    if (record.find(key) == nullptr) return session_invalid();
  }
  auto target_identity =
      json::read_value(services::kVerifiedApplicationIdentity, *record.find("targetApplicationIdentity"));
  if (!target_identity) return unexpected(CoreError::actor_hub_invalid_contract(target_identity.error()));

  const json::Value& families = *record.find("runtimeFamilies");
  if (!families.is_array()) return session_invalid();
  for (const auto& family : families.as_array()) {
    if (!family.is_string()) return session_invalid();
  }
  const std::string key_hash = public_key_hash_hex(expected_public_key);

  const bool same_identity = target_identity->platform == identity.platform &&
                             target_identity->applicationId == identity.applicationId &&
                             target_identity->signerIdentity == identity.signerIdentity;
  if (!text_equals(record, "contractFamily", kAlignmentSessionFamily) ||
      !text_equals(record, "contractVersion", "1") ||
      !text_equals(record, "alignmentSessionId", expected_session_id) ||
      !text_equals(record, "targetAppInstanceId", identity.appInstanceId) || !same_identity ||
      !text_equals(record, "targetPublicKey", expected_public_key) ||
      !text_equals(record, "targetPublicKeyHash", key_hash) || !text_equals(record, "audience", kUserauthAudience)) {
    return session_invalid();
  }
  const auto& listed = families.as_array();
  if (listed.size() != expected_runtime_families.size()) return session_invalid();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].as_string() != expected_runtime_families[i]) return session_invalid();
  }
  if (!text_equals(record, "expiresAt", expected_expires_at)) return session_invalid();

  const auto* state = text_member(record, "state");
  if (state == nullptr) return session_invalid();
  auto needs_challenge = state_needs_challenge(*state);
  if (!needs_challenge || *needs_challenge != has_usable_consume_challenge(record)) return session_invalid();
  return {};
}

std::string actor_base_url_text(const services::ActorClient& client) {
  std::string text = client.base_url.href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<DesktopPendingAlignment, CoreError> begin_keystead_alignment(const json::Value& answer,
                                                                    const services::ActorClient& client,
                                                                    std::string_view public_key_text,
                                                                    const std::vector<std::string>& runtime_families,
                                                                    UtcTime now) {
  if (!has_exactly_keys(answer, std::array<std::string_view, 3>{"session", "rendezvous", "shortCode"})) {
    return session_invalid();
  }
  const json::Value& session = *answer.find("session");
  auto session_id = read_single_line_text_field(session, "alignmentSessionId");
  if (!session_id) return unexpected(session_id.error());
  auto expires_at = read_single_line_text_field(session, "expiresAt");
  if (!expires_at) return unexpected(expires_at.error());

  if (auto checked = verify_alignment_session_bootstrap(session, client.identity, public_key_text, runtime_families,
                                                        *session_id, *expires_at);
      !checked) {
    return unexpected(checked.error());
  }
  if (!text_equals(session, "state", "awaiting_approval")) return session_invalid();

  auto expiry = parse_rfc3339(*expires_at);
  if (!expiry || !(now < *expiry)) return session_invalid();
  if (*expiry - now > std::chrono::seconds(kAlignmentSessionMaxLifetimeSeconds)) return session_invalid();

  const json::Value& rendezvous = *answer.find("rendezvous");
  if (!has_exactly_keys(rendezvous, kRendezvousKeys)) return session_invalid();
  auto field = [&](std::string_view key) -> const json::String* {
    const auto* text = single_line_member(rendezvous, key);
    return (text != nullptr && !text->empty()) ? text : nullptr;
  };
  const auto* nonce = field("rendezvousNonce");
  const auto* key_hash = field("targetPublicKeyHash");
  const std::string computed_hash = public_key_hash_hex(public_key_text);
  const auto* family = field("contractFamily");
  const auto* version = field("contractVersion");
  const auto* rendezvous_session = field("alignmentSessionId");
  const auto* rendezvous_expiry = field("expiresAt");
  if (nonce == nullptr || key_hash == nullptr || family == nullptr || version == nullptr ||
      rendezvous_session == nullptr || rendezvous_expiry == nullptr) {
    return session_invalid();
  }
  const auto* runtime_id = field("actorRuntimeId");
  if (*family != kAlignmentRendezvousFamily || *version != "1" || *rendezvous_session != *session_id ||
      *rendezvous_expiry != *expires_at || *key_hash != computed_hash || !is_valid_opaque_id(*nonce) ||
      runtime_id == nullptr || !is_valid_opaque_id(*runtime_id)) {
    return session_invalid();
  }

  const auto* actor_ref = field("actorRef");
  const auto* trust_key = field("actorTrustKeyRef");
  const auto* signature = field("actorSignature");
  if (actor_ref == nullptr || trust_key == nullptr || signature == nullptr) return session_invalid();
  const std::string deep_link = std::string(kAlignmentDeepLinkBase) + "?" +
                                form_urlencode_pairs({
                                    {"sessionId", *session_id},
                                    {"nonce", *nonce},
                                    {"actor", *actor_ref},
                                    {"runtime", *runtime_id},
                                    {"trustKey", *trust_key},
                                    {"keyHash", computed_hash},
                                    {"expiresAt", *expires_at},
                                    {"signature", *signature},
                                });

  const auto* short_code = text_member(answer, "shortCode");
  if (short_code == nullptr || !is_short_code(*short_code)) return session_invalid();

  return DesktopPendingAlignment{
      .contract = std::string(kPendingAlignmentContract),
      .actorBaseUrl = actor_base_url_text(client),
      .alignmentSessionId = *session_id,
      .rendezvousNonce = *nonce,
      .deepLink = deep_link,
      .shortCode = *short_code,
      .expiresAt = *expires_at,
      .runtimeFamilies = runtime_families,
  };
}

}  // namespace quillmarsh::alignment
