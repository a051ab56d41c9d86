#pragma once

// The key guard's wire form, shared by the guard and its client. One request
// per connection: the client writes one frame and reads one frame back.
//
// A request is one operation byte followed by length-prefixed fields (u32
// little-endian length, then the bytes); an answer is one status byte (0 for
// success, else 1 + the KeyStorageError case) followed by the operation's
// fields. Every field a side does not expect is refused as a whole.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/secret.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::platform::detail::guard_wire {

inline constexpr std::size_t kMaxFrame = 64 * 1024;

enum class Op : std::uint8_t {
  Probe = 1,    // no fields; answers once the caller's key folder and the TPM are usable
  Open = 2,     // name → KeyInfo
  Create = 3,   // algorithm, name, export policy, length, UI policy → KeyInfo
  Sign = 4,     // name, purpose, digest → signature
  Encrypt = 5,  // name, purpose, input → cipher
  Decrypt = 6,  // name, purpose, input → plain
  Delete = 7,   // name, purpose → done (after the approval a protected key asks for)
};

// What a client learns of a key: its properties and its public key.
struct KeyInfo {
  std::string algorithm;
  std::uint32_t export_policy = 0;
  std::uint32_t length_bits = 0;
  std::optional<std::vector<std::uint8_t>> ui_policy;
  std::vector<std::uint8_t> ecc_public_blob;  // empty for an RSA key
};

// A request as the guard reads it.
struct Request {
  Op op = Op::Probe;
  std::string name;
  // What the caller does with this use, in its own fixed words: shown with
  // the approval a protected key asks for (is_valid_use_purpose).
  std::string purpose;
  std::string algorithm;
  std::optional<std::uint32_t> export_policy;
  std::optional<std::uint32_t> length;
  std::optional<std::vector<std::uint8_t>> ui_policy;
  SecretBytes input;  // digest, plain text or cipher text
  // For a use that may ask the person (a sign, an encrypt, a decrypt, a
  // removal): the unique bus name of the one authority whose approval
  // counts (empty: whichever owns the authority's name). A name that does
  // not own it when asked is asked nothing.
  std::string authority;
};

// A unique bus name as the bus gives them (":1.42"): at most 255 bytes, a
// colon, then letters, digits, '.', '_' or '-'.
bool is_unique_bus_name(std::string_view name) noexcept;

SecretBytes encode_request(const Request& request);
std::optional<Request> decode_request(std::span<const std::uint8_t> bytes);

// The answer to a connection the guard has no room for (the caller's user
// holds as many as the guard lets one user hold, or the guard is full):
// nothing of the request was done, and it may be asked again. Never an
// error a caller sees: the client asks again within its own wait.
SecretBytes encode_busy();
bool is_busy(std::span<const std::uint8_t> answer);

SecretBytes encode_failure(KeyStorageError error);
SecretBytes encode_key_info(const KeyInfo& info);
SecretBytes encode_payload(std::span<const std::uint8_t> payload);
SecretBytes encode_done();

// Readers of an answer: the guard's error for a failure, OperationFailed for
// an answer that does not read.
KeyResult<void> answer_status(std::span<const std::uint8_t> answer);
KeyResult<KeyInfo> decode_key_info(std::span<const std::uint8_t> answer);
KeyResult<SecretBytes> decode_payload(std::span<const std::uint8_t> answer);

}  // namespace quillmarsh::platform::detail::guard_wire
