#pragma once

// The argument mode: create, describe or use a non-exportable P-256 key of
// the platform's TPM key storage, every use approved by the person, and
// print one JSON line.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace quillmarsh::custody_helper {

inline constexpr std::string_view kP256RequestContract = "quillmarsh.desktop.protected-p256-helper-request.v2";
inline constexpr std::string_view kP256ResponseContract = "quillmarsh.desktop.protected-p256-helper-response.v2";
// The mechanisms of this platform's keys and presence.
inline constexpr std::string_view kP256CustodyMechanism = "linux_tpm2_p256_non_exportable";
inline constexpr std::string_view kP256PresenceMechanism = "linux_polkit_pam_one_use";

struct ProtectedP256HelperRequest {
  std::string purpose;
  std::string operation;
  std::string challengeRef;
  std::string sha256;
  std::string keyScope;
  // A signing caller may add "--request-bytes" and a length: the exact bytes
  // whose SHA-256 is the digest then follow on standard input, and the
  // approval names what they are.
  std::optional<std::size_t> requestBytes;
};

Outcome<ProtectedP256HelperRequest> parse_protected_p256_request(const std::vector<std::string>& args);
// What a host signing of these bytes is for, in the helper's own words: the
// request's kind read from the bytes themselves, or the generic words for
// bytes it cannot read or of a kind it does not know.
std::string_view host_sign_use(std::string_view request);
std::string derive_protected_p256_key_label(const ProtectedP256HelperRequest& request);
std::string protected_p256_response_line(std::string_view purpose, std::string_view key_scope,
                                         std::string_view state, std::string_view public_key,
                                         std::string_view signature);

// The whole mode; the arguments after the program name. Prints the answer
// line on `out` on success.
Outcome<void> run_protected_p256_mode(const std::vector<std::string>& args, std::FILE* out);

}  // namespace quillmarsh::custody_helper
