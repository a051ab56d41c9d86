#include "custody-helper/src/p256_mode.hpp"

#include <algorithm>
#include <array>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "core/installation/helper_response.hpp"
#include "base/text/utf8.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "custody-helper/src/caller_check.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/entry.hpp"

namespace quillmarsh::custody_helper {

namespace {

constexpr std::string_view kLabelDomain = "quillmarsh/protected-p256-purpose/v1";
// The platform word of the key label.
constexpr std::string_view kPlatformWord = "linux";

struct OperationRule {
  std::string_view purpose;
  std::string_view operation;
  std::string_view challenge_prefix;
  bool signs;
  // What the signature is for, in the helper's own words: the approval shows it.
  std::string_view use;
};

constexpr std::array<OperationRule, 8> kRules{{
    {"keystead_host", "describe", "describe", false, ""},
    {"keystead_host", "initialize", "initialize", false, ""},
    {"keystead_host", "host_sign", "ksi_", true, "sign a Keystead request of this device"},
    {"keystead_host", "host_activate", "knhc_", true, "activate this device as a Keystead host"},
    {"account_service_presence", "describe", "describe", false, ""},
    {"account_service_presence", "initialize", "initialize", false, ""},
    {"account_service_presence", "enroll", "khpc_", true, "enroll this device's presence key"},
    {"account_service_presence", "assert", "knhc_", true, "confirm your presence to the account service"},
}};

const OperationRule* find_rule(std::string_view purpose, std::string_view operation) {
  for (const auto& r : kRules) {
    if (r.purpose == purpose && r.operation == operation) return &r;
  }
  return nullptr;
}

bool is_challenge_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Outcome<ProtectedP256HelperRequest> parse_protected_p256_request(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 6> kFlags{"--contract",      "--purpose", "--operation",
                                                          "--challenge-ref", "--sha256",  "--key-scope"};
  bool shape = args.size() == 12;
  for (std::size_t i = 0; shape && i < kFlags.size(); ++i) shape = args[2 * i] == kFlags[i];
  if (!shape || args[1] != kP256RequestContract) return fail("protected presence request shape is invalid");
  ProtectedP256HelperRequest r{args[3], args[5], args[7], args[9], args[11]};
  const OperationRule* rule = find_rule(r.purpose, r.operation);
  if (rule == nullptr) return fail("protected presence operation is invalid");
  const bool scope_ok =
      is_lowercase_hex(r.keyScope, 64) && is_lowercase_hex(r.sha256, 64) &&
      r.challengeRef.size() >= rule->challenge_prefix.size() && r.challengeRef.starts_with(rule->challenge_prefix) &&
      r.challengeRef.size() <= 128 && std::all_of(r.challengeRef.begin(), r.challengeRef.end(), is_challenge_char) &&
      (rule->signs || r.sha256 == std::string(64, '0'));
  if (!scope_ok) return fail("protected presence request scope is invalid");
  return r;
}

std::string derive_protected_p256_key_label(const ProtectedP256HelperRequest& request) {
  const std::uint8_t zero = 0;
  const crypto::Bytes z(&zero, 1);
  const auto digest = crypto::sha256({crypto::as_bytes(kLabelDomain), z, crypto::as_bytes(kPlatformWord), z,
                                      crypto::as_bytes(request.purpose), z, crypto::as_bytes(request.keyScope)});
  return "p256-" + lower_hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string protected_p256_response_line(std::string_view purpose, std::string_view key_scope,
                                         std::string_view state, std::string_view public_key,
                                         std::string_view signature) {
  const bool has_key = !public_key.empty();
  installation::HelperResponse answer{std::string(kP256ResponseContract),
                                      std::string(state),
                                      std::string(purpose),
                                      std::string(key_scope),
                                      std::string(public_key),
                                      std::string(has_key ? kP256CustodyMechanism : ""),
                                      std::string(has_key ? kP256PresenceMechanism : ""),
                                      std::string(signature)};
  // The members in name order, every one a string, then a line feed.
  return json::write_sorted(installation::helper_response_desc(), answer) + "\n";
}

Outcome<void> run_protected_p256_mode(const std::vector<std::string>& args, std::FILE* out) {
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) return fail("Windows protected-presence argument is invalid");
  }
  auto request = parse_protected_p256_request(args);
  if (!request) return unexpected(request.error());
  auto policy = custody::load_windows_custody_policy(custody::kCustodyHelperRole);
  if (!policy) return unexpected(policy.error());
  if (auto ok = verify_custody_caller(*policy); !ok) return unexpected(ok.error());
  auto name = custody::derive_cng_key_name(*policy, derive_protected_p256_key_label(*request));
  if (!name) return unexpected(name.error());
  if (auto ok = install_default_vault_services(); !ok) return unexpected(ok.error());
  platform::KeyStorage* storage = vault_services().storage;
  if (storage == nullptr) return fail("Windows TPM key storage is unavailable");

  const auto print = [&](std::string_view state, std::string_view public_key, std::string_view signature) {
    const std::string line = protected_p256_response_line(request->purpose, request->keyScope, state, public_key,
                                                          signature);
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
      return Outcome<void>(fail("protected presence answer could not be written"));
    }
    return Outcome<void>();
  };

  custody::ProtectedCngKey key;
  if (request->operation == "initialize") {
    auto created = custody::create_protected_p256_key(*storage, *name);
    if (!created) return unexpected(created.error());
    key = std::move(*created);
  } else {
    auto opened = custody::open_protected_p256_key(*storage, *name);
    if (!opened) return unexpected(opened.error());
    if (!*opened) return print("unavailable", "", "");
    key = std::move(**opened);
  }
  auto point = custody::export_p256_public_key(key);
  if (!point) return unexpected(point.error());
  const std::string public_key = "p256:x963:" + base64_encode(*point);
  const OperationRule* rule = find_rule(request->purpose, request->operation);
  if (!rule->signs) return print("ready", public_key, "");
  auto digest_bytes = hex_decode(request->sha256, HexDigits::lower_only);
  if (!digest_bytes || digest_bytes->size() != 32) return fail("protected presence request scope is invalid");
  std::array<std::uint8_t, 32> digest{};
  std::copy(digest_bytes->begin(), digest_bytes->end(), digest.begin());
  key.key->set_use_purpose(std::string(rule->use));
  auto signature = custody::sign_p256_digest(key, digest);
  if (!signature) return unexpected(signature.error());
  return print("signed", public_key, base64url_encode(*signature));
}

}  // namespace quillmarsh::custody_helper
