#pragma once

// Signed network bootstrap documents and installed product files for tests.
// A fixed Ed25519 test key signs documents the way a network operator would;
// builders give a valid policy and payload that a test bends one member at a
// time, and writers lay the files out in a temporary folder with their real
// digests, the way an installation would.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::testing {

// The test signing key (a fixed RFC 8032 seed) and its key id.
const crypto::Ed25519PrivateKey& bootstrap_test_key();
const crypto::Ed25519PrivateKey& bootstrap_other_key();
inline constexpr std::string_view kBootstrapTestKeyId = "test-key-1";

inline constexpr std::uint64_t kBootstrapNow = 1'800'000'000;
inline constexpr std::string_view kUserauthOrigin = "https://auth.quillmarsh.example";
inline constexpr std::string_view kActorOrigin = "https://actor.quillmarsh.example";
inline constexpr std::string_view kGenesisHash = "1111111111111111111111111111111111111111111111111111111111111111";

// A public-scope policy naming the test key, the two service origins and
// one chain.
json::Value bootstrap_policy();
// The same for two other service origins (the stand-in services of `make run`).
json::Value bootstrap_policy(std::string_view userauth_origin, std::string_view actor_origin);
// A valid payload for that policy at kBootstrapNow with the given sequence:
// two mirrors, a "userauth" and an "actor" service with realms, defaults
// for both, one chain with one seed.
json::Value bootstrap_payload(std::uint64_t sequence = 7);
// The same with the two services, and their mirrors, at other origins.
json::Value bootstrap_payload(std::uint64_t sequence, std::string_view userauth_origin,
                              std::string_view actor_origin);

// Where a service origin offers the signed bootstrap document.
inline constexpr std::string_view kBootstrapMirrorPath = "/.well-known/quillmarsh/bootstrap.json";

// The canonical envelope text, signed over the payload's canonical text.
std::string sign_bootstrap(const json::Value& payload, const crypto::Ed25519PrivateKey& key = bootstrap_test_key(),
                           std::string_view key_id = kBootstrapTestKeyId);
// The canonical envelope with a signature given as it stands.
std::string bootstrap_envelope(const json::Value& payload, std::string_view key_id, std::string_view signature);

// Pretty text of a value (policies need not be canonical).
std::string pretty(const json::Value& value);

std::string sha256_hex(std::string_view bytes);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file_text(const std::filesystem::path& path);

// Writes "network-bootstrap.json", "network-bootstrap-policy.json" and
// "network-bootstrap-policy.sha256" (the policy's digest and a line feed)
// into folder, creating it.
void write_bootstrap_installation(const std::filesystem::path& folder, std::string_view document,
                                  std::string_view policy);

// A fresh, empty folder under the system's temporary folder, removed when
// the holder goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An installed product and a manual update for it, with real digests.
struct ManualUpdateFiles {
  std::filesystem::path manifest;
  std::filesystem::path artifact;
  std::filesystem::path installed_record;
  std::filesystem::path executable;
  std::string artifact_sha256;
  std::string executable_sha256;
};

struct ManualUpdateScenario {
  std::uint64_t installed_sequence = 10;
  std::uint64_t update_sequence = 11;
  std::string artifact_name = "quillmarsh-setup-1.2.0.exe";
  std::string artifact_bytes = "installer bytes of release 1.2.0";
  // When set, the installed record names this source artifact digest; when
  // "same", the update's own artifact digest.
  std::string installed_source = "";
  std::string product_id = "com.tarnwick.desktop.quillmarsh";
  std::string platform = "windows";
  std::string artifact_kind = "nsis";
};

ManualUpdateFiles write_manual_update(const std::filesystem::path& folder, const ManualUpdateScenario& scenario);
json::Value manual_update_manifest(const ManualUpdateScenario& scenario, std::string_view artifact_sha256);
json::Value installed_product_record(const ManualUpdateScenario& scenario, std::string_view executable_sha256,
                                     std::string_view source_sha256);

}  // namespace quillmarsh::testing
