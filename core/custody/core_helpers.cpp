/*
 * Stateless helpers for custody code: receipt trust key text becomes a checked map and then fixed
 * 32-byte keys, a payload becomes numbered carrier frames, and paths and executables are compared
 * for identity. Trust keys pass two stages: the first checks JSON shape, repeats and count, the
 * second checks IDs and key bytes.
 */
#include "core/custody/core_helpers.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::custody {
namespace {

constexpr std::size_t kMaxTrustKeys = 16;

bool is_trust_key_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The ranges are spelled out so that the result does not depend on the locale and bytes outside
  // ASCII are refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

}  // namespace

json::Read<ReceiptTrustKeyMap> read_receipt_trust_key_map(std::string_view text) {
  json::TextReader reader(text);
  // Held keeps members as written, so a repeated key is seen.
  auto held = reader.read_held();
  if (!held) return std::unexpected(held.error());
  // Text after the object is refused, so one valid object followed by more data does not pass.
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  if (held->kind() != json::Kind::object)
    return std::unexpected(reader.fix(json::invalid_type(json::describe(*held), "a map")));
  ReceiptTrustKeyMap map;
  for (const auto& [key, value] : held->as_object()) {
    if (value.kind() != json::Kind::string)
      return std::unexpected(reader.fix(json::invalid_type(json::describe(value), "a string")));
    // The size is tested before the insert, so 16 keys pass and the 17th is refused. An empty
    // object gives an empty map.
    if (map.size() >= kMaxTrustKeys || map.contains(key))
      return std::unexpected(reader.fix(json::Error{"duplicate or excessive receipt trust keys"}));
    map.emplace(key, value.as_string());
  }
  return map;
}

// One bad entry fails the whole map, so callers never get a partial set of keys. A 32-byte key is
// written as 44 base64 characters, the last one padding.
Outcome<DecodedReceiptTrustKeys> decode_receipt_trust_keys(const ReceiptTrustKeyMap& map) {
  DecodedReceiptTrustKeys decoded;
  for (const auto& [id, text] : map) {
    if (!is_trust_key_id(id)) return fail("invalid Userauth receipt trust key ID");
    // The canonical decoder already refuses missing padding and stray
    // low bits; the re-encoding check stays as the last word on spelling.
    auto bytes = base64_decode(text);
    if (!bytes) return fail("invalid Userauth receipt trust key");
    if (base64_encode(*bytes) != text) return fail("noncanonical Userauth receipt trust key");
    if (bytes->size() != 32) return fail("Userauth receipt trust key must be 32 bytes");
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    decoded.emplace(id, key);
  }
  return decoded;
}

std::map<std::string, std::vector<std::uint8_t>> trust_keys_to_byte_vectors(const DecodedReceiptTrustKeys& keys) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& [id, key] : keys) out.emplace(id, std::vector<std::uint8_t>(key.begin(), key.end()));
  return out;
}

// Cuts the payload into chunks and gives each its own hash and index. With 2500 bytes, a chunk
// size of 1000 and a first index of 4, frames 4, 5 and 6 hold 1000, 1000 and 500 bytes. The frame
// count, payload length and payload digest are the caller's values, repeated in each frame. An
// empty payload gives no frames.
std::vector<CarrierFrame> assemble_carrier_frames(std::span<const std::uint8_t> payload, std::size_t chunk_size,
                                                  std::uint64_t first_sequence_index, CarrierKind kind,
                                                  std::string_view transfer_id, std::string_view payload_kind,
                                                  std::uint64_t frame_count, std::uint64_t payload_length,
                                                  std::string_view payload_digest) {
  std::vector<CarrierFrame> frames;
  // With a step of zero the loop below would never advance.
  if (chunk_size == 0) return frames;
  const std::string format(key_transfer::carrier_frame_format(kind));
  std::uint64_t index = first_sequence_index;
  for (std::size_t at = 0; at < payload.size(); at += chunk_size, ++index) {
    const auto chunk = payload.subspan(at, std::min(chunk_size, payload.size() - at));
    frames.push_back(CarrierFrame{format, std::string(transfer_id), std::string(payload_kind), index, frame_count,
                                  payload_length, std::string(payload_digest),
                                  lower_hex_encode(crypto::sha256(chunk)), base64url_encode(chunk)});
  }
  return frames;
}

bool is_same_custody_path(std::string_view a, std::string_view b) {
  return platform::path_comparison_key(a) == platform::path_comparison_key(b);
}

bool is_same_executable_identity(std::string_view path_a, std::string_view digest_a, std::string_view path_b,
                                 std::string_view digest_b) {
  if (!is_same_custody_path(path_a, path_b)) return false;
  // Equal digests are not enough: two empty or two uppercase digests match each other but do not
  // identify an executable, so both must be well formed.
  return is_lowercase_hex(digest_a, 64) && is_lowercase_hex(digest_b, 64) && digest_a == digest_b;
}

}  // namespace quillmarsh::custody
