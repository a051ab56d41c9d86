#pragma once

// The two entries an interrupted host run leaves in the credential store
// (the saved activation and the signer-binding journal), how each stands
// for the linked session, and the person's way out when one can never
// finish.
//
// Left alone, an entry that can never finish stops every run of this app
// instance for good: a saved activation made for another account, realm or
// host key (or changed on disk) is refused on every run, and a journal whose
// intent the actor no longer answers for, or whose result it will never
// confirm, fails every resume. Neither is ever deleted by a run. The way out
// is the person's: they are shown the entry's digest and confirm; the entry
// is removed only when it still has exactly that digest and, checked again
// at that moment, can verifiably never finish. A store or network failure
// decides nothing and removes nothing, and no other entry or state changes.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kSavedActivationUnusable =
    "The saved activation of this computer cannot be sent for this account and host key. Discard it to activate "
    "again; nothing else changes.";
inline constexpr std::string_view kBindingJournalUnusable =
    "The interrupted signer binding can never be confirmed. Discard it to bind this host again; nothing else "
    "changes.";
// A saved activation that passed every check here but that the actor
// refused for good: sent again it would be refused again on every run.
inline constexpr std::string_view kSavedActivationRefused =
    "Actor refused the saved activation of this computer for good, so it was discarded. Activate again; nothing "
    "else changed.";
inline constexpr std::string_view kPendingEntryChanged =
    "The saved entry changed since it was shown. Nothing was discarded.";
inline constexpr std::string_view kPendingEntryMayFinish =
    "The saved entry may still finish. Nothing was discarded; retry the activation.";
inline constexpr std::string_view kPendingEntryUndecided =
    "Whether the saved entry can finish could not be checked now. Nothing was discarded.";
inline constexpr std::string_view kPendingEntryUnknownKind = "Saved entry must be \"activation\" or \"binding\".";
inline constexpr std::string_view kPendingEntryDigestInvalid = "Saved entry digest is invalid.";

// The names the page uses for the two entries.
inline constexpr std::string_view kActivationEntryKind = "activation";
inline constexpr std::string_view kBindingEntryKind = "binding";

// How one entry stands: "absent"; "usable" (a run sends or finishes it);
// "unusable" (it can never finish for this session: the way out applies);
// "undecided" (the check could not be made now). `digest` is the
// "sha256:" text of the stored bytes whenever the entry exists; `reason` is
// the sentence of an unusable or undecided entry.
struct PendingHostEntryView {
  std::string entry;
  std::string standing;
  std::optional<std::string> digest;
  std::optional<std::string> reason;
  friend bool operator==(const PendingHostEntryView&, const PendingHostEntryView&) = default;
};

struct PendingHostEntriesView {
  PendingHostEntryView activation;
  PendingHostEntryView binding;
  friend bool operator==(const PendingHostEntriesView&, const PendingHostEntriesView&) = default;
};

extern const json::RecordDesc<PendingHostEntryView> kPendingHostEntryView;
extern const json::RecordDesc<PendingHostEntriesView> kPendingHostEntriesView;

// Why the resume of a binding journal did not finish: `definitive` when the
// journal can never be confirmed (it does not verify for this session, host
// key and trusted actor keys; the actor answers for its intent with a
// client refusal or with another intent; or the actor's answer to the
// resubmitted result breaks the confirmation rule). Anything else (the
// store, the network, the actor's own failures, access refusals) may pass.
struct JournalResumeFailure {
  services::CoreError error;
  bool definitive = false;
};

// A refusal that says the actor will never accept a request as it stands:
// a client error other than an access, timing or rate refusal, which may
// pass once the session or the service recovers.
bool is_definitive_actor_refusal(const services::CoreError& error);

// Finishes the journal an earlier run left: resubmits its result and
// removes it on the actor's exact confirmation, or removes it when the
// actor reports the intent gone (410) or cancelled. Every failure leaves
// the journal in place.
Result<void, JournalResumeFailure> resume_binding_journal(const ProtectedHostEnvironment& environment,
                                                          const ProtectedHostKey& key,
                                                          const signing::TrustedAttestationKeys& trusted_keys);

// Whether a saved activation can be sent for this realm, session identity
// and host key; the refusal is the check's own error.
Result<void, services::CoreError> check_saved_activation(std::string_view stored_text, std::string_view realm,
                                                         const services::ActorRequestIdentity& identity,
                                                         std::string_view host_public_key);

// Both entries as they stand. Reads only: nothing is sent that changes
// anything at the actor service, nothing is signed or removed.
Outcome<PendingHostEntriesView> inspect_pending_host_entries(const ProtectedHostEnvironment& environment);

// The person's confirmed discard of one entry ("activation" or "binding")
// that was shown with `digest`. The entry is checked again first: a saved
// activation is removed only when it fails the check against this session;
// a journal is resumed once more and removed only when that fails
// definitively (a resume that succeeds finishes it the ordinary way).
// Answers with both entries as they then stand.
Outcome<PendingHostEntriesView> discard_unusable_pending_host_entry(const ProtectedHostEnvironment& environment,
                                                                    std::string_view entry, std::string_view digest);

}  // namespace quillmarsh::keystead
