/*
 * Writes a signing intent as a canonical text of named lines, hashes that text, reads the
 * operation kind back from it and decides whether an intent may be accepted. The same text feeds
 * both the SHA-256 intent hash and the Ed25519 signature check, so a change to its names, order or
 * encoding alters both. The line-name arrays are shared by the writer and the reader, which keeps
 * the two in step. Verification runs the field, binding, time and broker checks first and the
 * signature last, with a separate error kind for signature failures.
 */
#include "core/signing/signing_intent.hpp"

#include <algorithm>
#include <array>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/protected_profile/enrollment_records.hpp"

namespace quillmarsh::signing {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Encoding the value keeps a line feed or "=" inside it from being taken for the framing. The
// value "1" under requiresInteractiveApproval becomes "requiresInteractiveApproval=MQ" and a line
// feed.
void line(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += '=';
  text += base64url_encode(value);
  text += '\n';
}

// N comes from the names. A braced value list that is too long does not compile, but one that is
// too short does and leaves the last lines empty, so add a name and its value together and at the
// same position.
template <std::size_t N>
void lines(std::string& text, const std::array<std::string_view, N>& names,
           const std::array<std::string_view, N>& values) {
  for (std::size_t i = 0; i < N; ++i) line(text, names[i], values[i]);
}

std::string json_string(std::string_view value) {
  std::string out;
  json::write_string(out, value);
  return out;
}

// The canonical text's line names, in their order: the intent's own, then
// those of each binding the intent carries.
constexpr std::array<std::string_view, 21> kIntentLines{
    "contract", "intentId", "actorHubId", "actorRegistrationRef", "requestedKeyRef", "requestedKeyClass",
    "operationKind", "audience.kind", "audience.id", "networkContext.chainNetworkId",
    "networkContext.runtimeFamilyId", "networkContext.runtimeNetworkLaneId", "payloadHash.algorithm",
    "payloadHash.value", "humanSummary.title", "humanSummary.effect", "humanSummary.risk",
    "requiresInteractiveApproval", "nonce", "createdAt", "expiresAt"};
// The order must match the values listed in signing_intent_canonical_text. The reader recognises
// this section by the "contactPoint." prefix, so a new name needs that prefix too.
constexpr std::array<std::string_view, 11> kContactPointLines{
    "contactPoint.operation",        "contactPoint.principalId",         "contactPoint.subjectId",
    "contactPoint.scope",            "contactPoint.controllerPublicKey", "contactPoint.proposedSetDigest",
    "contactPoint.proposedRevision", "contactPoint.currentSetDigest",    "contactPoint.currentRevision",
    "contactPoint.platform",         "contactPoint.requestDigest"};
// Same pairing with the writer's values, and the "protectedProfileEnrollment." prefix is what the
// reader looks for.
constexpr std::array<std::string_view, 7> kProtectedProfileLines{
    "protectedProfileEnrollment.enrollmentId",         "protectedProfileEnrollment.localApprovingPrincipalId",
    "protectedProfileEnrollment.memberId",             "protectedProfileEnrollment.proposalDigest",
    "protectedProfileEnrollment.initialClosureDigest", "protectedProfileEnrollment.controllerPublicKey",
    "protectedProfileEnrollment.consent"};

// Gives the scope as one compact JSON object with its keys in alphabetical order, built by hand so
// that the bytes stay fixed. A missing contextId is written as null, not left out:
// {"contextId":null,"kind":"public",...}. Added spaces or reordered keys would change the intent
// hash.
std::string scope_text(const ContactPointMutationScope& scope) {
  return "{\"contextId\":" + (scope.contextId ? json_string(*scope.contextId) : std::string("null")) +
         ",\"kind\":" + json_string(scope.kind) + ",\"runtimeFamilyId\":" + json_string(scope.runtimeFamilyId) +
         ",\"runtimeNetworkLaneId\":" + json_string(scope.runtimeNetworkLaneId) + "}";
}

bool is_hex64(std::string_view text, bool any_case) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [any_case](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (any_case && c >= 'A' && c <= 'F');
         });
}

// Checks a contact-point binding against the intent that carries it and the identity making the
// request. The first rule broken returns false, and the caller reports no detail of which one it
// was.
bool contact_point_binding_holds(const ContactPointMutationIntentBinding& binding,
                                 const KeysteadSigningIntent& intent,
                                 const services::ActorRequestIdentity& identity) {
  const auto& current = binding.currentSetDigest;
  if (binding.operation == "enroll") {
    // An enrollment starts from nothing: no current digest, and revision 0 going to 1.
    if (current || binding.currentRevision != 0 || binding.proposedRevision != 1) return false;
  } else if (binding.operation == "advance") {
    // An advance moves up by exactly one, such as 4 to 5. The INT64_MAX test must stay ahead of
    // the addition, which would otherwise overflow a signed integer.
    if (!current || !is_sha256_digest_text(*current) || binding.currentRevision <= 0 ||
        binding.currentRevision == INT64_MAX || binding.proposedRevision != binding.currentRevision + 1) {
      return false;
    }
  } else if (binding.operation == "revoke") {
    // A revocation changes neither revision nor digest: at revision 5 both revisions are 5 and the
    // proposed digest repeats the current one.
    if (!current || !is_sha256_digest_text(*current) || binding.currentRevision <= 0 ||
        binding.proposedRevision != binding.currentRevision || binding.proposedSetDigest != *current) {
      return false;
    }
  } else {
    return false;
  }
  if (binding.principalId != identity.principalId) return false;
  if (intent.humanSummary.risk != "high") return false;
  if (!is_valid_opaque_id(binding.subjectId)) return false;
  const auto& scope = binding.scope;
  if (scope.kind != "public" && scope.kind != "context" && scope.kind != "relationship") return false;
  if (!is_valid_opaque_id(scope.runtimeFamilyId) || !is_valid_opaque_id(scope.runtimeNetworkLaneId)) return false;
  // A public scope must not name a context, while the context and relationship kinds must name a
  // valid one.
  if (scope.kind == "public" ? scope.contextId.has_value()
                             : (!scope.contextId || !is_valid_opaque_id(*scope.contextId))) {
    return false;
  }
  // The scope repeats two ids from the intent's network context, and the copies must agree or the
  // binding would speak for another lane than the intent.
  if (scope.runtimeFamilyId != intent.networkContext.runtimeFamilyId ||
      scope.runtimeNetworkLaneId != intent.networkContext.runtimeNetworkLaneId) {
    return false;
  }
  if (!is_canonical_base64_of_length(binding.controllerPublicKey, 32)) return false;
  if (!is_sha256_digest_text(binding.proposedSetDigest)) return false;
  static constexpr std::array<std::string_view, 5> kPlatforms{"android", "windows", "macos", "linux", "ios"};
  // Agreement with the caller's identity is not enough; the platform must also be on the list, so
  // a name both sides share but the list lacks is refused.
  if (binding.platform != identity.platform ||
      std::find(kPlatforms.begin(), kPlatforms.end(), binding.platform) == kPlatforms.end()) {
    return false;
  }
  // Ties the binding to the payload. This is an exact text comparison, so although the payload
  // hash may use either letter case, the digest must use the same case as the hash.
  return binding.requestDigest == "sha256:" + intent.payloadHash.value;
}

}  // namespace

// Leaves out actorAttestation, since a signature cannot cover itself, and also state, consumedAt
// and cancelledAt, so those can change without altering the hash. Bindings are written when
// present, whatever the operation kind; verify_signing_intent is what ties the two together.
std::string signing_intent_canonical_text(const KeysteadSigningIntent& intent) {
  std::string text;
  const std::string interactive = intent.requiresInteractiveApproval ? "1" : "0";
  lines(text, kIntentLines,
        {intent.contract, intent.intentId, intent.actorHubId, intent.actorRegistrationRef, intent.requestedKeyRef,
         intent.requestedKeyClass, intent.operationKind, intent.audience.kind, intent.audience.id,
         intent.networkContext.chainNetworkId, intent.networkContext.runtimeFamilyId,
         intent.networkContext.runtimeNetworkLaneId, intent.payloadHash.algorithm, intent.payloadHash.value,
         intent.humanSummary.title, intent.humanSummary.effect, intent.humanSummary.risk, interactive, intent.nonce,
         intent.createdAt, intent.expiresAt});
  if (const auto& binding = intent.contactPointMutation) {
    // The value array holds views, so these built strings need names that outlive the call to
    // lines.
    const std::string scope = scope_text(binding->scope);
    const std::string proposed = std::to_string(binding->proposedRevision);
    const std::string current = std::to_string(binding->currentRevision);
    // A missing current digest becomes an empty value, so the number of lines stays the same. The
    // temporary from value_or lives until this call ends.
    lines(text, kContactPointLines,
          {binding->operation, binding->principalId, binding->subjectId, scope, binding->controllerPublicKey,
           binding->proposedSetDigest, proposed, binding->currentSetDigest.value_or(""), current, binding->platform,
           binding->requestDigest});
  }
  if (const auto& binding = intent.protectedProfileEnrollment) {
    lines(text, kProtectedProfileLines,
          {binding->enrollmentId, binding->localApprovingPrincipalId, binding->memberId, binding->proposalDigest,
           binding->initialClosureDigest, binding->controllerPublicKey, binding->consentJson});
  }
  return text;
}

// Checks form only: no signature, time or field rule is applied, so a result does not mean that
// the intent is valid.
std::optional<std::string> read_signing_intent_operation_kind(std::string_view text) {
  // Values pile up across the sections in line order, so the intent's own lines keep their indexes
  // even when a binding follows.
  std::vector<std::string> values;
  // Each line in its turn: its name, "=", canonical unpadded URL-safe base64
  // of the value, a line feed.
  const auto read_lines = [&](const auto& names) {
    for (const auto name : names) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos) return false;
      const auto at = text.substr(0, end);
      // The length test comes before the index so that a line holding just the name is not read
      // past its end. Requiring "=" right after the name refuses a longer name that merely starts
      // the same way.
      if (!at.starts_with(name) || at.size() == name.size() || at[name.size()] != '=') return false;
      auto value = base64url_decode(at.substr(name.size() + 1));
      if (!value) return false;
      values.emplace_back(value->begin(), value->end());
      text.remove_prefix(end + 1);
    }
    return true;
  };
  // values[0] is read only once all the intent lines have parsed, which guarantees that it exists.
  if (!read_lines(kIntentLines) || values[0] != kSigningIntentContract) return std::nullopt;
  // A section is optional, but once its prefix appears all its lines must follow. With the profile
  // section first, a later contact-point section is left over and the text is refused.
  if (text.starts_with("contactPoint.") && !read_lines(kContactPointLines)) return std::nullopt;
  if (text.starts_with("protectedProfileEnrollment.") && !read_lines(kProtectedProfileLines)) return std::nullopt;
  if (!text.empty()) return std::nullopt;
  return values[6];  // operationKind
}

std::string signing_intent_hash(const KeysteadSigningIntent& intent) {
  return crypto::to_hex(crypto::sha256(signing_intent_canonical_text(intent)));
}

// Failures before the signature stage return SigningIntentInvalid; those from the key lookup on
// return SigningIntentAttestationUntrusted, which therefore means the earlier checks passed.
Result<void, CoreError> verify_signing_intent(const KeysteadSigningIntent& intent,
                                              const SigningIntentContext& context) {
  const auto invalid = [] { return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)); };
  const auto& identity = context.identity;
  auto created = parse_rfc3339(intent.createdAt);
  auto expires = parse_rfc3339(intent.expiresAt);
  if (!created || !expires) return invalid();

  const bool contact_kind = intent.operationKind == "contact_point_mutation";
  // Kind and binding must go together both ways: the kind without its binding fails, and so does
  // the binding under another kind.
  const bool contact_ok = contact_kind ? intent.contactPointMutation &&
                                             contact_point_binding_holds(*intent.contactPointMutation, intent, identity)
                                       : !intent.contactPointMutation;
  const bool profile_kind = intent.operationKind == "protected_profile_enrollment";
  // The conditional yields a temporary function object, and binding it to a const reference keeps
  // it alive to the end of the function. The check runs before the contract and time rules below,
  // so it must cope with an intent that would fail them.
  const auto& profile_check = context.protected_profile_check ? context.protected_profile_check
                                                               : ProtectedProfileBindingCheck(
                                                                     protected_profile::verify_protected_profile_binding);
  const bool profile_ok = profile_kind ? intent.protectedProfileEnrollment &&
                                             profile_check(*intent.protectedProfileEnrollment, intent, identity)
                                       : !intent.protectedProfileEnrollment;

  if (intent.contract != kSigningIntentContract || intent.actorRegistrationRef != identity.actorRegistrationId ||
      intent.audience.kind != "actor_hub" || intent.audience.id != intent.actorHubId ||
      intent.requestedKeyClass != "device_manager" || intent.payloadHash.algorithm != "sha256" ||
      !is_hex64(intent.payloadHash.value, true) || !intent.requiresInteractiveApproval ||
      // The intent id is bound as the consume step accepts it (128), though
      // the intent record alone would allow 256.
      !is_valid_opaque_id(intent.intentId) || !is_valid_opaque_id(intent.requestedKeyRef) ||
      intent.nonce.size() < 16) {
    return invalid();
  }
  if (!(*created < *expires)) return invalid();
  // Whole seconds, rounded toward zero.
  std::int64_t lifetime = expires->unix_seconds() - created->unix_seconds();
  // Takes back a second when the fraction falls short: from 0.9 to 301.1 the seconds differ by
  // 301, the result is 300, and the intent still passes the limit.
  if (expires->nanos() < created->nanos()) --lifetime;
  if (lifetime > 300) return invalid();
  // The window includes its start and excludes its end. For 12:00:00 to 12:05:00, a clock at
  // 11:59:30 passes and one at 12:05:00 does not.
  if (context.now < *created - std::chrono::seconds(30) || !(context.now < *expires)) return invalid();
  if (intent.actorAttestation.algorithm != "Ed25519") return invalid();
  if (!contact_ok || !profile_ok) return invalid();
  // Without a broker request this step is skipped. With one, the recomputed hash binds the request
  // to the whole canonical text, not just to the fields compared beside it.
  if (const auto* request = context.broker_request) {
    if (request->intentId != intent.intentId || request->intentHash != signing_intent_hash(intent) ||
        request->requestedKeyClass != intent.requestedKeyClass || request->operationKind != intent.operationKind ||
        request->actorRegistrationId != intent.actorRegistrationRef) {
      return invalid();
    }
  }

  const auto untrusted = [] { return unexpected(CoreError(CoreErrorKind::SigningIntentAttestationUntrusted)); };
  const auto key_bytes = context.trusted_keys.find(intent.actorAttestation.keyId);
  if (key_bytes == context.trusted_keys.end() || key_bytes->second.size() != 32) return untrusted();
  auto key = crypto::Ed25519PublicKey::from_bytes(key_bytes->second);
  if (!key) return untrusted();
  auto signature = base64_decode(intent.actorAttestation.signature);
  if (!signature || signature->size() != 64) return untrusted();
  // The text is rebuilt from the fields just checked, and the signature covers that text itself
  // rather than its hash.
  const std::string text = signing_intent_canonical_text(intent);
  if (!key->verify(crypto::as_bytes(text), *signature)) return untrusted();
  return {};
}

// The replica_enrollment kind has no rule of its own in verify_signing_intent, which would treat
// it as an ordinary kind, so this is where it is turned away.
Result<void, CoreError> verify_general_signing_intent(const KeysteadSigningIntent& intent,
                                                      const SigningIntentContext& context) {
  if (intent.operationKind == "protected_profile_enrollment" || intent.operationKind == "contact_point_mutation" ||
      intent.operationKind == "replica_enrollment") {
    return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid));
  }
  return verify_signing_intent(intent, context);
}

}  // namespace quillmarsh::signing
