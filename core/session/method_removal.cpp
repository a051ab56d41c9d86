/*
 * Verifies a removal challenge from the outside in: its fixed fields and proof message, the form
 * of its token, the decoded payload against the caller's claims, and last the times. Success keeps
 * just three texts, from which the whole challenge can be rebuilt and the confirmation body made.
 * The caller supplies the clock reading, so a challenge that passed once can be refused when it is
 * checked again later.
 */
#include "core/session/method_removal.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::session {
namespace {

using services::CoreError;
using services::CoreErrorKind;

constexpr std::array<std::string_view, 6> kRemovalMethods = {"email",   "google",   "github",
                                                             "discord", "facebook", "azure-ad"};
constexpr std::size_t kTagLength = 43;
constexpr std::size_t kNonceLength = 43;
constexpr std::size_t kCredentialIdMaxChars = 128;
constexpr std::size_t kClaimCount = 10;
// The ten claims plus the five payload fields read by name below, as long as no claim bears one of
// those five names.
constexpr std::size_t kPayloadCount = 15;
// Beyond this a double no longer holds every integer: 2^53 + 1 would round to 2^53.
constexpr std::uint64_t kLargestSafeInteger = 9'007'199'254'740'991ULL;

Result<VerifiedRemovalChallenge, CoreError> refused() { return unexpected(CoreError(CoreErrorKind::RuntimeContractInvalid)); }

bool is_url_safe_alphabet(std::string_view text) {
  // all_of accepts an empty text, so that is refused first. Padding with '=' is refused too.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A JSON integer from `low` to 2^53 − 1; fractions, exponents and negative
// numbers are not integers here.
std::optional<std::uint64_t> safe_integer(const json::Value* value, std::uint64_t low) {
  // A null pointer, which is what a lookup of an absent member gives, is treated like a wrong
  // type.
  if (value == nullptr || value->kind() != json::Kind::unsigned_integer) return std::nullopt;
  const std::uint64_t number = value->as_unsigned();
  if (number < low || number > kLargestSafeInteger) return std::nullopt;
  return number;
}

// Empty parts are kept, so "a..b" gives three parts and an empty text gives one. The views point
// into the given text and must not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    // After a final dot this equals the text's length, which substr accepts, yielding one last
    // empty part.
    start = dot + 1;
  }
}

}  // namespace

bool is_removal_method(std::string_view method) noexcept {
  return std::find(kRemovalMethods.begin(), kRemovalMethods.end(), method) != kRemovalMethods.end();
}

std::string format_method_removal_message(std::string_view challenge_id) {
  std::string text;
  for (std::string_view line : {kMethodRemovalContract, kMethodRemovalRequestMethod, kMethodRemovalPath, challenge_id}) {
    text.append(line);
    // The last line gets its line feed too. A signature covers exact bytes, so dropping it would
    // change what is signed.
    text.push_back('\n');
  }
  return text;
}

Result<VerifiedRemovalChallenge, CoreError> verify_method_removal_challenge(const json::Value& value,
                                                                           const json::Value& claims,
                                                                           std::int64_t now_millis) {
  auto read = json::read_value(kMethodRemovalChallenge, value);
  if (!read) return unexpected(CoreError::actor_hub_invalid_contract(read.error()));
  const MethodRemovalChallenge& challenge = *read;
  if (challenge.contract != kMethodRemovalContract || challenge.requestMethod != kMethodRemovalRequestMethod ||
      challenge.requestPath != kMethodRemovalPath || challenge.existingSessionsRevoked) {
    return refused();
  }
  // The message is built again from the id and compared, so a challenge cannot bring other text to
  // be signed.
  if (challenge.proofMessage != format_method_removal_message(challenge.challengeId)) return refused();
  if (!is_removal_method(challenge.method)) return refused();
  // The full check of the claims comes later, so their type has to be tested here before the
  // lookup.
  const json::Value* claimed_method = claims.is_object() ? claims.find("method") : nullptr;
  if (claimed_method == nullptr || !claimed_method->is_string() || claimed_method->as_string() != challenge.method) {
    return refused();
  }

  // The token: prefix, canonical base64url payload, 43-character tag.
  if (challenge.challengeId.size() > kRemovalTokenMaxBytes) return refused();
  const auto parts = split_on_dots(challenge.challengeId);
  // The count is tested first, as the later operands index the parts. The tag is held to its
  // alphabet and length only; its value is not computed here.
  if (parts.size() != 3 || parts[0] != kRemovalTokenPrefix || !is_url_safe_alphabet(parts[1]) ||
      !is_url_safe_alphabet(parts[2]) || parts[2].size() != kTagLength) {
    return refused();
  }
  auto decoded = base64url_decode(parts[1]);
  // Encoding again admits one spelling per payload. The single byte 0 encodes as "AA"; "AB"
  // differs only in unused bits, so even if the decoder took it, it would come back as "AA" and be
  // refused.
  if (!decoded || base64url_encode(std::span<const std::uint8_t>(*decoded)) != parts[1]) return refused();
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  if (!payload) return unexpected(CoreError::actor_hub_invalid_contract(payload.error()));
  if (!payload->is_object()) return refused();

  // Exact counts on both sides, with the comparison of each claim below, leave no room for an
  // unexpected payload field.
  if (!claims.is_object() || claims.as_object().size() != kClaimCount ||
      payload->as_object().size() != kPayloadCount) {
    return refused();
  }
  for (const auto& [key, claim] : claims.as_object()) {
    if (!claim.is_string() || claim.as_string().empty()) return refused();
    const json::Value* bound = payload->find(key);
    // Equality covers type as well as content. As the method claim already matched the challenge,
    // the payload's method is now tied to it too.
    if (bound == nullptr || !(*bound == claim)) return refused();
  }

  const json::Value* user = payload->find("userId");
  const json::Value* credential = payload->find("credentialId");
  const json::Value* nonce = payload->find("nonce");
  const json::Value* issued = payload->find("issuedAt");
  const json::Value* expires = payload->find("expiresAt");
  if (user == nullptr || credential == nullptr || nonce == nullptr || issued == nullptr || expires == nullptr) {
    return refused();
  }
  // Establishes the four-character prefix that is cut off below. "dnc_" alone gets past this test
  // but fails later, because its remainder is empty.
  if (!credential->is_string() || credential->as_string().size() < 4 || !credential->as_string().starts_with("dnc_") ||
      !nonce->is_string()) {
    return refused();
  }
  const auto issued_at = safe_integer(issued, 0);
  const auto expires_at = safe_integer(expires, 0);
  if (!issued_at || !expires_at) return refused();
  const std::string_view credential_rest = std::string_view(credential->as_string()).substr(4);
  if (!is_url_safe_alphabet(credential_rest) || credential_rest.size() > kCredentialIdMaxChars ||
      !is_url_safe_alphabet(nonce->as_string()) || nonce->as_string().size() != kNonceLength) {
    return refused();
  }
  // A user id starts at 1, while the two times may be 0.
  if (!safe_integer(user, 1)) return refused();

  // Both times are below 2^53, so they compare as signed numbers; the lead
  // over the clock saturates instead of overflowing.
  const auto issued_ms = static_cast<std::int64_t>(*issued_at);
  const auto expires_ms = static_cast<std::int64_t>(*expires_at);
  const std::int64_t latest_issue = now_millis > std::numeric_limits<std::int64_t>::max() - kRemovalIssueLeadMillis
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : now_millis + kRemovalIssueLeadMillis;
  // With now at 1,000,000, the latest issue time is 1,005,000, and a challenge issued then may
  // expire at 1,125,000 but not at 1,125,001. An expiry equal to now is refused. The subtraction
  // comes after the order test, so the lifetime is positive.
  if (issued_ms > latest_issue || expires_ms <= now_millis || expires_ms <= issued_ms ||
      expires_ms - issued_ms > kRemovalMaxLifetimeMillis) {
    return refused();
  }
  auto stated = parse_rfc3339(challenge.expiresAt);
  // Ties the displayed expiry to the one inside the token, by instant and not by spelling.
  if (!stated || stated->unix_millis() != expires_ms) return refused();
  return VerifiedRemovalChallenge{challenge.method, challenge.expiresAt, challenge.challengeId};
}

// Verification pinned the other five members to constants or to a text derived from the id, so
// three kept texts are enough. Checking the result again still needs the claims and a current
// time.
json::Value rebuild_method_removal_challenge(const VerifiedRemovalChallenge& verified) {
  return json::Value(json::Value::Object{
      {"contract", std::string(kMethodRemovalContract)},
      {"challengeId", verified.challengeId},
      {"method", verified.method},
      {"expiresAt", verified.expiresAt},
      {"requestMethod", std::string(kMethodRemovalRequestMethod)},
      {"requestPath", std::string(kMethodRemovalPath)},
      {"proofMessage", format_method_removal_message(verified.challengeId)},
      {"existingSessionsRevoked", false},
  });
}

// The signature is passed on as given, without any check of its form.
json::Value method_removal_confirmation_body(const VerifiedRemovalChallenge& verified, std::string_view signature) {
  return json::Value(json::Value::Object{
      {"action", "confirm"},
      {"challengeId", verified.challengeId},
      {"method", verified.method},
      {"signature", std::string(signature)},
  });
}

bool is_method_removal_receipt(const json::Value& answer, std::string_view method) {
  const json::Value expected(json::Value::Object{
      {"existingSessionsRevoked", false},
      {"method", std::string(method)},
      {"state", "removed"},
  });
  // Compares the whole value, so an additional member, another method or a differently typed field
  // is not a receipt.
  return answer == expected;
}

}  // namespace quillmarsh::session
