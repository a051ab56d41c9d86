/*
 * Judges two pending credential-store entries against the current session and deletes one on
 * request once it proves unable to finish. Inspection and discard share the same checks:
 * check_saved_activation for the activation, check_binding_journal for the binding, which also
 * asks the actor service. Failures are sorted into those that settle the matter and those that may
 * pass, and a discard deletes only on the first kind. resume_binding_journal is the path that
 * submits a journal's result. Nothing is cached between calls, so the stored bytes are read anew
 * and tied to what the person saw by their SHA-256 digest.
 */
#include "core/keystead/pending_host_entries.hpp"

#include "base/json/reader.hpp"
#include "base/text/digest_text.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/binding_journal.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Built from pointer and length, so a zero byte inside the entry does not cut the text short and
// the digest covers all stored bytes.
std::string text_of(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The read has three outcomes: unavailable, found, or neither, which means absent. Callers that
// report to the person test unavailable() first, so a store failure is not mistaken for a missing
// entry.
custody::StoredCredentialRead read_entry(const ProtectedHostEnvironment& environment, const std::string& entry) {
  return custody::read_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry);
}

Result<void, CoreError> delete_entry(const ProtectedHostEnvironment& environment, const std::string& entry) {
  return custody::delete_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry);
}

// The flag set here decides deletion: discard_binding_journal removes a journal only after a
// definitive failure, so an error that could clear up by itself must go through passing().
unexpected<JournalResumeFailure> definitive(CoreError error) { return unexpected(JournalResumeFailure{std::move(error), true}); }
unexpected<JournalResumeFailure> passing(CoreError error) { return unexpected(JournalResumeFailure{std::move(error), false}); }

// Both gone and cancelled make the resume drop the journal without submitting; only live leads to
// a submission.
enum class ActorSide { gone, cancelled, live };

struct CheckedJournal {
  NativeBindingJournal journal;
  ActorSide actor_side = ActorSide::live;
};

// The journal's own checks, then what the actor service says of its
// intent; reads only.
Result<CheckedJournal, JournalResumeFailure> check_binding_journal(const ProtectedHostEnvironment& environment,
                                                                   std::string_view stored,
                                                                   const ProtectedHostKey& key,
                                                                   const signing::TrustedAttestationKeys& keys) {
  const auto& client = environment.client;
  // Parsing and verification come before the actor is asked, so a journal that fails locally is
  // judged definitively even with no network.
  auto journal = parse_native_binding_journal(stored);
  if (!journal) return definitive(journal.error());
  // Derived from the key passed in, not read from the journal, so the journal is held to the host
  // key of this session.
  const std::string key_ref = desktop_key_ref(key.descriptor.publicKey);
  if (auto verified = verify_native_binding_journal(*journal, client.identity, key.descriptor.publicKey, key_ref, keys,
                                                    environment.clock->now());
      !verified) {
    return definitive(verified.error());
  }
  auto current = fetch_keystead_signing_intent(client, journal->intent.intentId);
  if (!current) {
    // The actor no longer holds the intent: nothing is left to finish.
    if (current.error().kind() == CoreErrorKind::ActorHubRejected && current.error().status() == 410) {
      return CheckedJournal{std::move(*journal), ActorSide::gone};
    }
    // 410 also counts as definitive under this rule, so the test for a gone intent has to stay
    // above it. In the other order a journal with nothing left to finish would be reported as a
    // failure instead of being cleared.
    if (is_definitive_actor_refusal(current.error())) return definitive(current.error());
    return passing(current.error());
  }
  // The same intent id is not enough: the actor's intent must match the journalled one in its
  // whole canonical text. This runs before the state is looked at, so a differing intent is
  // refused even when it is cancelled.
  if (signing::signing_intent_canonical_text(*current) != signing::signing_intent_canonical_text(journal->intent)) {
    return definitive(CoreError(CoreErrorKind::SigningIntentInvalid));
  }
  // Any state other than "cancelled" counts as live here; the actor's answer to the submission
  // then decides.
  const ActorSide side = current->state == "cancelled" ? ActorSide::cancelled : ActorSide::live;
  return CheckedJournal{std::move(*journal), side};
}

PendingHostEntryView standing(std::string_view entry, std::string_view word, std::optional<std::string> digest,
                              std::optional<std::string> reason) {
  return PendingHostEntryView{std::string(entry), std::string(word), std::move(digest), std::move(reason)};
}

// The first test that settles the standing returns. A digest is attached from the moment the entry
// is found, so an undecided entry has one unless the store itself could not be read.
PendingHostEntryView inspect_activation(const ProtectedHostEnvironment& environment) {
  const auto read = read_entry(environment, host::first_native_host_pending_entry(environment.client));
  if (read.unavailable()) {
    return standing(kActivationEntryKind, "undecided", std::nullopt,
                    CoreError(CoreErrorKind::CredentialStorageFailed).sentence());
  }
  if (!read.found()) return standing(kActivationEntryKind, "absent", std::nullopt, std::nullopt);
  const std::string stored = text_of(read.bytes());
  std::string digest = sha256_prefixed_hex(stored);
  // Text that does not read as a record is unusable for any session, so this is decided before the
  // realm and host key are needed.
  if (!json::read_text(host::kPendingFirstNativeKeysteadHostActivation, stored)) {
    return standing(kActivationEntryKind, "unusable", std::move(digest), std::string(kSavedActivationUnusable));
  }
  // Without both callbacks the record cannot be compared with the session, which proves nothing
  // against it: undecided, not unusable.
  if (!environment.actor_realm || !environment.host_key) {
    return standing(kActivationEntryKind, "undecided", std::move(digest), std::string(kPendingEntryUndecided));
  }
  auto realm = environment.actor_realm();
  if (!realm) return standing(kActivationEntryKind, "undecided", std::move(digest), realm.error().message);
  auto key = environment.host_key(false);
  if (!key) return standing(kActivationEntryKind, "undecided", std::move(digest), key.error().message);
  if (!check_saved_activation(stored, *realm, environment.client.identity, key->descriptor.publicKey)) {
    return standing(kActivationEntryKind, "unusable", std::move(digest), std::string(kSavedActivationUnusable));
  }
  return standing(kActivationEntryKind, "usable", std::move(digest), std::nullopt);
}

PendingHostEntryView inspect_binding(const ProtectedHostEnvironment& environment) {
  const auto read = read_entry(environment, host::native_binding_pending_entry(environment.client));
  if (read.unavailable()) {
    return standing(kBindingEntryKind, "undecided", std::nullopt,
                    CoreError(CoreErrorKind::GatewayProofUnavailable).sentence());
  }
  if (!read.found()) return standing(kBindingEntryKind, "absent", std::nullopt, std::nullopt);
  const std::string stored = text_of(read.bytes());
  std::string digest = sha256_prefixed_hex(stored);
  // check_binding_journal parses again, but parsing here first lets a malformed journal be called
  // unusable even when the host key or attestation keys cannot be had.
  if (!parse_native_binding_journal(stored)) {
    return standing(kBindingEntryKind, "unusable", std::move(digest), std::string(kBindingJournalUnusable));
  }
  if (!environment.host_key) {
    return standing(kBindingEntryKind, "undecided", std::move(digest), std::string(kPendingEntryUndecided));
  }
  auto key = environment.host_key(false);
  if (!key) return standing(kBindingEntryKind, "undecided", std::move(digest), key.error().message);
  auto keys = installed_attestation_keys(environment);
  if (!keys) return standing(kBindingEntryKind, "undecided", std::move(digest), keys.error().message);
  auto checked = check_binding_journal(environment, stored, *key, *keys);
  if (!checked) {
    // Only a definitive failure becomes "unusable". A timeout or a 503 from the actor gives
    // "undecided" with the error's own sentence.
    if (checked.error().definitive) {
      return standing(kBindingEntryKind, "unusable", std::move(digest), std::string(kBindingJournalUnusable));
    }
    return standing(kBindingEntryKind, "undecided", std::move(digest), checked.error().error.sentence());
  }
  // Also reached when the intent is gone or cancelled: the next resume can clear such a journal by
  // itself, so no discard is needed.
  return standing(kBindingEntryKind, "usable", std::move(digest), std::nullopt);
}

PendingHostEntriesView inspect_both(const ProtectedHostEnvironment& environment) {
  return PendingHostEntriesView{inspect_activation(environment), inspect_binding(environment)};
}

// The stored bytes still have the digest the person was shown: true, false
// (changed or gone), or the store's failure.
Outcome<bool> still_shown(const ProtectedHostEnvironment& environment, const std::string& entry,
                          std::string_view digest) {
  const auto read = read_entry(environment, entry);
  if (read.unavailable()) return fail(std::string(kPendingEntryUndecided));
  // A missing entry gives false, the same as a changed one; only a store failure is an error.
  return read.found() && sha256_prefixed_hex(text_of(read.bytes())) == digest;
}

Outcome<void> discard_saved_activation(const ProtectedHostEnvironment& environment, std::string_view digest) {
  const std::string entry = host::first_native_host_pending_entry(environment.client);
  const auto read = read_entry(environment, entry);
  if (read.unavailable()) return fail(std::string(kPendingEntryUndecided));
  // The digest and the check below use the bytes of this one read, so the record judged is the
  // record the person was shown.
  if (!read.found() || sha256_prefixed_hex(text_of(read.bytes())) != digest) {
    return fail(std::string(kPendingEntryChanged));
  }
  const std::string stored = text_of(read.bytes());
  // A record that cannot be read skips this block and goes straight to deletion, with no realm or
  // key needed.
  if (json::read_text(host::kPendingFirstNativeKeysteadHostActivation, stored)) {
    // A record that reads can be judged only against this session's realm
    // and host key.
    if (!environment.actor_realm || !environment.host_key) return fail(std::string(kPendingEntryUndecided));
    auto realm = environment.actor_realm();
    if (!realm) return fail(std::string(kPendingEntryUndecided));
    auto key = environment.host_key(false);
    if (!key) return fail(std::string(kPendingEntryUndecided));
    // Success of the check is the reason to refuse: an activation that can still be sent must not
    // be discarded.
    if (check_saved_activation(stored, *realm, environment.client.identity, key->descriptor.publicKey)) {
      return fail(std::string(kPendingEntryMayFinish));
    }
  }
  if (!delete_entry(environment, entry)) return fail(std::string(kPendingEntryUndecided));
  return {};
}

Outcome<void> discard_binding_journal(const ProtectedHostEnvironment& environment, std::string_view digest) {
  const std::string entry = host::native_binding_pending_entry(environment.client);
  // Compared before the resume, so a journal other than the one shown is not submitted on the
  // strength of this confirmation.
  auto shown = still_shown(environment, entry, digest);
  if (!shown) return unexpected(shown.error());
  if (!*shown) return fail(std::string(kPendingEntryChanged));
  if (!environment.host_key) return fail(std::string(kPendingEntryUndecided));
  auto key = environment.host_key(false);
  if (!key) return fail(std::string(kPendingEntryUndecided));
  if (auto loaded = reload_protected_session(environment); !loaded) return loaded;
  auto keys = installed_attestation_keys(environment);
  if (!keys) return fail(std::string(kPendingEntryUndecided));
  // One more resume first: a journal that can still be confirmed is
  // finished, never thrown away.
  auto resumed = resume_binding_journal(environment, *key, *keys);
  if (auto loaded = reload_protected_session(environment); !loaded) return loaded;
  // The resume has already removed the entry, whether the actor confirmed the result or the intent
  // was gone or cancelled.
  if (resumed) return {};
  if (!resumed.error().definitive) return fail(std::string(kPendingEntryUndecided));
  // The resume reads the entry for itself and waits on the actor, so the entry may have been
  // replaced since the first comparison. The digest is compared again right before deletion.
  shown = still_shown(environment, entry, digest);
  if (!shown) return unexpected(shown.error());
  if (!*shown) return fail(std::string(kPendingEntryChanged));
  if (!delete_entry(environment, entry)) return fail(std::string(kPendingEntryUndecided));
  return {};
}

}  // namespace

const json::RecordDesc<PendingHostEntryView> kPendingHostEntryView = json::record<PendingHostEntryView>(
    "PendingHostEntryView", json::field("entry", &PendingHostEntryView::entry),
    json::field("standing", &PendingHostEntryView::standing),
    json::optional("digest", &PendingHostEntryView::digest).write_null(),
    json::optional("reason", &PendingHostEntryView::reason).write_null());

// Uses kPendingHostEntryView in its initializer, so it must stay below it: objects in one source
// file are initialized in the order they are defined.
const json::RecordDesc<PendingHostEntriesView> kPendingHostEntriesView = json::record<PendingHostEntriesView>(
    "PendingHostEntriesView", json::field("activation", &PendingHostEntriesView::activation, kPendingHostEntryView),
    json::field("binding", &PendingHostEntriesView::binding, kPendingHostEntryView));

Result<void, JournalResumeFailure> resume_binding_journal(const ProtectedHostEnvironment& environment,
                                                          const ProtectedHostKey& key,
                                                          const signing::TrustedAttestationKeys& keys) {
  const auto& client = environment.client;
  const std::string entry = host::native_binding_pending_entry(client);
  const auto read = read_entry(environment, entry);
  // Covers a missing entry as well as an unavailable store. Neither proves anything about a
  // journal, so the failure is a passing one.
  if (!read.found()) return passing(CoreError(CoreErrorKind::GatewayProofUnavailable));
  auto checked = check_binding_journal(environment, text_of(read.bytes()), key, keys);
  if (!checked) return unexpected(std::move(checked.error()));
  // A failed delete is passing even after the actor confirmed. The journal then stays, and the
  // next resume checks it and, if the intent is still live, submits the same result again.
  const auto forget = [&]() -> Result<void, JournalResumeFailure> {
    if (auto deleted = delete_entry(environment, entry); !deleted) return passing(deleted.error());
    return {};
  };
  if (checked->actor_side != ActorSide::live) return forget();
  const auto& journal = checked->journal;
  auto consumed = submit_keystead_signing_result(client, journal.result);
  if (!consumed) {
    if (is_definitive_actor_refusal(consumed.error())) return definitive(consumed.error());
    return passing(consumed.error());
  }
  // An accepted submission is not enough: the answer must fit this journal's intent and device,
  // otherwise the journal is kept and the failure is definitive.
  if (!consumed_answer_fits(*consumed, journal.intent.intentId, journal.host.deviceId)) {
    return definitive(CoreError(CoreErrorKind::SigningIntentInvalid));
  }
  return forget();
}

bool is_definitive_actor_refusal(const CoreError& error) {
  if (error.kind() != CoreErrorKind::ActorHubRejected) return false;
  const auto status = error.status();
  // So 404, 409 and 422 are definitive, while 401, 403, 408, 429 and anything from 500 up are not.
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

Result<void, CoreError> check_saved_activation(std::string_view stored_text, std::string_view realm,
                                               const services::ActorRequestIdentity& identity,
                                               std::string_view host_public_key) {
  auto pending = json::read_text(host::kPendingFirstNativeKeysteadHostActivation, stored_text);
  // Unreadable text is reported as an invalid activation, so callers that only test for success
  // treat it like a record that fails the check.
  if (!pending) return unexpected(CoreError(CoreErrorKind::FirstNativeHostActivationInvalid));
  return host::check_pending_first_native_host_activation(*pending, realm, identity, host_public_key);
}

Outcome<PendingHostEntriesView> inspect_pending_host_entries(const ProtectedHostEnvironment& environment) {
  // Always returns a view: a store, key or network failure shows up as an "undecided" standing
  // inside it, not as an error.
  return inspect_both(environment);
}

Outcome<PendingHostEntriesView> discard_unusable_pending_host_entry(const ProtectedHostEnvironment& environment,
                                                                    std::string_view entry, std::string_view digest) {
  // Both arguments are checked before the store is touched. Past this line anything that is not
  // the activation is the binding, which the choice below relies on.
  if (entry != kActivationEntryKind && entry != kBindingEntryKind) return fail(std::string(kPendingEntryUnknownKind));
  if (!is_sha256_digest_text(digest)) return fail(std::string(kPendingEntryDigestInvalid));
  auto discarded =
      entry == kActivationEntryKind ? discard_saved_activation(environment, digest) : discard_binding_journal(environment, digest);
  if (!discarded) return unexpected(discarded.error());
  // Inspected afresh after the discard, so the view shows what the store holds now, normally
  // "absent" for the discarded entry.
  return inspect_both(environment);
}

}  // namespace quillmarsh::keystead
