#include "core/key_transfer/carrier_frames.hpp"

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "core/installation/record_helpers.hpp"

namespace quillmarsh::key_transfer {

namespace {

constexpr std::string_view kOutsideLimit = "device transfer payload is outside the carrier limit";
constexpr std::string_view kIdentityInvalid = "device transfer carrier identity is invalid";
constexpr std::string_view kTooManyFrames = "device transfer requires too many carrier frames";
constexpr std::string_view kFrameInvalid = "device transfer frame is invalid";
constexpr std::string_view kUnbounded = "device transfer requires a bounded frame collection";
constexpr std::string_view kIncomplete = "device transfer frame collection is incomplete";
constexpr std::string_view kMetadataChanged = "device transfer frame metadata changed";
constexpr std::string_view kDuplicate = "device transfer contains a duplicate frame";
constexpr std::string_view kEncodingInvalid = "device transfer frame encoding is invalid";
constexpr std::string_view kChunkChecksum = "device transfer frame checksum does not match";
constexpr std::string_view kBudget = "device transfer exceeds its declared byte budget";
constexpr std::string_view kPayloadChecksum = "device transfer payload checksum does not match";

std::string digest_hex(std::string_view bytes) { return installation::sha256_bytes(crypto::as_bytes(bytes)); }

bool valid_reference(std::string_view transferId, std::string_view payloadKind) {
  return installation::is_valid_carrier_reference(installation::CarrierFamily::transfer, transferId, payloadKind);
}

}  // namespace

const json::RecordDesc<CarrierFrame>& carrier_frame_desc() {
  static const auto desc = json::record<CarrierFrame>(
      "CarrierFrame", json::field("format", &CarrierFrame::format),
      json::field("transferId", &CarrierFrame::transferId), json::field("payloadKind", &CarrierFrame::payloadKind),
      json::field("sequenceIndex", &CarrierFrame::sequenceIndex), json::field("frameCount", &CarrierFrame::frameCount),
      json::field("payloadByteLength", &CarrierFrame::payloadByteLength),
      json::field("payloadSha256", &CarrierFrame::payloadSha256),
      json::field("chunkSha256", &CarrierFrame::chunkSha256), json::field("chunk", &CarrierFrame::chunk));
  return desc;
}

std::string_view carrier_frame_format(CarrierKind kind) noexcept {
  return kind == CarrierKind::KeyReplication ? kKeyReplicationFrameFormat : kReplicaEnrollmentFrameFormat;
}

void serialize_carrier_frame(std::string& out, const CarrierFrame& frame) {
  json::Writer writer(out);
  json::detail::write_record(carrier_frame_desc().shape(), writer, &frame);
}

Outcome<std::vector<CarrierFrame>> split_into_carrier_frames(std::string_view payload, std::string_view transferId,
                                                             std::string_view payloadKind) {
  if (payload.empty() || payload.size() > kCarrierMaxPayloadBytes) return fail(std::string(kOutsideLimit));
  if (!valid_reference(transferId, payloadKind)) return fail(std::string(kIdentityInvalid));
  const std::size_t count = (payload.size() + kCarrierChunkBytes - 1) / kCarrierChunkBytes;
  if (count > kCarrierMaxFrames) return fail(std::string(kTooManyFrames));
  const std::string payloadSha256 = digest_hex(payload);
  std::vector<CarrierFrame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto chunk = payload.substr(i * kCarrierChunkBytes, kCarrierChunkBytes);
    frames.push_back(CarrierFrame{
        .format = std::string(kKeyReplicationFrameFormat),
        .transferId = std::string(transferId),
        .payloadKind = std::string(payloadKind),
        .sequenceIndex = i,
        .frameCount = count,
        .payloadByteLength = payload.size(),
        .payloadSha256 = payloadSha256,
        .chunkSha256 = digest_hex(chunk),
        .chunk = base64url_encode(chunk),
    });
  }
  return frames;
}

Outcome<void> validate_carrier_frame(const CarrierFrame& f) {
  const bool ok = f.format == kKeyReplicationFrameFormat && valid_reference(f.transferId, f.payloadKind) &&
                  f.frameCount >= 1 && f.frameCount <= kCarrierMaxFrames && f.sequenceIndex < f.frameCount &&
                  f.payloadByteLength >= 1 && f.payloadByteLength <= kCarrierMaxPayloadBytes &&
                  is_lowercase_hex(f.payloadSha256, 64) && is_lowercase_hex(f.chunkSha256, 64) &&
                  !f.chunk.empty() && f.chunk.size() <= kCarrierMaxChunkText;
  if (!ok) return fail(std::string(kFrameInvalid));
  return {};
}

Outcome<ReassembledCarrier> reassemble_carrier_frames(const std::vector<CarrierFrame>& frames) {
  const std::size_t n = frames.size();
  if (n < 1 || n > kCarrierMaxFrames) return fail(std::string(kUnbounded));
  const CarrierFrame& first = frames.front();
  if (auto v = validate_carrier_frame(first); !v) return std::unexpected(v.error());
  if (first.frameCount != n) return fail(std::string(kIncomplete));

  std::vector<std::vector<std::uint8_t>> slots(n);
  std::vector<bool> filled(n, false);
  std::uint64_t total = 0;
  for (const CarrierFrame& f : frames) {
    if (!validate_carrier_frame(f)) return fail(std::string(kFrameInvalid));
    if (f.transferId != first.transferId || f.payloadKind != first.payloadKind ||
        f.payloadByteLength != first.payloadByteLength || f.payloadSha256 != first.payloadSha256 ||
        f.frameCount != n) {
      return fail(std::string(kMetadataChanged));
    }
    if (filled[f.sequenceIndex]) return fail(std::string(kDuplicate));
    auto chunk = base64url_decode(f.chunk, Base64Decoding::canonical);
    if (!chunk) return fail(std::string(kEncodingInvalid));
    const std::string_view chunk_text(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    if (chunk->empty() || chunk->size() > kCarrierMaxChunkBytes || base64url_encode(*chunk) != f.chunk ||
        digest_hex(chunk_text) != f.chunkSha256) {
      return fail(std::string(kChunkChecksum));
    }
    if (total + chunk->size() > first.payloadByteLength || total + chunk->size() > kCarrierMaxPayloadBytes) {
      return fail(std::string(kBudget));
    }
    total += chunk->size();
    slots[f.sequenceIndex] = std::move(*chunk);
    filled[f.sequenceIndex] = true;
  }
  for (bool f : filled) {
    if (!f) return fail(std::string(kIncomplete));
  }
  std::string payload;
  payload.reserve(total);
  for (const auto& s : slots) payload.append(reinterpret_cast<const char*>(s.data()), s.size());
  if (payload.size() != first.payloadByteLength || digest_hex(payload) != first.payloadSha256) {
    return fail(std::string(kPayloadChecksum));
  }
  return ReassembledCarrier{first.transferId, first.payloadKind, std::move(payload)};
}

std::string carrier_frames_text(const std::vector<CarrierFrame>& frames) {
  std::string out = "[";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += ',';
    serialize_carrier_frame(out, frames[i]);
  }
  out += ']';
  return out;
}

}  // namespace quillmarsh::key_transfer
