#pragma once

// The bootstrap cache: per policy profile, the last network bootstrap
// document that was accepted, with its checkpoint. It keeps an installed
// document that is older than an accepted one (a rollback) from being used,
// and keeps a newer accepted document in use when the installed one has
// stopped being valid. Reading and writing a profile's cache are serialized
// among all processes of the user by a non-waiting lock. Within one process
// the callers take turns first: the desktop discovers endpoints from several
// commands at once, and one of its own commands holding the cache for a
// moment must not fail another with "busy".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/bootstrap/bootstrap_records.hpp"
#include "core/bootstrap/verification.hpp"
#include "quillmarsh/platform/file_lock.hpp"

namespace quillmarsh::bootstrap {

inline constexpr std::size_t kCacheMaxBytes = 540672;

struct BootstrapCacheProfile {
  std::string cache_folder;  // canonical
  std::string profile_id;    // SHA-256 hex of ["networkId","scope"]
  std::string cache_file;    // cache_folder / profile_id ".json"
  std::string lock_name;     // "Local\QuillmarshBootstrap-" profile_id
  std::string policy_text;
  std::string network_id;
  std::string scope;
  json::Value chain_genesis;  // null when the policy has none
};

// A held profile lock with this process's turn; released when it goes, the
// file lock before the turn.
class BootstrapCacheLock {
 public:
  BootstrapCacheLock(std::unique_lock<std::mutex> turn, platform::FileLock lock);
  BootstrapCacheLock(BootstrapCacheLock&&) noexcept = default;
  BootstrapCacheLock& operator=(BootstrapCacheLock&&) = delete;
  ~BootstrapCacheLock();

 private:
  std::unique_lock<std::mutex> turn_;
  platform::FileLock lock_;
};

Outcome<BootstrapCacheProfile> open_bootstrap_cache_profile(const std::string& cache_folder,
                                                            std::string_view policy_text);

// "Bootstrap cache mutex could not be created", "Bootstrap cache is busy; retry".
Outcome<BootstrapCacheLock> lock_bootstrap_cache(const BootstrapCacheProfile& profile);

// With the lock held: none, the cached record, or why it cannot be trusted.
Outcome<std::optional<Record>> read_bootstrap_cache(const BootstrapCacheProfile& profile);

// Verifies the document against the cache and keeps it as the new cache
// content; the verified document or the failure text.
Outcome<VerifiedNetworkBootstrap> store_bootstrap_cache(const BootstrapCacheProfile& profile, std::string_view document,
                                                        std::uint64_t now);

// The verified document to use: the installed one, or the cached one when
// the installed one fails or is older.
Outcome<VerifiedNetworkBootstrap> load_verified_bootstrap(const BootstrapCacheProfile& profile,
                                                          std::string_view document, std::uint64_t now);

}  // namespace quillmarsh::bootstrap
