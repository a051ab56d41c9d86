#pragma once

// The signed contact-point set: the document that lists one subject's public
// contact points in one scope, digested over its canonical bytes and signed
// with the subject's contact controller (an Ed25519 key from a 32-byte
// seed). The actor service keeps the current set and hands it back inside a
// public contact record; a set read back is checked field by field and its
// digest recomputed, and its signature is checked only against the
// controller this installation holds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_records.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kContactPointSetFamily = "quillmarsh-contact-point-set";
inline constexpr std::string_view kSetDigestDomain = "quillmarsh.contact-point-set.v1\n";
inline constexpr std::string_view kSetSignatureDomain = "quillmarsh.contact-point-set.signature.v1\n";
inline constexpr std::int64_t kMaxSetLifetimeSeconds = 2'592'000;  // 30 days

inline constexpr std::string_view kCanonicalContactDataInvalid = "Canonical contact data is invalid.";
inline constexpr std::string_view kInvalidContactResponse = "Invalid contact response.";
inline constexpr std::string_view kExpiryWithin30Days = "Expiry must be within the next 30 days.";
inline constexpr std::string_view kControllerUnavailable = "Contact controller is unavailable.";
inline constexpr std::string_view kInvalidPublicContactScope = "Invalid public contact scope.";
inline constexpr std::string_view kInvalidPublicContactPoints = "Invalid public contact points.";
inline constexpr std::string_view kInvalidPublicContactSignature = "Invalid public contact signature.";
inline constexpr std::string_view kInvalidPublicContactSet = "Invalid public contact set.";
inline constexpr std::string_view kSetDigestMismatch = "Public contact set digest does not match its contents.";
inline constexpr std::string_view kCurrentSetSignatureInvalid = "Current contact-set signature is invalid.";
inline constexpr std::string_view kInvalidPublicContactRecord = "Actor returned an invalid public contact record.";

// Compact JSON with object keys ascending by bytes at every depth.
Outcome<std::string> canonical_contact_bytes(const json::Value& value);
// "sha256:" and the lower-case hex SHA-256 of the domain bytes then the data.
std::string contact_domain_digest(std::string_view domain, std::string_view data);
// An object with exactly these keys and no other; else kInvalidContactResponse.
Outcome<void> require_exact_contact_keys(const json::Value& value, std::span<const std::string_view> keys);

// "sha256:" and 64 lower-case hex digits.
bool is_sha256_digest_text(std::string_view text) noexcept;

// The controller's 32 seed bytes (standard base64, canonical padding), else
// kControllerUnavailable.
Outcome<SecretBytes> decode_contact_controller_seed(const SecretString& seed_base64);
// The controller's public key as standard base64.
Outcome<std::string> contact_controller_public_key(const SecretString& seed_base64);

// Builds, digests and signs a set at the clock's current second; the points
// were checked by the caller.
Outcome<json::Value> sign_contact_point_set(const ControllerRecord& controller, std::string_view subject_id,
                                            const ContactScope& scope, std::int64_t revision,
                                            const std::optional<std::string>& previous_digest,
                                            std::span<const ContactPointInput> points, std::int64_t expires_at,
                                            const Clock& clock = system_clock());

// Structure, field rules and digest; not the signature.
Outcome<void> verify_contact_point_set(const json::Value& set);
// The above, then the signature under the controller held here.
Outcome<void> verify_contact_point_set_signature(const json::Value& set, const SecretString& seed_base64);
// A public contact record as the actor service gives it: {disabled, set}.
Outcome<void> check_public_contact_record(const json::Value& record);

}  // namespace quillmarsh::contacts
