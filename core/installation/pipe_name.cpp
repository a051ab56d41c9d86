/*
 * Checks the four inputs, hashes them together with a domain text and builds the pipe name from
 * the purpose and half of the digest; it keeps no state, so equal inputs give equal names.
 */
#include "core/installation/pipe_name.hpp"

#include <cstdint>
#include <span>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"

namespace quillmarsh::installation {

namespace {

constexpr std::string_view kDomain = "quillmarsh/windows-custody-pipe/v1";
constexpr std::string_view kPrefix = "\\\\.\\pipe\\quillmarsh-";
// Keeps the field boundaries in the hash: without it, "ab" then "c" and "a" then "bc" would feed
// the same bytes.
constexpr std::uint8_t kZero[1] = {0};

}  // namespace

Outcome<std::string> derive_custody_pipe_name(std::string_view user_identity, std::string_view installation_identity,
                                              std::string_view installation_nonce, std::string_view purpose) {
  auto nonce = base64url_decode(installation_nonce);
  if (!nonce) return fail("Windows pipe installation nonce is invalid");
  // The hash covers the nonce's text, not its 32 bytes, so encoding it again must give the same
  // text; a second spelling would lead to another name.
  const bool valid = !user_identity.empty() && user_identity.size() <= 256 &&
                     is_bounded_identifier(installation_identity, 128) && nonce->size() == 32 &&
                     base64url_encode(*nonce) == installation_nonce && is_bounded_identifier(purpose, 48);
  if (!valid) return fail("Windows custody pipe identity is invalid");

  const std::span<const std::uint8_t> zero(kZero);
  const auto digest = crypto::sha256({crypto::as_bytes(kDomain), zero, crypto::as_bytes(user_identity), zero,
                                      crypto::as_bytes(installation_identity), zero,
                                      crypto::as_bytes(installation_nonce), zero, crypto::as_bytes(purpose)});
  std::string name(kPrefix);
  name += purpose;
  name += '-';
  // With the longest purpose the name has 20 + 48 + 1 + 32 = 101 characters.
  name += lower_hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
  return name;
}

}  // namespace quillmarsh::installation
