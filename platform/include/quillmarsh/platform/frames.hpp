#pragma once

// Length-prefixed frames: 4 bytes of body length, little-endian, then the
// body. The length must lie in 1..max_body on both sides; a frame is written
// from one buffer and read into a buffer of exactly its announced length that
// is cleared on release (frames may carry key material).

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "quillmarsh/platform/byte_stream.hpp"

namespace quillmarsh::platform {

enum class FrameErrc {
  header_unavailable,  // the 4 length bytes could not be read
  size_invalid,        // length 0 or above the bound
  truncated,           // the stream ended or failed inside the body
  trailing_bytes,      // more input after the frame where its end was required
  write_failed,        // the frame could not be written whole
  timed_out,           // the stream's read or write timeout passed
};

struct FrameError {
  FrameErrc code;
  PlatformError cause;  // the stream's failure, when there was one
};

Result<void, FrameError> write_frame(ByteStream& stream, std::span<const std::uint8_t> body, std::size_t max_body);
Result<SecretBytes, FrameError> read_frame(ByteStream& stream, std::size_t max_body);
// One more read must report the end of the stream.
Result<void, FrameError> expect_stream_end(ByteStream& stream);

}  // namespace quillmarsh::platform
