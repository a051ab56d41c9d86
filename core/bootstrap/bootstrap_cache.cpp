#include "core/bootstrap/bootstrap_cache.hpp"

#include "base/crypto/hash.hpp"
#include "base/json/canonical.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/bootstrap/bootstrap_rules.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::bootstrap {
namespace {

namespace pf = quillmarsh::platform;

constexpr std::string_view kNotPlain = "Bootstrap storage is not a non-reparse regular file/directory";

Check require_plain_folder(const std::string& folder) {
  auto status = pf::file_status(folder);
  if (!status) return fail(status.error().sentence());
  if (status->kind != pf::FileKind::directory) return fail(std::string(kNotPlain));
  return {};
}

// Why a cache cannot be trusted, and whether the entry itself is damaged (as
// opposed to made for another profile or unreadable for now).
struct CacheFault {
  Failure failure;
  bool damaged = false;
};

using CacheRead = std::expected<std::optional<Record>, CacheFault>;

unexpected<CacheFault> fault(std::string text, bool damaged) {
  return unexpected<CacheFault>(CacheFault{Failure{std::move(text)}, damaged});
}

CacheRead read_cache(const BootstrapCacheProfile& profile) {
  auto status = pf::file_status(profile.cache_file);
  if (!status) {
    if (status.error().code == pf::PlatformErrc::not_found) return std::optional<Record>{};
    return fault(status.error().sentence(), false);
  }
  if (status->kind != pf::FileKind::regular) return fault(std::string(kNotPlain), false);
  auto bytes = pf::read_file(profile.cache_file, kCacheMaxBytes, pf::Links::refuse);
  if (!bytes) {
    switch (bytes.error().code) {
      case pf::PlatformErrc::not_found: return std::optional<Record>{};
      case pf::PlatformErrc::too_large: return fault("Bootstrap cache exceeds limit", true);
      case pf::PlatformErrc::is_link:
      case pf::PlatformErrc::not_regular_file: return fault(std::string(kNotPlain), false);
      default: return fault(bytes.error().sentence(), false);
    }
  }
  auto record = read_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return fault("Bootstrap cache corrupt", true);
  if (record->network != profile.network_id || record->scope != profile.scope || !record->genesis.is_object()) {
    return fault("Bootstrap cache profile mismatch", false);
  }
  for (const auto& [name, hash] : record->genesis.as_object()) {
    const json::Value* pinned = profile.chain_genesis.is_object() ? profile.chain_genesis.find(name) : nullptr;
    if (pinned == nullptr || *pinned != hash) return fault("Bootstrap cached genesis mismatch", false);
  }
  auto wire = json::parse(record->wire);
  if (!wire) return fault("Bootstrap cached wire corrupt", true);
  static const json::Value null_value;
  const json::Value* payload = wire->find("payload");
  if (payload == nullptr) payload = &null_value;
  auto payload_text = json::require_canonical_json(*payload);
  if (!payload_text) return fault(payload_text.error().message, true);
  const json::Value* sequence = payload->is_object() ? payload->find("sequence") : nullptr;
  if (crypto::to_hex(crypto::sha256(*payload_text)) != record->checkpoint.payloadSha256 || sequence == nullptr ||
      sequence->kind() != json::Kind::unsigned_integer || sequence->as_unsigned() != record->checkpoint.sequence) {
    return fault("Bootstrap cache checkpoint corrupt", true);
  }
  return std::optional<Record>(std::move(*record));
}

Check write_cache(const BootstrapCacheProfile& profile, std::string_view document, const VerifiedNetworkBootstrap& v) {
  const Record record{profile.network_id, profile.scope, profile.chain_genesis,
                      Checkpoint{v.sequence, v.payloadSha256}, std::string(document)};
  const std::string text = write_record(record);
  // Written beside the cache file, flushed and moved over it in one step; a
  // failed write removes the temporary file and leaves the old cache whole.
  auto written = pf::write_file_durably(
      profile.cache_file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return fail(written.error().sentence());
  return {};
}

// Store with the lock already held. A damaged cache entry is never trusted,
// but it does not block for good: a freshly verified document replaces it.
Outcome<VerifiedNetworkBootstrap> store_locked(const BootstrapCacheProfile& profile, std::string_view document,
                                               std::uint64_t now) {
  auto cached = read_cache(profile);
  std::optional<Record> record;
  if (cached) {
    record = std::move(*cached);
  } else if (!cached.error().damaged) {
    return unexpected(cached.error().failure);
  }
  std::optional<Checkpoint> checkpoint;
  if (record) checkpoint = record->checkpoint;
  auto verified = verify_network_bootstrap(document, profile.policy_text, now, checkpoint);
  if (!verified) return verified;
  if (record && record->wire == document && record->genesis == profile.chain_genesis) return verified;
  if (auto w = write_cache(profile, document, *verified); !w) return unexpected(w.error());
  return verified;
}

}  // namespace

Outcome<BootstrapCacheProfile> open_bootstrap_cache_profile(const std::string& cache_folder,
                                                            std::string_view policy_text) {
  if (auto plain = require_plain_folder(cache_folder); !plain) return unexpected(plain.error());
  auto canonical = pf::canonical_path(cache_folder);
  if (!canonical) return fail(canonical.error().sentence());
  if (policy_text.size() > kBootstrapMaxBytes) return fail("Bootstrap policy exceeds limit");
  auto policy = json::parse(policy_text);
  if (!policy) return fail(policy.error().sentence());
  const json::Value* network = policy->find("networkId");
  if (network == nullptr || !network->is_string()) return fail("Bootstrap network missing");
  const json::Value* scope = policy->find("scope");
  if (scope == nullptr || !scope->is_string()) return fail("Bootstrap scope missing");

  BootstrapCacheProfile profile;
  profile.cache_folder = std::move(*canonical);
  profile.profile_id =
      crypto::to_hex(crypto::sha256(json::write_compact(json::Value(json::Value::Array{*network, *scope}))));
  profile.cache_file = pf::join_path(profile.cache_folder, profile.profile_id + ".json");
  profile.lock_name = "Local\\QuillmarshBootstrap-" + profile.profile_id;
  profile.policy_text = std::string(policy_text);
  profile.network_id = network->as_string();
  profile.scope = scope->as_string();
  if (const json::Value* genesis = policy->find("chainGenesis")) profile.chain_genesis = *genesis;
  return profile;
}

namespace {

std::mutex& process_turn() {
  static std::mutex turn;
  return turn;
}

// A thread that already holds the cache and asks again is told "busy", as
// another process would be, instead of waiting on itself.
thread_local bool holds_turn = false;

}  // namespace

BootstrapCacheLock::BootstrapCacheLock(std::unique_lock<std::mutex> turn, platform::FileLock lock)
    : turn_(std::move(turn)), lock_(std::move(lock)) {}

BootstrapCacheLock::~BootstrapCacheLock() {
  if (turn_.owns_lock()) holds_turn = false;
}

Outcome<BootstrapCacheLock> lock_bootstrap_cache(const BootstrapCacheProfile& profile) {
  if (auto plain = require_plain_folder(profile.cache_folder); !plain) return unexpected(plain.error());
  if (holds_turn) return fail("Bootstrap cache is busy; retry");
  std::unique_lock<std::mutex> turn(process_turn());
  // The session-wide named lock stands as an exclusive lock on a file beside
  // the cache, named after the profile: every process of the user that uses
  // this cache meets it, and a holder that dies releases it.
  auto lock = pf::try_lock_file(pf::join_path(profile.cache_folder, ".QuillmarshBootstrap-" + profile.profile_id + ".lock"));
  if (!lock) {
    if (lock.error().code == pf::PlatformErrc::busy) return fail("Bootstrap cache is busy; retry");
    return fail("Bootstrap cache mutex could not be created");
  }
  holds_turn = true;
  return BootstrapCacheLock(std::move(turn), std::move(*lock));
}

Outcome<std::optional<Record>> read_bootstrap_cache(const BootstrapCacheProfile& profile) {
  auto cached = read_cache(profile);
  if (!cached) return unexpected(cached.error().failure);
  return std::move(*cached);
}

Outcome<VerifiedNetworkBootstrap> store_bootstrap_cache(const BootstrapCacheProfile& profile, std::string_view document,
                                                        std::uint64_t now) {
  if (auto first = verify_network_bootstrap(document, profile.policy_text, now, std::nullopt); !first) return first;
  auto lock = lock_bootstrap_cache(profile);
  if (!lock) return unexpected(lock.error());
  return store_locked(profile, document, now);
}

Outcome<VerifiedNetworkBootstrap> load_verified_bootstrap(const BootstrapCacheProfile& profile,
                                                          std::string_view document, std::uint64_t now) {
  auto installed = verify_network_bootstrap(document, profile.policy_text, now, std::nullopt);
  std::optional<Record> record;
  {
    auto lock = lock_bootstrap_cache(profile);
    if (!lock) return unexpected(lock.error());
    auto cached = read_cache(profile);
    if (!cached) {
      // A damaged entry is never used; only a document that verifies on its
      // own may take its place.
      if (!cached.error().damaged || !installed) return unexpected(cached.error().failure);
    } else {
      record = std::move(*cached);
    }
    if (record && !(installed && installed->sequence >= record->checkpoint.sequence)) {
      return verify_network_bootstrap(record->wire, profile.policy_text, now, record->checkpoint);
    }
    if (!installed) return installed;
  }
  // Storing takes the lock again and reads the cache afresh: another process
  // may have changed it in between.
  return store_bootstrap_cache(profile, document, now);
}

}  // namespace quillmarsh::bootstrap
