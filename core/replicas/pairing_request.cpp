/*
 * Turns a JSON value into one of twelve pairing steps, then checks the contents of that step.
 * Reading finds the action's position in kTags, and read_variant maps that index to the record
 * that fills the matching struct. Validation visits the variant with Check, whose overloads share
 * the scope, handle, file name and digest checks. run_native_replica_pairing validates the request
 * before the account id and ends in a refusal even when both pass. No state is kept between calls,
 * and the current time comes in as an argument.
 */
#include "core/replicas/pairing_request.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

#include "base/json/record.hpp"
#include "base/text/digest_text.hpp"
#include "base/json/action_tagged.hpp"

namespace quillmarsh::replicas {
namespace {

using json::field;
using json::record;

// Defined ahead of the records below because they take it as the description of their nested
// scope; objects like these are initialized in the order they are defined within the file.
const auto kPairingScope = record<PairingScope>("PairingScope", field("role", &PairingScope::role),
                                                field("runtimeFamilyId", &PairingScope::runtimeFamilyId),
                                                field("runtimeNetworkLaneId", &PairingScope::runtimeNetworkLaneId));

// Each variant's record is named as the messages name it.
const auto kPrepareFiles = record<PrepareFiles>("variant PairingRequest::PrepareFiles");
const auto kListFiles = record<ListFiles>("variant PairingRequest::ListFiles");
const auto kPreviewFile =
    record<PreviewFile>("variant PairingRequest::PreviewFile", field("fileName", &PreviewFile::fileName));
const auto kBeginTarget = record<BeginTarget>(
    "variant PairingRequest::BeginTarget", field("runtimeFamilyId", &BeginTarget::runtimeFamilyId),
    field("runtimeNetworkLaneId", &BeginTarget::runtimeNetworkLaneId), field("stores", &BeginTarget::stores),
    field("replicaExpiresAt", &BeginTarget::replicaExpiresAt), field("confirmation", &BeginTarget::confirmation));
const auto kJoinTarget =
    record<JoinTarget>("variant PairingRequest::JoinTarget", field("fileName", &JoinTarget::fileName),
                       field("candidateDigest", &JoinTarget::candidateDigest),
                       field("confirmation", &JoinTarget::confirmation));
const auto kList = record<List>("variant PairingRequest::List", field("scope", &List::scope, kPairingScope));
// The order of the fields matters as well as their names: in the array form an export is the
// action, then the scope, then the handle.
const auto kExport = record<Export>("variant PairingRequest::Export", field("scope", &Export::scope, kPairingScope),
                                    field("handle", &Export::handle));
const auto kImport = record<Import>("variant PairingRequest::Import", field("scope", &Import::scope, kPairingScope),
                                    field("handle", &Import::handle), field("fileName", &Import::fileName),
                                    field("candidateDigest", &Import::candidateDigest));
const auto kReview = record<Review>("variant PairingRequest::Review", field("scope", &Review::scope, kPairingScope),
                                    field("handle", &Review::handle));
const auto kConfirm = record<Confirm>(
    "variant PairingRequest::Confirm", field("scope", &Confirm::scope, kPairingScope),
    field("handle", &Confirm::handle), field("displayedFingerprint", &Confirm::displayedFingerprint),
    field("independentlyCompared", &Confirm::independentlyCompared));
const auto kCancel = record<Cancel>("variant PairingRequest::Cancel", field("scope", &Cancel::scope, kPairingScope),
                                    field("handle", &Cancel::handle));
const auto kRetireExpired =
    record<RetireExpired>("variant PairingRequest::RetireExpired",
                          field("scope", &RetireExpired::scope, kPairingScope),
                          field("confirmation", &RetireExpired::confirmation));

// A tag's position here is the number read_variant switches on, so adding or moving a tag means
// changing both: "import" is the eighth entry, index 7, and case 7 reads kImport.
constexpr std::array<std::string_view, 12> kTags = {"prepare_files", "list_files", "preview_file", "begin_target",
                                                    "join_target",   "list",       "export",       "import",
                                                    "review",        "confirm",    "cancel",       "retire_expired"};

// Deduces the step's type from its record and gives the result as the whole variant, so that the
// cases of the switch share one return type.
template <class T>
json::Read<PairingRequest> read_as(const json::RecordDesc<T>& desc, json::Held&& rest) {
  return json::read_variant_as<PairingRequest>(desc, std::move(rest));
}

// The variant stage, over the keys or elements the tag stage passed on.
json::Read<PairingRequest> read_variant(std::size_t tag, json::Held&& rest) {
  switch (tag) {
    case 0: return read_as(kPrepareFiles, std::move(rest));
    case 1: return read_as(kListFiles, std::move(rest));
    case 2: return read_as(kPreviewFile, std::move(rest));
    case 3: return read_as(kBeginTarget, std::move(rest));
    case 4: return read_as(kJoinTarget, std::move(rest));
    case 5: return read_as(kList, std::move(rest));
    case 6: return read_as(kExport, std::move(rest));
    case 7: return read_as(kImport, std::move(rest));
    case 8: return read_as(kReview, std::move(rest));
    case 9: return read_as(kConfirm, std::move(rest));
    case 10: return read_as(kCancel, std::move(rest));
    // Index 11, "retire_expired", lands here; using the default for it also gives each path a
    // return value.
    default: return read_as(kRetireExpired, std::move(rest));
  }
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The shared refusal does not tell which check failed. An expiry outside the calendar is the one
// content failure in validation with a message of its own.
Outcome<void> refuse() { return fail(std::string(kInvalidPairingRequest)); }

// Whole days since 1970 of a count of seconds stay within the calendar of
// the date-time type (years -32767 to 32767).
bool expiry_converts(std::int64_t seconds) noexcept {
  // Rounds toward negative infinity, where plain integer division would truncate toward zero.
  // Second -1 gives -(0 / 86400) - 1 = -1, the last day of 1969, and second -86401 gives -2.
  // Adding 1 before negating keeps the lowest 64-bit value from overflowing.
  const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-(seconds + 1)) / 86400) - 1;
  // The range is tested before the conversion because the calendar's year is a narrow integer: a
  // day count far outside could come out as a wrong year that ok() still accepts.
  if (day < -12'687'428 || day > 11'248'737) return false;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  return date.ok();
}

}  // namespace

json::Read<PairingRequest> read_pairing_request(const json::Value& value) {
  return json::read_action_tagged<PairingRequest>(value, "PairingRequest", kTags, read_variant);
}

bool is_runtime_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  // The ranges are written out, so the result does not depend on the locale, and the bytes of a
  // multi-byte UTF-8 character are refused.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '_';
  });
}

bool is_replica_file_name(std::string_view text) noexcept {
  // The length 61 is 5 for the prefix, 32 for the digits and 24 for the suffix. Once it is
  // checked, the substr below is in range and cannot throw out of this noexcept function.
  if (text.size() != 61 || !text.starts_with("rpcf_") || !text.ends_with(".quillmarsh-replica.json")) return false;
  const std::string_view digits = text.substr(5, 32);
  return std::all_of(digits.begin(), digits.end(), is_lower_hex);
}

// An empty list passes, so a caller that needs at least one store has to check that itself, as the
// BeginTarget check does.
bool all_replica_scopes_supported(const std::vector<std::string>& stores) noexcept {
  return std::all_of(stores.begin(), stores.end(),
                     [](const std::string& s) { return s == "profiles" || s == "continuity_application_state"; });
}

bool has_unordered_neighbours(const std::vector<std::string>& entries) noexcept {
  // Starting at 1 gives each entry a predecessor, and lists of zero or one entry return false.
  // Requiring strictly less catches repeats too: "profiles" twice returns true.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1] < entries[i])) return true;
  }
  return false;
}

Outcome<void> validate_pairing_scope(const PairingScope& scope) {
  if (scope.role != "source" && scope.role != "target") return refuse();
  if (!is_runtime_identifier(scope.runtimeFamilyId) || !is_runtime_identifier(scope.runtimeNetworkLaneId)) {
    return refuse();
  }
  return {};
}

// Dispatches on the step the variant holds. std::visit needs an overload for each alternative, so
// a step added to PairingRequest without a check here does not compile.
Outcome<void> validate_pairing_request(const PairingRequest& request, UtcTime now) {
  struct Check {
    UtcTime now;
    Outcome<void> operator()(const PrepareFiles&) const { return {}; }
    Outcome<void> operator()(const ListFiles&) const { return {}; }
    Outcome<void> operator()(const PreviewFile& r) const {
      return is_replica_file_name(r.fileName) ? Outcome<void>{} : refuse();
    }
    Outcome<void> operator()(const BeginTarget& r) const {
      // Comes first because it has its own message: an expiry outside the calendar is reported as
      // such even when other fields are wrong, while one that is merely too near or too far gets
      // the general refusal.
      if (!expiry_converts(r.replicaExpiresAt)) return fail(std::string(kInvalidReplicaExpiry));
      if (!is_runtime_identifier(r.runtimeFamilyId) || !is_runtime_identifier(r.runtimeNetworkLaneId)) return refuse();
      if (r.confirmation != "START READ-ONLY TARGET PAIRING") return refuse();
      // The expiry has whole seconds only, so whole seconds decide both bounds.
      const std::int64_t current = now.unix_seconds();
      // The lower bound is exclusive and the upper one inclusive. With the clock at 1000, an
      // expiry of 1300 is refused, 1301 and 7777000 are accepted, and 7777001 is refused; the
      // window ends 90 days ahead.
      if (r.replicaExpiresAt <= current + 300) return refuse();
      if (r.replicaExpiresAt > current + 7'776'000) return refuse();
      if (r.stores.empty() || r.stores.size() > 2) return refuse();
      // Two known names in strict order leave three lists that pass: either name alone, or
      // "continuity_application_state" followed by "profiles".
      if (!all_replica_scopes_supported(r.stores) || has_unordered_neighbours(r.stores)) return refuse();
      return {};
    }
    Outcome<void> operator()(const JoinTarget& r) const {
      if (!is_replica_file_name(r.fileName) || !is_hex_sha256_text(r.candidateDigest) ||
          r.confirmation != "JOIN READ-ONLY TARGET PAIRING") {
        return refuse();
      }
      return {};
    }
    Outcome<void> operator()(const List& r) const { return validate_pairing_scope(r.scope); }
    // The common part of the steps that name a handle. Import and Confirm run it before their
    // further fields and hand its failure on unchanged.
    Outcome<void> with_handle(const PairingScope& scope, const std::string& handle) const {
      if (auto ok = validate_pairing_scope(scope); !ok) return ok;
      return is_hex_sha256_text(handle) ? Outcome<void>{} : refuse();
    }
    Outcome<void> operator()(const Export& r) const { return with_handle(r.scope, r.handle); }
    Outcome<void> operator()(const Review& r) const { return with_handle(r.scope, r.handle); }
    Outcome<void> operator()(const Cancel& r) const { return with_handle(r.scope, r.handle); }
    Outcome<void> operator()(const Import& r) const {
      if (auto ok = with_handle(r.scope, r.handle); !ok) return ok;
      if (!is_replica_file_name(r.fileName) || !is_hex_sha256_text(r.candidateDigest)) return refuse();
      return {};
    }
    Outcome<void> operator()(const Confirm& r) const {
      if (auto ok = with_handle(r.scope, r.handle); !ok) return ok;
      if (!is_hex_sha256_text(r.displayedFingerprint) || !is_hex_sha256_text(r.independentlyCompared)) return refuse();
      // Equality alone is not enough: two matching strings that are not digests were already
      // refused above.
      return r.displayedFingerprint == r.independentlyCompared ? Outcome<void>{} : refuse();
    }
    Outcome<void> operator()(const RetireExpired& r) const {
      if (auto ok = validate_pairing_scope(r.scope); !ok) return ok;
      return r.confirmation == "RETIRE EXPIRED LOCAL PAIRINGS" ? Outcome<void>{} : refuse();
    }
  };
  return std::visit(Check{now}, request);
}

Outcome<void> run_native_replica_pairing(const PairingRequest& request, std::string_view expected_device_account_id,
                                         UtcTime now) {
  if (auto ok = validate_pairing_request(request, now); !ok) return ok;
  // The length is counted in bytes and the characters are not examined. A failure here reads the
  // same as a malformed request.
  if (expected_device_account_id.empty() || expected_device_account_id.size() > 256) return refuse();
  return fail(std::string(kPairingUnavailable));
}

}  // namespace quillmarsh::replicas
