#pragma once

// The protected P-256 key is never held by this process: every use of it
// (describe, create, sign a digest) starts the protected helper program once
// with the request on its command line, reads its one JSON answer and checks
// that answer against the request before trusting it.
//
// The helper file is opened once; its digest is taken from the open file and
// that same open file is started, so a file swapped in at the helper's path
// after the check never runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/sanitized_build.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "core/installation/helper_response.hpp"
#include "quillmarsh/platform/key_guard.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kProtectedHelperRequestContract =
    "quillmarsh.desktop.protected-p256-helper-request.v2";
inline constexpr std::string_view kProtectedHelperResponseContract =
    "quillmarsh.desktop.protected-p256-helper-response.v2";
inline constexpr std::string_view kKeysteadHostKeyScopeContract = "quillmarsh.desktop.keystead-host-key-scope.v1";
inline constexpr std::string_view kKeysteadHostPurpose = "keystead_host";
inline constexpr std::string_view kAccountServicePresencePurpose = "account_service_presence";

// A helper larger than this is not the installed helper. Sanitizer
// instrumentation and its check data roughly double a program, so the
// sanitized test builds, which are never installed for a person, allow the
// real helper the room that costs; every other build keeps 16 MiB.
inline constexpr std::uint64_t kProtectedHelperMaxFileBytes = QM_SANITIZED_BUILD ? 67'108'864 : 16'777'216;
inline constexpr std::chrono::seconds kDescribeLimit{10};
// A signing asks the person once; the approval's own time, to the longest
// bound the key guard takes, fits inside the limit, with room for the
// helper's start and the key use.
inline constexpr std::chrono::seconds kSigningLimit = platform::kProtectedSigningWait.wait;
static_assert(platform::kLongestApprovalTimeout * platform::kProtectedSigningWait.approvals +
                      platform::kProtectedSigningWait.ownWork <=
                  kSigningLimit,
              "the person's approval fits inside a signing's limit");

struct ProtectedPresenceHelper {
  std::string helperPath;
  std::string helperSha256;
  std::string purpose;   // "keystead_host" or "account_service_presence"
  std::string platform;  // "windows", "macos" or "linux"
  std::string keyScope;
  friend bool operator==(const ProtectedPresenceHelper&, const ProtectedPresenceHelper&) = default;
};

struct ProtectedKeyDescriptor {
  std::string publicKey;
  std::string custodyMechanism;
  std::string userPresenceMechanism;
  friend bool operator==(const ProtectedKeyDescriptor&, const ProtectedKeyDescriptor&) = default;
};

// The context's own rules (platform, purpose, digest and scope texts, an
// absolute path); the file itself is checked when it is opened to run.
Outcome<void> check_protected_presence_helper_context(const ProtectedPresenceHelper& helper);

// The context's rules, then the file: not a link, a plain file of at most
// 16 MiB whose SHA-256 is helperSha256.
Outcome<void> check_protected_presence_helper(const ProtectedPresenceHelper& helper);

// The longest request the helper is shown; a longer one is signed without
// being shown, and the person is asked in the helper's generic words.
inline constexpr std::size_t kMaxShownRequestBytes = 393'216;

// A signing helper asks the person only once it has read this byte, the
// first on its standard input (before any request it is shown): its starter
// writes it once its own authentication agent is registered for the
// helper's process, so no other program of the person's can word or answer
// the approval. The other operations ask nothing and read no start.
inline constexpr std::uint8_t kProtectedHelperStartByte = 0x01;
constexpr bool protected_helper_operation_signs(std::string_view operation) {
  return operation != "describe" && operation != "initialize";
}

// One run of the helper with the twelve request arguments; the answer is
// returned when its contract, purpose and scope are this request's and its
// state is not one of the refusals ("protected_presence_" + the state).
// A signing may also show the helper the exact bytes whose SHA-256 the
// digest is ("--request-bytes" and their length, the bytes on its standard
// input), so that the person's approval names what they are.
Outcome<installation::HelperResponse> run_protected_p256_helper(const ProtectedPresenceHelper& helper,
                                                                std::string_view operation,
                                                                std::string_view challenge_ref,
                                                                const crypto::Sha256Digest& digest,
                                                                std::chrono::seconds limit,
                                                                std::optional<std::string_view> shown = std::nullopt);

Outcome<ProtectedKeyDescriptor> describe_protected_p256_key(const ProtectedPresenceHelper& helper);
Outcome<ProtectedKeyDescriptor> initialize_protected_p256_key(const ProtectedPresenceHelper& helper);

// The 64 bytes r then s over exactly the digest given, verified here again
// with the key the helper names. `request`, when given, is the bytes the
// digest is the SHA-256 of, shown to the helper (refused here when it is not).
Outcome<crypto::P256RawSignature> sign_with_protected_p256_key(const ProtectedPresenceHelper& helper,
                                                               std::string_view operation,
                                                               std::string_view challenge_ref,
                                                               const crypto::Sha256Digest& digest,
                                                               std::optional<std::string_view> request = std::nullopt);

Outcome<ProtectedKeyDescriptor> check_protected_helper_descriptor(const ProtectedPresenceHelper& helper,
                                                                  const installation::HelperResponse& response);
Outcome<void> check_protected_helper_policy(const ProtectedPresenceHelper& helper,
                                            const installation::HelperResponse& response);
Outcome<crypto::P256PublicKey> parse_protected_public_key(std::string_view text);

// 64 lower-case hex digits binding a key to one realm, principal and app
// instance.
Outcome<std::string> keystead_host_key_scope(std::string_view realm_id, std::string_view principal_id,
                                             std::string_view app_instance_id);

}  // namespace quillmarsh::keystead
