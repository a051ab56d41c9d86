#pragma once

// The account service's content rules: the small field checks every handler
// and the vault share, the checks of records that enter the vault from
// outside (registry records, bootstrap requests, deliveries), the
// fresh-identity slot check, the host-presence binding rule and the whole
// snapshot's validation. All are pure; the callers choose what a failure
// means.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/vault/vault_records.hpp"
#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/time/utc_time.hpp"
#include "core/account_service/account_service_error.hpp"
#include "core/account_service/fresh_identity_slot.hpp"

namespace quillmarsh::account_service {

using ServiceResult = Result<void, AccountServiceError>;

inline constexpr std::string_view kRegistryRecordContract = "quillmarsh.device-account.registry-record.v3";
inline constexpr std::string_view kLegacyRegistryRecordContract = "quillmarsh.device-account.registry-record.v2";
inline constexpr std::string_view kBootstrapRequestContract = "quillmarsh.desktop.local-app-bootstrap-request.v1";
inline constexpr std::string_view kMigrationContract = "quillmarsh.desktop.device-account-vault-migration.v1";
inline constexpr std::string_view kLineageContract = "quillmarsh.desktop.device-account-vault-lineage.v1";
inline constexpr std::string_view kMigrationState = "actor_resynchronization_required";
inline constexpr std::string_view kLifecycleOperation = "device_account_removal";
inline constexpr std::string_view kDesktopApplication = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kPresenceAssuranceClass = "desktop_account_service_local_user_presence";
inline constexpr std::string_view kActorGrantRefPrefix = "actor:device-account-bootstrap:";

// Collection bounds of the snapshot.
inline constexpr std::size_t kMaxAccounts = 32;
inline constexpr std::size_t kMaxDeliveries = 256;
inline constexpr std::size_t kMaxBootstrapRequests = 256;
inline constexpr std::size_t kMaxLifecycleCompletions = 256;
inline constexpr std::size_t kMaxAuditEvents = 512;
inline constexpr std::size_t kMaxSyncRevisions = 32;
inline constexpr std::size_t kMaxPresenceBindings = 32;
inline constexpr std::size_t kMaxSlots = 8;

AccountServiceError invalid_record(std::string_view detail);

// ---- field checks ----------------------------------------------------------

// 1 to 128 bytes; first a letter or digit; letters, digits, '-', '.', ':', '_'.
bool is_opaque_identifier(std::string_view text) noexcept;
// 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text) noexcept;
// "p256:x963:" and 32 to 4096 bytes in all; not decoded.
bool is_p256_key_text(std::string_view text) noexcept;
// 1 to 64 bytes of RFC 3339 with an offset; the instant in UTC.
std::optional<UtcTime> parse_vault_timestamp(std::string_view text);
bool is_valid_time(std::string_view text);
// Readable and within 60 s behind to 30 s ahead of the clock, both ends
// included; else the invalid-record error "IPC timestamp".
ServiceResult check_ipc_timestamp(std::string_view text, const Clock& clock);
// A key, at any depth, that names secret material once capitals are lowered
// and blanks, hyphens and underscores removed.
bool contains_secret_bearing_key(const json::Value& value);
// "dav_" and the unpadded URL-safe base64 of the first 12 bytes of SHA-256.
std::string audit_account_reference(std::string_view text);
// The identifiers of a list, sorted, as views of the list's own texts.
using IdentifierSet = std::vector<std::string_view>;
// True when the list breaks the rule (an identifier given twice included);
// otherwise `ids` holds the list's identifiers.
bool check_app_instances(const std::vector<AppInstance>& list, IdentifierSet& ids);
bool check_enrollment_hosts(const std::vector<EnrollmentHost>& list, const IdentifierSet& app_ids,
                            IdentifierSet& enrollment_ids);
bool check_runtime_families(const std::vector<std::string>& families);
// Exactly n bytes of 0-9 and a-f.
bool is_lowercase_hex_of(std::string_view text, std::size_t n) noexcept;
// 3 to 512 bytes; first a letter or digit; letters, digits, '@', '+', '-',
// '.', ':', '_'.
bool is_presence_identifier(std::string_view text) noexcept;
// "p256:x963:" with the one canonical base64 of a 65-byte point on the curve.
bool is_canonical_p256_key_text(std::string_view text);
// RFC 3339 written back exactly as YYYY-MM-DDTHH:MM:SSZ or with .mmm before Z.
bool is_canonical_utc_timestamp(std::string_view text);
// "sha256:" and the lowercase hex SHA-256 of the bytes.
std::string digest_text(std::string_view bytes);

// a later than b by at most `seconds` (b < a <= b + seconds).
bool within_seconds_after(UtcTime a, UtcTime b, std::int64_t seconds);

// ---- stored record checks -----------------------------------------------------

ServiceResult check_registry_record(const DeviceAccountRecord& record);
ServiceResult check_bootstrap_request(const LocalBootstrapRequest& request);
ServiceResult check_bootstrap_delivery(const BootstrapDelivery& delivery);
ServiceResult check_delivery_time_window(const BootstrapDelivery& delivery, const Clock& clock);

// ---- fresh identity slot -----------------------------------------------------

// The slot check itself is the shared one (fresh_identity_slot.hpp).
bool is_pending_candidate(const FreshIdentityCredentialSlotRecord& slot, std::string_view app_instance_id,
                          UtcTime time);

// ---- snapshot --------------------------------------------------------------

ServiceResult check_presence_binding(std::string_view key, const KeysteadHostPresenceEnrollmentBinding& binding);
ServiceResult validate_vault_snapshot(const VaultSnapshot& snapshot);
// The same, for a snapshot whose audit entries of the stamps in
// `checked_audit` (rising) passed every check of an entry of their own
// before: an entry of a stamp is that entry unchanged, so of those only the
// order and the bound by the revision are checked again. The outcome is the
// full validation's.
//
// And an account, a delivery or a bootstrap request that is the very object
// `members` holds (SharedMember) passed the checks of an entry of its own
// before, as part of a valid snapshot: of those only what ties them to the
// rest of the snapshot is checked again (their map keys, the selection across
// the accounts, the request and the account a delivery names, the account a
// request names).
struct CheckedMembers {
  const MemberPlaces<DeviceAccountRecord>* accounts = nullptr;
  const MemberPlaces<BootstrapDelivery>* deliveries = nullptr;
  const MemberPlaces<LocalBootstrapRequest>* bootstrapRequests = nullptr;
};
ServiceResult validate_vault_snapshot(const VaultSnapshot& snapshot, std::span<const std::uint64_t> checked_audit,
                                      CheckedMembers members = {});

}  // namespace quillmarsh::account_service
