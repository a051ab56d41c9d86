#include "core/keystead/binding_journal.hpp"

#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/actor_calls.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto refuse() { return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)); }

// A decision may lie at most this far ahead of the clock.
constexpr std::chrono::seconds kDecisionSkew{30};

bool signature_holds(const NativeBindingJournal& journal, std::string_view host_public_key) {
  auto key = crypto::parse_p256_public_key_text(host_public_key);
  auto der = base64_decode(journal.result.signature);
  if (!key || !der) return false;
  const auto digest = crypto::sha256(signing::signing_intent_canonical_text(journal.intent));
  return key->verify_digest_der(digest, *der);
}

}  // namespace

Result<void, CoreError> verify_native_binding_journal(const NativeBindingJournal& journal,
                                                      const services::ActorRequestIdentity& identity,
                                                      std::string_view host_public_key, std::string_view host_key_ref,
                                                      const signing::TrustedAttestationKeys& trusted_keys,
                                                      UtcTime now) {
  const auto& host = journal.host;
  if (auto state = verify_native_host_state(host, identity); !state) return state;
  if (host.publicKey != host_public_key || host.state == "revoked" || (host.keyRef && *host.keyRef != host_key_ref)) {
    return refuse();
  }
  if (auto bound = build_native_host_key_descriptor(host, journal.intent, host_key_ref); !bound) return bound;
  auto decided_at = parse_rfc3339(journal.result.decidedAt);
  if (!decided_at) return refuse();
  const signing::SigningIntentContext context{.identity = identity, .trusted_keys = trusted_keys, .now = *decided_at};
  if (auto verified = signing::verify_general_signing_intent(journal.intent, context); !verified) return verified;

  const auto& result = journal.result;
  if (journal.contract != kNativeBindingJournalContract || host.state != "binding_required" ||
      *decided_at > now + kDecisionSkew || result.contract != kSigningResultContract || result.outcome != "approved" ||
      result.intentId != journal.intent.intentId || result.intentHash != signing::signing_intent_hash(journal.intent) ||
      result.publicKey != host_public_key || result.keyRef != host_key_ref ||
      !crypto::is_valid_p256_key_text(host_public_key) || !signature_holds(journal, host_public_key)) {
    return refuse();
  }
  return {};
}

}  // namespace quillmarsh::keystead
