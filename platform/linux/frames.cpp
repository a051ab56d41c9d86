/*
 * Sends and receives messages as a four-byte little-endian length followed by that many body
 * bytes. Both directions refuse an empty body or one above the caller's max_body, and failures
 * carry the stream's own error as their cause.
 */
#include "quillmarsh/platform/frames.hpp"

#include <array>

namespace quillmarsh::platform {

namespace {

unexpected<FrameError> frame_failure(FrameErrc code, PlatformError cause = {}) {
  // A timeout overrides the code the caller chose, so a stalled peer is not reported as
  // truncation.
  if (cause.code == PlatformErrc::timed_out) code = FrameErrc::timed_out;
  return unexpected<FrameError>(FrameError{code, cause});
}

}  // namespace

Result<void, FrameError> write_frame(ByteStream& stream, std::span<const std::uint8_t> body, std::size_t max_body) {
  if (body.empty() || body.size() > max_body || body.size() > UINT32_MAX) return frame_failure(FrameErrc::size_invalid);
  // One buffer for prefix and body, so the frame leaves in as few writes as
  // the stream allows; cleared on release like the body it copies.
  SecretBytes frame(body.size() + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  // Lowest byte first: a 300-byte body gets the prefix 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t i = 0; i < body.size(); ++i) frame[i + 4] = body[i];
  if (auto w = stream.write_all(frame.span()); !w) return frame_failure(FrameErrc::write_failed, w.error());
  return {};
}

Result<SecretBytes, FrameError> read_frame(ByteStream& stream, std::size_t max_body) {
  std::array<std::uint8_t, 4> header{};
  if (auto r = stream.read_exact(header); !r) return frame_failure(FrameErrc::header_unavailable, r.error());
  const std::uint32_t n = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                          (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  // Checked before the allocation, so a peer's claimed length cannot reserve more than max_body.
  // The refused body stays unread in the stream.
  if (n == 0 || n > max_body) return frame_failure(FrameErrc::size_invalid);
  SecretBytes body(n);
  if (auto r = stream.read_exact(body.span()); !r) return frame_failure(FrameErrc::truncated, r.error());
  return body;
}

Result<void, FrameError> expect_stream_end(ByteStream& stream) {
  std::array<std::uint8_t, 1> probe{};
  auto got = stream.read_some(probe);
  // Only a successful read of zero bytes means the end; a byte that does arrive is consumed.
  if (got && *got == 0) return {};
  return frame_failure(FrameErrc::trailing_bytes, got ? PlatformError{} : got.error());
}

}  // namespace quillmarsh::platform
