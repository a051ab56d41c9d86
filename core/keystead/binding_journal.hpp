#pragma once

// The journal of a host binding in flight, trusted again only after every
// link of it is checked: the host state it started from is this host's and
// still needs binding, the intent binds exactly this host key and was
// attested by a trusted actor key at the time of the decision, and the
// result answers that intent with a signature of this key over its
// canonical text.

#include <string_view>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"
#include "core/keystead/host_records.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::keystead {

// Every refusal is SigningIntentInvalid unless a called check gives its own.
Result<void, services::CoreError> verify_native_binding_journal(const NativeBindingJournal& journal,
                                                                const services::ActorRequestIdentity& identity,
                                                                std::string_view host_public_key,
                                                                std::string_view host_key_ref,
                                                                const signing::TrustedAttestationKeys& trusted_keys,
                                                                UtcTime now);

}  // namespace quillmarsh::keystead
