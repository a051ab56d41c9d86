#pragma once

// The desktop's side of one custody operation: a fresh custody helper
// process, checked against the installed policy's digest and started from
// the very file that was checked, one framed request on its standard input
// (closed at once), one bounded framed answer from its standard output,
// bound to the request by the policy binding and a fresh nonce.
//
// Unlike a plain wait for the helper, the whole round trip has a deadline:
// a helper that does not answer and end in time is killed and reaped, so a
// hung helper can never hold the thread that waits for it. Whatever way the
// round trip ends after the start, the helper is reaped before it returns.

#include <chrono>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "core/custody/custody_operation.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/custody/portable_records.hpp"
#include "quillmarsh/platform/key_guard.hpp"

namespace quillmarsh::desktop {

// Long enough for the helper's slowest work (a backup's key derivation, a
// person answering its approval prompt); a bound, not a pace.
inline constexpr std::chrono::milliseconds kCustodyRoundTripDeadline = platform::kCustodyRoundTripWait.wait;
// The person's approvals are part of the helper's work: two of them, each to
// the longest bound the key guard takes, and a minute of the rest fit inside
// the deadline.
static_assert(platform::kCustodyRoundTripWait.approvals * platform::kLongestApprovalTimeout +
                      platform::kCustodyRoundTripWait.ownWork <=
                  kCustodyRoundTripDeadline,
              "a custody round trip waits for the person's approvals");

// What a helper that overruns the deadline yields: its status never came.
inline constexpr std::string_view kCustodyHelperStatusUnavailable =
    "Windows Keystead custody helper status is unavailable";
inline constexpr std::string_view kCustodyPayloadInvalid = "Windows Keystead custody helper payload is invalid";
// What a change reports whose helper the system's authorization authority
// was lost under before it answered (the helper ended unanswered): the
// change may or may not have been made.
inline constexpr std::string_view kApprovalAuthorityLostDuringChange =
    "the system's authorization authority restarted before the custody helper said whether the change was made; it "
    "may have been made: look at the keys this computer keeps now before you make it again";

// The round trip against a given policy; the answer's decoded payload text.
// The operation is cleared on every path once the request is written.
Outcome<SecretString> run_custody_round_trip(const custody::WindowsCustodyPolicy& policy,
                                             custody::PortableCustodyOperation operation,
                                             std::chrono::milliseconds deadline = kCustodyRoundTripDeadline);

// The installed round trip: the policy loaded for the running desktop.
Outcome<SecretString> run_portable_custody_operation(custody::PortableCustodyOperation operation);

// The answers read into their records (the whole payload one value,
// nothing but whitespace after it); a payload of another shape is
// "Windows Keystead custody helper payload is invalid".
Outcome<std::vector<custody::PortableKeyDescriptor>> read_portable_key_descriptors(const SecretString& payload);
// The descriptor list the page is given: the payload's own text, byte for
// byte, when it reads as the list with no unknown key; a list that reads
// only by passing over such keys, written again without them.
Outcome<std::string> portable_key_listing_text(const SecretString& payload);
Outcome<custody::PortableKeyDescriptor> read_portable_key_descriptor(const SecretString& payload);
Outcome<custody::PortableRecoveryPhrasePreparation> read_recovery_phrase_preparation(const SecretString& payload);
Outcome<custody::PortableKeySignature> read_portable_key_signature(const SecretString& payload);
Outcome<custody::KeyImportComparison> read_key_import_comparison(const SecretString& payload);
Outcome<custody::KeyImportReceipt> read_key_import_receipt(const SecretString& payload);
Outcome<custody::EncryptedBackupExport> read_encrypted_backup_export(const SecretString& payload);
Outcome<custody::PortableKeyBundleDescriptor> read_portable_key_bundle_descriptor(const SecretString& payload);

// One frame on a stream: the 4-byte little-endian length, then the bytes.
inline constexpr std::size_t kCustodyFrameHeaderBytes = 4;

}  // namespace quillmarsh::desktop
