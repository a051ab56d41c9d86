#pragma once

// Small pure operations of the shared core that several features call: the
// authentication service's receipt trust keys, the frames of a device-transfer
// carrier, executable identity comparison.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/reader.hpp"
#include "core/key_transfer/carrier_frames.hpp"

namespace quillmarsh::custody {

using ReceiptTrustKeyMap = std::map<std::string, std::string>;
using DecodedReceiptTrustKeys = std::map<std::string, std::array<std::uint8_t, 32>>;

// One JSON object of at most 16 members whose values are strings; a repeated
// key, or a 17th member, fails with "duplicate or excessive receipt trust keys".
json::Read<ReceiptTrustKeyMap> read_receipt_trust_key_map(std::string_view text);
// Each key id checked and each key decoded (canonical standard base64 of 32
// bytes); the first entry that fails gives its sentence.
Outcome<DecodedReceiptTrustKeys> decode_receipt_trust_keys(const ReceiptTrustKeyMap& map);
std::map<std::string, std::vector<std::uint8_t>> trust_keys_to_byte_vectors(const DecodedReceiptTrustKeys& keys);

using key_transfer::CarrierFrame;
using key_transfer::CarrierKind;

// One frame per chunk of at most `chunk_size` bytes, in payload order, in the
// one frame record both carrier kinds use.
std::vector<CarrierFrame> assemble_carrier_frames(std::span<const std::uint8_t> payload, std::size_t chunk_size,
                                                  std::uint64_t first_sequence_index, CarrierKind kind,
                                                  std::string_view transfer_id, std::string_view payload_kind,
                                                  std::uint64_t frame_count, std::uint64_t payload_length,
                                                  std::string_view payload_digest);

// Paths compare by the platform's comparison form (exact on Linux).
bool is_same_custody_path(std::string_view a, std::string_view b);
// Same path, and both digests 64 lowercase hex digits and equal.
bool is_same_executable_identity(std::string_view path_a, std::string_view digest_a, std::string_view path_b,
                                 std::string_view digest_b);

}  // namespace quillmarsh::custody
