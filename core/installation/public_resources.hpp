#pragma once

// The small public files an installation places beside its services (the
// installation record, the trust-key files, the authority binding), read
// through one guarded reader: absolute path, no link followed, a regular
// file of 1 to 16,384 bytes; where the installation pins a file, its SHA-256
// must equal the pin. And the two trust-key maps read from such files.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace quillmarsh::installation {

inline constexpr std::size_t kPublicResourceMaxBytes = 16384;

using ResourceBytes = std::vector<std::uint8_t>;
using TrustKey = std::array<std::uint8_t, 32>;
// Key id to its 32-byte public key.
using TrustKeyMap = std::map<std::string, TrustKey, std::less<>>;

// The bytes of a public trust resource. Failures: "receipt trust path must be
// absolute", "receipt trust resource is unavailable", "public trust resource
// is not a regular file" (a folder or a link), "public trust resource is a
// reparse point" (any other special file), "receipt trust resource is
// unreadable", "public trust resource exceeds its size bound".
Outcome<ResourceBytes> read_public_trust_resource(const std::string& path);

// The same, and the pin must be 64 lowercase hex digits equal to the SHA-256
// of the bytes, else "public release resource does not match its installed
// pin".
Outcome<ResourceBytes> read_pinned_release_resource(const std::string& path, std::string_view pin);

// Whether pin is 64 lowercase hex digits naming the SHA-256 of bytes.
bool matches_pin(std::string_view bytes, std::string_view pin);

// A bounded trust-key map: a JSON object of 1 to 16 members with distinct
// names (key ids of 1 to 128 identifier characters) whose values are the
// canonical padded base64 of 32 bytes.
Outcome<TrustKeyMap> parse_receipt_trust_map(std::string_view bytes);

// The Userauth receipt trust: the pin first ("Userauth receipt trust does not
// match the installed release"), then the map, its failures prefixed with
// "Userauth receipt trust: ".
Outcome<TrustKeyMap> load_userauth_receipt_trust(std::string_view bytes, std::string_view pin);

// The Actor verification keys: the pin first, then the map, in which every
// key id X must come with "actor-runtime:" + X holding the same key.
Outcome<TrustKeyMap> verify_actor_verification_keys(std::string_view bytes, std::string_view pin);

inline std::string_view as_text(const ResourceBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quillmarsh::installation
