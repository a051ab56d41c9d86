#pragma once

// Carrier frames: one payload (a device transfer's invitation or envelope, or
// a replica enrollment's) cut into small self-contained records that the
// person moves between two desktops one at a time (as QR codes or in a file).
// Every frame repeats the identity and digest of the whole payload and
// carries one chunk with its own digest, so each frame can be checked on its
// own and the whole again after reassembly. The frame record here is the one
// both carrier kinds write and read. Pure functions; no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::key_transfer {

// The carrier kind decides the frame's format text.
enum class CarrierKind { KeyReplication, ReplicaEnrollment };
inline constexpr std::string_view kKeyReplicationFrameFormat = "quillmarsh-keystead-key-replication-frame-v1";
inline constexpr std::string_view kReplicaEnrollmentFrameFormat = "quillmarsh-keystead-replica-enrollment-frame-v1";
std::string_view carrier_frame_format(CarrierKind kind) noexcept;
inline constexpr std::size_t kCarrierChunkBytes = 800;
inline constexpr std::size_t kCarrierMaxFrames = 4096;
inline constexpr std::size_t kCarrierMaxPayloadBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kCarrierMaxChunkBytes = 65536;
inline constexpr std::size_t kCarrierMaxChunkText = 87384;

struct CarrierFrame {
  std::string format;
  std::string transferId;
  std::string payloadKind;
  std::uint64_t sequenceIndex = 0;
  std::uint64_t frameCount = 0;
  std::uint64_t payloadByteLength = 0;
  std::string payloadSha256;
  std::string chunkSha256;
  std::string chunk;
  friend bool operator==(const CarrierFrame&, const CarrierFrame&) = default;
};

// Read from an object (each of the nine keys once, no other) or from an
// array of the nine values in declaration order.
const json::RecordDesc<CarrierFrame>& carrier_frame_desc();
// Appends the frame as one compact JSON object, keys in declaration order.
void serialize_carrier_frame(std::string& out, const CarrierFrame& frame);

struct ReassembledCarrier {
  std::string transferId;
  std::string payloadKind;
  std::string payload;
};

Outcome<std::vector<CarrierFrame>> split_into_carrier_frames(std::string_view payload, std::string_view transferId,
                                                             std::string_view payloadKind);
Outcome<void> validate_carrier_frame(const CarrierFrame& frame);
// The first element of the list is the reference frame, whatever its index.
Outcome<ReassembledCarrier> reassemble_carrier_frames(const std::vector<CarrierFrame>& frames);

// The frames as a JSON array of frame objects (keys in declaration order).
std::string carrier_frames_text(const std::vector<CarrierFrame>& frames);

}  // namespace quillmarsh::key_transfer
