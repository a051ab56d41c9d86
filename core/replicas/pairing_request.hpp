#pragma once

// The request of the native replica pairing command: one step of the
// read-only replica pairing, named by its "action" and carrying that step's
// inputs beside it (or, in the array form, the action first and the inputs
// after it in order). Reading checks the shape and the kinds only; the
// checks of the contents are the pairing's own, and on this system every
// request that passes them is refused, because the pairing itself is not
// carried out here.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/time/utc_time.hpp"

namespace quillmarsh::replicas {

struct PairingScope {
  std::string role;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
};

struct PrepareFiles {};
struct ListFiles {};
struct PreviewFile {
  std::string fileName;
};
struct BeginTarget {
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::vector<std::string> stores;
  std::int64_t replicaExpiresAt = 0;
  std::string confirmation;
};
struct JoinTarget {
  std::string fileName;
  std::string candidateDigest;
  std::string confirmation;
};
struct List {
  PairingScope scope;
};
struct Export {
  PairingScope scope;
  std::string handle;
};
struct Import {
  PairingScope scope;
  std::string handle;
  std::string fileName;
  std::string candidateDigest;
};
struct Review {
  PairingScope scope;
  std::string handle;
};
struct Confirm {
  PairingScope scope;
  std::string handle;
  std::string displayedFingerprint;
  std::string independentlyCompared;
};
struct Cancel {
  PairingScope scope;
  std::string handle;
};
struct RetireExpired {
  PairingScope scope;
  std::string confirmation;
};

using PairingRequest = std::variant<PrepareFiles, ListFiles, PreviewFile, BeginTarget, JoinTarget, List, Export,
                                    Import, Review, Confirm, Cancel, RetireExpired>;

// The request from the argument's value, or the reader's message.
json::Read<PairingRequest> read_pairing_request(const json::Value& value);

inline constexpr std::string_view kInvalidPairingRequest = "Invalid native replica pairing request.";
inline constexpr std::string_view kInvalidReplicaExpiry = "Invalid replica expiry.";
inline constexpr std::string_view kPairingUnavailable = "Native replica pairing is unavailable on this platform.";
inline constexpr std::string_view kPairingFailed =
    "Native replica pairing failed or was denied. Keep this account selected and check the current pairing, file "
    "and expiry.";
inline constexpr std::string_view kPairingTaskFailed = "Native replica pairing task failed.";

// 1 to 128 bytes of ASCII letters, digits, '.', '-', ':' or '_'.
bool is_runtime_identifier(std::string_view text) noexcept;
// "rpcf_", 32 lower-case hex digits, ".quillmarsh-replica.json".
bool is_replica_file_name(std::string_view text) noexcept;
// Every entry is "profiles" or "continuity_application_state".
bool all_replica_scopes_supported(const std::vector<std::string>& stores) noexcept;
// Some entry is not strictly less (byte-wise) than the one after it.
bool has_unordered_neighbours(const std::vector<std::string>& entries) noexcept;

Outcome<void> validate_pairing_scope(const PairingScope& scope);
Outcome<void> validate_pairing_request(const PairingRequest& request, UtcTime now);

// The body: the request's checks, the expected Device Account's length, and
// then the refusal of this system.
Outcome<void> run_native_replica_pairing(const PairingRequest& request, std::string_view expected_device_account_id,
                                         UtcTime now);

}  // namespace quillmarsh::replicas
