#include "account-service/src/vault/vault_checks.hpp"

#include "account-service/src/record_predicates.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/length.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;

constexpr bool is_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bytes an identifier or a digest may hold, as ranges of byte values
// (a single byte is a range of one). Every identifier of the vault is tested
// on every open and store: sixteen bytes at a time by range compares where
// the processor has SSE2 (every x86-64 one), the rest through a table made
// from the same ranges.
template <std::size_t N>
struct ByteRanges {
  std::array<std::array<unsigned char, 2>, N> ranges;
  std::array<bool, 256> table;
};

template <std::size_t N>
constexpr ByteRanges<N> byte_ranges(const std::array<std::array<unsigned char, 2>, N>& ranges) {
  ByteRanges<N> set{ranges, {}};
  for (const auto& [low, high] : ranges) {
    for (unsigned c = low; c <= high; ++c) set.table[c] = true;
  }
  return set;
}

using Range = std::array<unsigned char, 2>;
constexpr auto kOpaqueBytes =
    byte_ranges<5>({Range{'0', ':'}, Range{'A', 'Z'}, Range{'a', 'z'}, Range{'-', '.'}, Range{'_', '_'}});
constexpr auto kPresenceBytes = byte_ranges<6>(
    {Range{'0', ':'}, Range{'@', 'Z'}, Range{'a', 'z'}, Range{'-', '.'}, Range{'_', '_'}, Range{'+', '+'}});
constexpr auto kHexBytes = byte_ranges<3>({Range{'0', '9'}, Range{'a', 'f'}, Range{'A', 'F'}});

#if defined(__SSE2__)
// Each of the sixteen bytes in [low, high]: all bits of its byte set, else
// none. A byte less `low`, both unsigned, is at most the range's width
// exactly when it is in the range.
template <unsigned char low, unsigned char high>
[[gnu::always_inline]] inline __m128i in_range(__m128i bytes) noexcept {
  const __m128i above = _mm_sub_epi8(bytes, _mm_set1_epi8(static_cast<char>(low)));
  return _mm_cmpeq_epi8(_mm_min_epu8(above, _mm_set1_epi8(static_cast<char>(high - low))), above);
}

// Which of the sixteen bytes are in one of the ranges, one bit each; every
// range a constant of its own compare.
template <const auto& allowed, std::size_t... k>
[[gnu::always_inline]] inline unsigned sixteen_in(__m128i bytes, std::index_sequence<k...>) noexcept {
  __m128i in = _mm_setzero_si128();
  ((in = _mm_or_si128(in, in_range<allowed.ranges[k][0], allowed.ranges[k][1]>(bytes))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(in));
}

template <const auto& allowed>
[[gnu::always_inline]] inline unsigned sixteen_in(__m128i bytes) noexcept {
  return sixteen_in<allowed>(bytes, std::make_index_sequence<allowed.ranges.size()>());
}

template <class T>
T load(const unsigned char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#endif

// Whether every byte of `text` is in `allowed`. Only the text's own bytes
// are read: a text shorter than sixteen bytes is read as two overlapping
// halves.
template <const auto& allowed>
bool all_bytes_in(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    unsigned all = 0xffff;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) all &= sixteen_in<allowed>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    // The last sixteen bytes, some looked at already, for what is left.
    if (i < n) all &= sixteen_in<allowed>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return all == 0xffff;
  }
  if (n >= 8) {
    const auto bytes = static_cast<long long>(load<std::uint64_t>(p)),
               last = static_cast<long long>(load<std::uint64_t>(p + n - 8));
    return sixteen_in<allowed>(_mm_set_epi64x(last, bytes)) == 0xffff;
  }
  if (n >= 4) {
    const std::uint64_t bytes = load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(p + n - 4)} << 32;
    return (sixteen_in<allowed>(_mm_cvtsi64_si128(static_cast<long long>(bytes))) & 0xff) == 0xff;
  }
#endif
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) all &= allowed.table[p[i]];
  return all;
}

// Length bounds, a letter or digit first, then bytes from the allowed set.
template <const auto& allowed>
bool identifier_rule(std::string_view text, std::size_t low, std::size_t high) noexcept {
  if (text.size() < low || text.size() > high) return false;
  if (!is_alnum(static_cast<unsigned char>(text.front()))) return false;
  return all_bytes_in<allowed>(text);
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

ServiceResult check_failed(AccountServiceError e) { return unexpected(std::move(e)); }

}  // namespace

AccountServiceError invalid_record(std::string_view detail) {
  return AccountServiceError(K::InvalidPublicRecord, std::string(detail));
}

bool is_opaque_identifier(std::string_view text) noexcept { return identifier_rule<kOpaqueBytes>(text, 1, 128); }

bool is_sha256_hex(std::string_view text) noexcept { return text.size() == 64 && all_bytes_in<kHexBytes>(text); }

bool is_p256_key_text(std::string_view text) noexcept {
  return text.starts_with("p256:x963:") && text.size() >= 32 && text.size() <= 4096;
}

std::optional<UtcTime> parse_vault_timestamp(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

bool is_valid_time(std::string_view text) { return parse_vault_timestamp(text).has_value(); }

ServiceResult check_ipc_timestamp(std::string_view text, const Clock& clock) {
  auto t = parse_vault_timestamp(text);
  const UtcTime now = clock.now();
  if (!t || *t < now - std::chrono::seconds(60) || *t > now + std::chrono::seconds(30)) {
    return check_failed(invalid_record("IPC timestamp"));
  }
  return {};
}

namespace {

// Whether a key names secret material once capitals are lowered and blanks,
// hyphens and underscores removed. Every grant key is tested on every open
// and store, so the key is matched against all the names at once as it is
// read, byte by byte, and passed at its first byte that no name has there:
// no key costs an allocation or a copy.
constexpr std::array<std::string_view, 11> kSecretNames = {
    "wif",         "seed",        "password",     "mnemonic",     "privatekey",    "accesstoken",
    "bearertoken", "keysteadkey", "refreshtoken", "sessiontoken", "recoveryfactor"};
constexpr std::size_t kLongestSecretName = 14;

// Each byte as normalised: letters in lower case, the three left out as 0,
// anything else as itself (a zero byte as one no name holds).
constexpr std::array<char, 256> kNormalByte = [] {
  std::array<char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  t[0] = '\x7f';
  t[' '] = t['-'] = t['_'] = 0;
  return t;
}();

// For each place and byte, the names (one bit each) that have that byte
// there; and for each length, the names of that length.
struct SecretNameTable {
  std::array<std::array<std::uint16_t, 256>, kLongestSecretName> at{};
  std::array<std::uint16_t, kLongestSecretName + 1> of_length{};
};
constexpr SecretNameTable kSecretNameTable = [] {
  SecretNameTable t;
  for (std::size_t i = 0; i < kSecretNames.size(); ++i) {
    const auto bit = static_cast<std::uint16_t>(1u << i);
    const std::string_view name = kSecretNames[i];
    for (std::size_t k = 0; k < name.size(); ++k) t.at[k][static_cast<unsigned char>(name[k])] |= bit;
    t.of_length[name.size()] |= bit;
  }
  return t;
}();
static_assert(kSecretNames.size() <= 16);

bool names_secret(std::string_view key) {
  std::uint16_t live = (1u << kSecretNames.size()) - 1;  // the names the key may still be
  std::size_t n = 0;
  for (char c : key) {
    const char f = kNormalByte[static_cast<unsigned char>(c)];
    if (f == 0) continue;
    if (n == kLongestSecretName) return false;
    live &= kSecretNameTable.at[n][static_cast<unsigned char>(f)];
    if (live == 0) return false;
    ++n;
  }
  return (live & kSecretNameTable.of_length[n]) != 0;
}

}  // namespace

bool contains_secret_bearing_key(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::array:
      return std::any_of(value.as_array().begin(), value.as_array().end(),
                         [](const json::Value& v) { return contains_secret_bearing_key(v); });
    case json::Kind::object:
      for (const auto& [key, member] : value.as_object()) {
        if (names_secret(key) || contains_secret_bearing_key(member)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::string audit_account_reference(std::string_view text) {
  const auto digest = crypto::sha256(text);
  return "dav_" + base64url_encode(std::span<const std::uint8_t>(digest.data(), 12));
}

namespace {

// Sorts `ids`; true when one of them is there twice.
bool sort_finding_repeats(IdentifierSet& ids) {
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

}  // namespace

bool check_app_instances(const std::vector<AppInstance>& list, IdentifierSet& ids) {
  ids.clear();
  ids.reserve(list.size());
  for (const auto& a : list) {
    if (!is_opaque_identifier(a.appInstanceId) || !is_opaque_identifier(a.productId) ||
        !one_of(a.status, {"active", "revoked", "stale"}) || !is_valid_time(a.lastSeenAt)) {
      return true;
    }
    ids.push_back(a.appInstanceId);
  }
  return sort_finding_repeats(ids);
}

bool check_enrollment_hosts(const std::vector<EnrollmentHost>& list, const IdentifierSet& app_ids,
                            IdentifierSet& enrollment_ids) {
  enrollment_ids.clear();
  if (app_ids.empty()) return !list.empty();
  enrollment_ids.reserve(list.size());
  for (const auto& h : list) {
    if (!is_opaque_identifier(h.enrollmentId) ||
        !std::binary_search(app_ids.begin(), app_ids.end(), std::string_view(h.appInstanceId)) ||
        !one_of(h.state, {"active", "rotated", "revoked", "expired"}) || !is_valid_time(h.lastValidatedAt)) {
      return true;
    }
    enrollment_ids.push_back(h.enrollmentId);
  }
  return sort_finding_repeats(enrollment_ids);
}

bool check_runtime_families(const std::vector<std::string>& families) {
  return !std::all_of(families.begin(), families.end(), [](const std::string& f) { return is_opaque_identifier(f); });
}

bool is_lowercase_hex_of(std::string_view text, std::size_t n) noexcept { return is_lowercase_hex(text, n); }

bool is_presence_identifier(std::string_view text) noexcept { return identifier_rule<kPresenceBytes>(text, 3, 512); }

bool is_canonical_p256_key_text(std::string_view text) { return crypto::is_valid_p256_key_text(text); }

bool is_canonical_utc_timestamp(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return false;
  return text == format_rfc3339_seconds(*t) || text == format_rfc3339_millis(*t);
}

std::string digest_text(std::string_view bytes) {
  return "sha256:" + lower_hex_encode(crypto::sha256(bytes));
}

bool within_seconds_after(UtcTime a, UtcTime b, std::int64_t seconds) {
  return a > b && a - b <= std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

// ---- stored record checks -----------------------------------------------------

namespace {

// A record whose keys are all fixed by its descriptor names a secret either
// always or never, whatever its values: asked once per kind, on a sample that
// writes every member, instead of on each record.
template <class T>
bool kind_names_secret(const json::RecordDesc<T>& desc, T (*every_member)()) {
  static const bool names = contains_secret_bearing_key(json::to_value(desc, every_member()));
  return names;
}

LocalBootstrapRequest every_member_request() {
  LocalBootstrapRequest r;
  r.runtimeFamilies.emplace_back();
  return r;
}

DeviceAccountRecord every_member_account() {
  DeviceAccountRecord r;
  r.display.detail = "";
  r.enrollmentHosts.emplace_back();
  r.appInstances.emplace_back();
  return r;
}

// Whether the account's compact text is longer than `limit` bytes, without
// writing it when a bound shows it cannot be: the text of an account with
// empty texts and the same number of entries, plus each text at its longest
// escaped form (six bytes per byte) and the longest number.
bool account_projection_length_exceeds(const DeviceAccountRecord& r, std::size_t limit) {
  static const std::size_t empty_length = serialize_device_account_record(every_member_account()).size();
  static const std::array<std::size_t, 2> entry_lengths = [] {
    DeviceAccountRecord one_more_each = every_member_account();
    one_more_each.enrollmentHosts.emplace_back();
    const std::size_t with_host = serialize_device_account_record(one_more_each).size();
    one_more_each.appInstances.emplace_back();
    const std::size_t with_both = serialize_device_account_record(one_more_each).size();
    return std::array<std::size_t, 2>{with_host - empty_length, with_both - with_host};
  }();
  std::size_t texts = r.contract.size() + r.deviceAccountId.size() + r.actorRegistrationId.size() +
                      r.actorAccountSpaceId.size() + r.actorEndpointId.size() + r.display.label.size() +
                      r.display.detail.value_or("").size() + r.deviceFamilyId.size() + r.alignmentState.size() +
                      r.updatedAt.size();
  for (const auto& h : r.enrollmentHosts) {
    texts += h.enrollmentId.size() + h.appInstanceId.size() + h.state.size() + h.lastValidatedAt.size();
  }
  for (const auto& a : r.appInstances) {
    texts += a.appInstanceId.size() + a.productId.size() + a.status.size() + a.lastSeenAt.size();
  }
  const std::size_t hosts = r.enrollmentHosts.size(), apps = r.appInstances.size();
  const std::size_t bound = empty_length + (hosts > 1 ? hosts - 1 : 0) * entry_lengths[0] +
                            (apps > 1 ? apps - 1 : 0) * entry_lengths[1] + 6 * texts + 20;
  if (bound <= limit) return false;
  return serialize_device_account_record(r).size() > limit;
}

}  // namespace

ServiceResult check_registry_record(const DeviceAccountRecord& r) {
  const std::string_view space = r.actorAccountSpaceId;
  const bool space_ok = space.size() >= 4 && space.size() <= 255 && space.starts_with("as_") &&
                        std::all_of(space.begin() + 3, space.end(), [](char c) {
                          return is_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                        });
  const std::size_t detail = r.display.detail ? r.display.detail->size() : 0;
  const bool top_ok =
      r.contract == kRegistryRecordContract && is_opaque_identifier(r.deviceAccountId) &&
      is_opaque_identifier(r.actorRegistrationId) && is_opaque_identifier(r.actorEndpointId) &&
      is_opaque_identifier(r.deviceFamilyId) && space_ok && r.actorAccountSpaceRevision >= 1 &&
      !r.display.label.empty() && r.display.label.size() <= 80 && detail <= 120 && (!r.defaultAccount || r.selected) &&
      one_of(r.alignmentState, {"aligned", "pending", "unavailable", "reconciliation_required", "revoked", "stale"}) &&
      is_valid_time(r.updatedAt);
  if (!top_ok) return check_failed(invalid_record("top-level fields"));
  if (account_projection_length_exceeds(r, 24576)) return check_failed(invalid_record("bounded account projection"));
  if (kind_names_secret(kDeviceAccountRecord, every_member_account)) {
    return check_failed(AccountServiceError(K::SecretMaterialForbidden));
  }
  if (r.appInstances.size() > 64 || r.enrollmentHosts.size() > 64) {
    return check_failed(invalid_record("bounded account projection"));
  }
  IdentifierSet app_ids;
  if (check_app_instances(r.appInstances, app_ids)) return check_failed(invalid_record("appInstances"));
  IdentifierSet enrollment_ids;
  if (check_enrollment_hosts(r.enrollmentHosts, app_ids, enrollment_ids)) {
    return check_failed(invalid_record("enrollmentHosts"));
  }
  return {};
}

ServiceResult check_bootstrap_request(const LocalBootstrapRequest& r) {
  bool ok = r.contract == kBootstrapRequestContract;
  for (const std::string* id : {&r.requestId, &r.deviceAccountId, &r.enrollmentId, &r.sourceAppInstanceId,
                                &r.targetProductId, &r.targetPlatform, &r.targetApplicationId,
                                &r.targetAppInstanceId, &r.targetSignerIdentity}) {
    ok = ok && is_opaque_identifier(*id);
  }
  ok = ok && one_of(r.targetPlatform, {"macos", "linux", "windows"}) && is_p256_key_text(r.targetPublicKey) &&
       is_sha256_hex(r.challengeHash) && !r.runtimeFamilies.empty() && r.runtimeFamilies.size() <= 8 &&
       !check_runtime_families(r.runtimeFamilies) &&
       one_of(r.state, {"pending", "issued", "delivered", "rejected", "expired", "revoked", "completed"});
  if (ok) {
    auto created = parse_vault_timestamp(r.createdAt);
    auto expires = parse_vault_timestamp(r.expiresAt);
    ok = created && expires && *created < *expires;
  }
  if (!ok) return check_failed(invalid_record("local bootstrap request"));
  if (kind_names_secret(kLocalBootstrapRequest, every_member_request)) {
    return check_failed(AccountServiceError(K::SecretMaterialForbidden));
  }
  return {};
}

ServiceResult check_bootstrap_delivery(const BootstrapDelivery& d) {
  bool ok = true;
  for (const std::string* id : {&d.localRequestId, &d.grantId, &d.deviceAccountId, &d.audienceApplicationId,
                                &d.audienceAppInstanceId, &d.audienceSignerIdentity}) {
    ok = ok && is_opaque_identifier(*id);
  }
  ok = ok && d.actorGrantRef.size() >= 31 && d.actorGrantRef.size() <= 256 &&
       d.actorGrantRef.starts_with(kActorGrantRefPrefix) && one_of(d.state, {"issued", "delivered", "revoked"});
  std::optional<UtcTime> issued, expires, delivered;
  const std::string_view delivered_at = d.deliveredAt ? std::string_view(*d.deliveredAt) : std::string_view();
  if (ok) {
    issued = parse_vault_timestamp(d.issuedAt);
    expires = parse_vault_timestamp(d.expiresAt);
    ok = issued && expires && *issued < *expires;
  }
  if (ok && !delivered_at.empty()) {
    delivered = parse_vault_timestamp(delivered_at);
    ok = delivered && *delivered >= *issued && *delivered < *expires;
  }
  if (ok) {
    if (d.state == "issued") ok = delivered_at.empty();
    if (d.state == "delivered") ok = !delivered_at.empty();
  }
  if (!ok) return check_failed(invalid_record("bootstrap delivery"));
  // The grant's bound and its keys' rule in one walk for a grant well within
  // its bound: the bound is judged first, and within it every key was tested.
  bool names_a_secret = false;
  if (json::compact_length_exceeds(d.actorGrant, 16384, names_secret, names_a_secret)) {
    return check_failed(invalid_record("bootstrap delivery"));
  }
  if (names_a_secret) return check_failed(AccountServiceError(K::SecretMaterialForbidden));
  return {};
}

ServiceResult check_delivery_time_window(const BootstrapDelivery& d, const Clock& clock) {
  auto issued = parse_vault_timestamp(d.issuedAt);
  auto expires = parse_vault_timestamp(d.expiresAt);
  const UtcTime now = clock.now();
  if (!issued || !expires || *issued > now + std::chrono::seconds(30) || !(*expires > now)) {
    return check_failed(invalid_record("IPC timestamp"));
  }
  return {};
}

// ---- fresh identity slot -----------------------------------------------------

bool is_pending_candidate(const FreshIdentityCredentialSlotRecord& slot, std::string_view app_instance_id,
                          UtcTime time) {
  if (!validate_fresh_identity_credential_slot(slot) || slot.pendingCandidateAppInstanceId != app_instance_id) {
    return false;
  }
  auto expires = parse_rfc3339(slot.pendingExpiresAt);
  return expires && *expires > time;
}

// ---- snapshot --------------------------------------------------------------

ServiceResult check_presence_binding(std::string_view key, const KeysteadHostPresenceEnrollmentBinding& b) {
  bool ok = key == b.actorRegistrationId && is_presence_identifier(b.actorRealm) &&
            is_presence_identifier(b.principalId) && is_presence_identifier(b.actorRegistrationId) &&
            b.applicationId == kDesktopApplication && is_presence_identifier(b.appInstanceId) &&
            is_presence_identifier(b.signerIdentity) && is_canonical_p256_key_text(b.installationPublicKey) &&
            is_canonical_p256_key_text(b.presencePublicKey) && b.installationPublicKey != b.presencePublicKey &&
            b.enrollmentRef.size() == 53 && b.enrollmentRef.starts_with("khpe_") &&
            is_lowercase_hex(std::string_view(b.enrollmentRef).substr(5), 48) &&
            b.assuranceClass == kPresenceAssuranceClass && is_canonical_utc_timestamp(b.verifiedAt) &&
            one_of(b.state, {"active", "revoked"});
  if (ok) {
    if (b.platform == "windows") {
      ok = b.custodyMechanism == "windows_tpm_cng_p256_non_exportable" &&
           b.userPresenceMechanism == "windows_cng_high_protection_per_use";
    } else if (b.platform == "macos") {
      ok = one_of(b.custodyMechanism,
                  {"macos_keychain_access_control_p256", "macos_secure_enclave_p256_non_exportable"}) &&
           b.userPresenceMechanism == "macos_local_authentication_per_use";
    } else if (b.platform == "linux") {
      ok = b.custodyMechanism == "linux_tpm2_p256_non_exportable" &&
           b.userPresenceMechanism == "linux_polkit_pam_one_use";
    } else {
      ok = false;
    }
  }
  if (!ok) return check_failed(invalid_record("keystead host presence enrollment binding"));
  return {};
}

namespace {

// The members of a map by their keys, for the lookups the checks make of
// every delivery's request and account and every request's account: a
// tree's lookup compares a key at each of its levels, one here hashes it
// once. One table, open addressing, at most half full.
template <class Map>
class KeyIndex {
 public:
  using Entry = typename Map::value_type;

  explicit KeyIndex(const Map& map) {
    std::size_t size = 4;
    while (size < 2 * map.size()) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, nullptr);
    for (const Entry& e : map) {
      std::size_t at = std::hash<std::string_view>{}(e.first) & mask_;
      while (slots_[at] != nullptr) at = (at + 1) & mask_;
      slots_[at] = &e;
    }
  }

  const Entry* find(std::string_view key) const noexcept {
    for (std::size_t at = std::hash<std::string_view>{}(key) & mask_;; at = (at + 1) & mask_) {
      const Entry* e = slots_[at];
      if (e == nullptr || e->first == key) return e;
    }
  }

 private:
  std::vector<const Entry*> slots_;
  std::size_t mask_ = 0;
};

bool hint_ok(const MigrationAccountHint& h, const VaultSnapshot& s) {
  const std::size_t detail = h.display.detail ? h.display.detail->size() : 0;
  return is_opaque_identifier(h.deviceAccountId) && !s.accounts.contains(h.deviceAccountId) &&
         !h.display.label.empty() && h.display.label.size() <= 80 && detail <= 120 && is_valid_time(h.updatedAt);
}

}  // namespace

ServiceResult validate_vault_snapshot(const VaultSnapshot& s) { return validate_vault_snapshot(s, {}); }

ServiceResult validate_vault_snapshot(const VaultSnapshot& s, std::span<const std::uint64_t> checked_audit,
                                      CheckedMembers members) {
  // 1. Bounds.
  if (s.accounts.size() > kMaxAccounts || s.deliveries.size() > kMaxDeliveries ||
      s.bootstrapRequests.size() > kMaxBootstrapRequests || s.lifecycleCompletions.size() > kMaxLifecycleCompletions ||
      s.audit.size() > kMaxAuditEvents || s.accountSyncRevisions.size() > kMaxSyncRevisions ||
      s.keysteadHostPresenceBindings.size() > kMaxPresenceBindings ||
      s.freshIdentityCredentialSlots.size() > kMaxSlots) {
    return check_failed(invalid_record("bounded vault snapshot"));
  }
  // 2. Presence bindings.
  for (const auto& [key, binding] : s.keysteadHostPresenceBindings) {
    if (auto r = check_presence_binding(key, binding); !r) return r;
  }
  // 3. Fresh identity slots.
  for (const auto& [key, slot] : s.freshIdentityCredentialSlots) {
    if (key != slot.physicalAppInstanceId || !is_opaque_identifier(slot.physicalAppInstanceId) ||
        !is_opaque_identifier(slot.activeAppInstanceId) ||
        (!slot.pendingCandidateAppInstanceId.empty() && !is_opaque_identifier(slot.pendingCandidateAppInstanceId)) ||
        !validate_fresh_identity_credential_slot(slot)) {
      return check_failed(invalid_record("fresh identity logical credential slot"));
    }
  }
  // 4. Accounts, then the selection flags across them.
  std::size_t selected = 0;
  std::size_t defaults = 0;
  // An account's own checks depend on nothing but the account.
  for (const auto& [key, member] : s.accounts) {
    const DeviceAccountRecord& account = *member;
    if (members.accounts == nullptr || members.accounts->find(member) == nullptr) {
      if (auto r = check_registry_record(account); !r) return r;
    }
    if (key != account.deviceAccountId) return check_failed(invalid_record("account map key"));
    selected += account.selected ? 1 : 0;
    defaults += account.defaultAccount ? 1 : 0;
  }
  if (selected > 1 || defaults > 1) return check_failed(AccountServiceError(K::AccountChoiceRequired));
  // 5. Deliveries.
  // A delivery's or a request's own checks depend on nothing but the entry.
  const KeyIndex accounts(s.accounts);
  const KeyIndex requests(s.bootstrapRequests);
  for (const auto& [key, member] : s.deliveries) {
    const BootstrapDelivery& d = *member;
    if (members.deliveries == nullptr || members.deliveries->find(member) == nullptr) {
      if (auto r = check_bootstrap_delivery(d); !r) return r;
    }
    const auto* request = requests.find(d.localRequestId);
    const auto* account = accounts.find(d.deviceAccountId);
    bool ok = request != nullptr && account != nullptr && key == d.grantId;
    if (ok) {
      const LocalBootstrapRequest& q = *request->second;
      ok = q.deviceAccountId == d.deviceAccountId && q.targetApplicationId == d.audienceApplicationId &&
           q.targetAppInstanceId == d.audienceAppInstanceId && q.targetSignerIdentity == d.audienceSignerIdentity;
      if (ok && (d.state == "issued" || d.state == "delivered")) {
        ok = accepts_bootstrap_request(account->second, q) && grant_names_account_space(d.actorGrant, account->second);
      }
    }
    if (!ok) return check_failed(invalid_record("bootstrap delivery"));
  }
  // 6. Bootstrap requests.
  for (const auto& [key, member] : s.bootstrapRequests) {
    const LocalBootstrapRequest& q = *member;
    if (members.bootstrapRequests == nullptr || members.bootstrapRequests->find(member) == nullptr) {
      if (auto r = check_bootstrap_request(q); !r) return r;
    }
    if (key != q.requestId || accounts.find(q.deviceAccountId) == nullptr) {
      return check_failed(invalid_record("bootstrap request map key"));
    }
  }
  // 7. Synchronisation revisions.
  for (const auto& [key, revision] : s.accountSyncRevisions) {
    if (accounts.find(key) == nullptr || revision < 1) return check_failed(invalid_record("Actor sync revision"));
  }
  // 8. Lifecycle completions.
  for (const auto& [key, c] : s.lifecycleCompletions) {
    if (key != c.receiptId || !is_opaque_identifier(c.receiptId) || !is_opaque_identifier(c.deviceAccountId) ||
        !is_opaque_identifier(c.enrollmentId) || !is_opaque_identifier(c.callerApplicationId) ||
        !is_opaque_identifier(c.callerAppInstanceId) || c.operation != kLifecycleOperation ||
        !is_valid_time(c.completedAt)) {
      return check_failed(invalid_record("lifecycle completion"));
    }
  }
  // 9. Audit history.
  // An entry's own checks depend on nothing but the entry, so an entry
  // known to have passed them passes them again.
  std::uint64_t previous = 0;
  const auto stamps = s.audit.stamps();
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.audit.size(); ++i) {
    const auto& e = s.audit[i];
    while (k < checked_audit.size() && checked_audit[k] < stamps[i]) ++k;
    const bool checked = k < checked_audit.size() && checked_audit[k] == stamps[i];
    if (e.sequence <= previous || e.sequence > s.revision ||
        (!checked && (!is_opaque_identifier(e.event) || !is_opaque_identifier(e.accountRef) ||
                      !is_opaque_identifier(e.callerApplicationId) || !is_valid_time(e.occurredAt)))) {
      return check_failed(invalid_record("bounded audit history"));
    }
    previous = e.sequence;
  }
  // 10. Legacy lineage.
  if (s.legacyLineage) {
    const auto& l = *s.legacyLineage;
    if (l.contract != kLineageContract || l.sourceSchemaVersion != kLegacyVaultSchemaVersion ||
        !is_sha256_hex(l.sourceFingerprint)) {
      return check_failed(invalid_record("legacy vault lineage"));
    }
  }
  // 11. Migration journal.
  if (!s.migration) return {};
  const auto& j = *s.migration;
  bool ok = j.contract == kMigrationContract && j.sourceSchemaVersion == kLegacyVaultSchemaVersion &&
            is_sha256_hex(j.sourceFingerprint) && s.legacyLineage &&
            s.legacyLineage->sourceSchemaVersion == j.sourceSchemaVersion &&
            s.legacyLineage->sourceRevision == j.sourceRevision &&
            s.legacyLineage->sourceFingerprint == j.sourceFingerprint && j.state == kMigrationState &&
            !j.pendingAccounts.empty() && j.pendingAccounts.size() <= kMaxAccounts;
  std::set<std::string> seen;
  for (const auto& h : j.pendingAccounts) {
    ok = ok && hint_ok(h, s) && seen.insert(h.deviceAccountId).second;
  }
  if (!ok) return check_failed(invalid_record("vault migration journal"));
  if (s.accounts.size() + j.pendingAccounts.size() > kMaxAccounts) return check_failed(invalid_record("bounded vault migration"));
  return {};
}

}  // namespace quillmarsh::account_service
