#pragma once

// The installed authority binding: which Actor and which authentication
// (Userauth) authority this installation talks to, the recovery routes to
// other authorities, and the installed keys it trusts for each. The desktop
// and the account service read and validate it with the same code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "core/installation/public_resources.hpp"

namespace quillmarsh::authority {

inline constexpr std::string_view kBindingContract = "quillmarsh.desktop.authority-binding.v2";
inline constexpr std::string_view kActorRuntimeKeyPrefix = "actor-runtime:";
inline constexpr std::string_view kReceiptKeySuffix = "-keystead-host-enrollment-receipt";
inline constexpr std::size_t kMaxRecoveryAuthorities = 8;

struct ActorAuthority {
  std::string baseUrl;
  std::string realmId;
  std::string runtimeId;
  std::string verificationKeyId;
  friend bool operator==(const ActorAuthority&, const ActorAuthority&) = default;
};

struct UserauthAuthority {
  std::string baseUrl;
  std::string realmId;
  std::string runtimeId;
  std::string receiptKeyId;
  friend bool operator==(const UserauthAuthority&, const UserauthAuthority&) = default;
};

struct RecoveryAuthority {
  std::string sourceActorRealmId;
  ActorAuthority actor;
  UserauthAuthority userauth;
  friend bool operator==(const RecoveryAuthority&, const RecoveryAuthority&) = default;
};

struct Binding {
  std::string contract;
  ActorAuthority actor;
  UserauthAuthority userauth;
  std::vector<RecoveryAuthority> recoveryAuthorities;
  friend bool operator==(const Binding&, const Binding&) = default;
};

extern const json::RecordDesc<ActorAuthority> kActorAuthority;
extern const json::RecordDesc<UserauthAuthority> kUserauthAuthority;
extern const json::RecordDesc<RecoveryAuthority> kRecoveryAuthority;
extern const json::RecordDesc<Binding> kBinding;

// The whole binding text as one record; only whitespace may follow it.
json::Read<Binding> parse_binding(std::string_view text);

using installation::TrustKey;
using installation::TrustKeyMap;

struct RecoveryRoute {
  std::string sourceActorRealmId;
  ActorAuthority actor;
  UserauthAuthority userauth;
  TrustKey actorKey{};
  TrustKey userauthReceiptKey{};
  friend bool operator==(const RecoveryRoute&, const RecoveryRoute&) = default;
};

struct InstalledAuthorities {
  Binding binding;
  std::string authorityBindingSha256;
  std::string actorTrustKeysSha256;
  std::string keysteadPresenceTrustKeysSha256;
  std::vector<RecoveryRoute> recoveryRoutes;
  // Exactly two entries: the selected runtime id and the selected key id,
  // both naming the selected Actor key.
  TrustKeyMap actorKeys;
  TrustKey userauthReceiptKey{};
  friend bool operator==(const InstalledAuthorities&, const InstalledAuthorities&) = default;
};

// 1 to 128 bytes; the first an ASCII letter or digit; all letters, digits,
// '-', '.', ':' or '_'.
bool is_valid_authority_identifier(std::string_view text) noexcept;

// An exact canonical HTTPS origin, or plain HTTP to a loopback host.
// Failures: "invalid authority origin" (not a URL), "authority endpoint must
// be an exact canonical HTTPS origin (or loopback HTTP)".
Outcome<Url> check_authority_origin(std::string_view text);

// 1 to 16,384 bytes whose SHA-256 is the pin in lowercase hex; else
// "authority snapshot is missing, oversized or differs from its pin".
Outcome<void> check_authority_snapshot_pin(std::string_view bytes, std::string_view pin);

// Validates the binding against the two trust-key files, each with its pin.
// Every failure is one message text, passed on unchanged by callers.
Outcome<InstalledAuthorities> validate_authority_binding(std::string_view binding_bytes,
                                                         std::string_view binding_pin,
                                                         std::string_view actor_key_bytes,
                                                         std::string_view actor_key_pin,
                                                         std::string_view presence_key_bytes,
                                                         std::string_view presence_key_pin);

std::vector<RecoveryRoute> recovery_routes_for_source_realm(const InstalledAuthorities& authorities,
                                                            std::string_view realm_id);
std::optional<RecoveryRoute> recovery_route_for_actor_origin(const InstalledAuthorities& authorities,
                                                             std::string_view base_url);

}  // namespace quillmarsh::authority
