#pragma once

// The exact JSON forms in which the desktop's host-presence exchanges send
// their records out (compact, every member, in declaration order; or as a
// value that a larger document embeds), and the reader of a record that may
// stand as `null`.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/account_service/records.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::installation {

namespace as = account_service;

std::string keystead_host_presence_enrollment_proof_json(const as::KeysteadHostPresenceEnrollmentProof& proof);
std::string first_native_keystead_host_key_json(const as::FirstNativeKeysteadHostKey& key);
json::Value first_native_keystead_host_key_value(const as::FirstNativeKeysteadHostKey& key);
std::string first_native_keystead_host_user_presence_evidence_json(
    const as::FirstNativeKeysteadHostUserPresenceEvidence& evidence);
json::Value first_native_keystead_host_user_presence_evidence_value(
    const as::FirstNativeKeysteadHostUserPresenceEvidence& evidence);
json::Value first_native_keystead_host_presence_proof_value(const as::FirstNativeKeysteadHostPresenceProof& proof);
json::Value first_native_keystead_host_user_presence_assertion_value(
    const as::FirstNativeKeysteadHostUserPresenceAssertion& assertion);
std::string keystead_host_presence_key_enrollment_json(const as::KeysteadHostPresenceKeyEnrollment& enrollment);
std::string desktop_keystead_host_presence_policy_evidence_json(
    const as::DesktopKeysteadHostPresencePolicyEvidence& evidence);

// `null` (white space around it allowed) gives none; anything else is read
// as the record by its own reader, with that reader's messages.
template <class T>
json::Read<std::optional<T>> read_optional_record(const json::RecordDesc<T>& desc, std::string_view text) {
  json::TextReader reader(text);
  auto first = reader.peek_token();
  if (first && *first == 'n') {
    reader.eat();
    if (auto rest = reader.parse_ident("ull"); !rest) return std::unexpected(rest.error());
    if (auto end = reader.end(); !end) return std::unexpected(end.error());
    return std::optional<T>{};
  }
  auto record = json::read_text(desc, text);
  if (!record) return std::unexpected(record.error());
  return std::optional<T>(std::move(*record));
}

json::Read<std::optional<signing::ContactPointMutationIntentBinding>> read_optional_contact_point_mutation_binding(
    std::string_view text);

}  // namespace quillmarsh::installation
