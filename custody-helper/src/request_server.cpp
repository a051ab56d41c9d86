#include "custody-helper/src/request_server.hpp"

#include <array>

#include "base/encoding/base64.hpp"
#include "custody-helper/src/caller_check.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/entry.hpp"
#include "custody-helper/src/executor.hpp"
#include "custody-helper/src/vault.hpp"
#include "custody-helper/src/wire.hpp"
#include "quillmarsh/platform/file_lock.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::custody_helper {

namespace {

constexpr std::string_view kLate = "Windows custody request did not arrive before its deadline";

using SteadyTime = std::chrono::steady_clock;

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) : end_(SteadyTime::now() + bound) {}
  // Bounds the next read by what is left.
  void apply(platform::ByteStream& input) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyTime::now());
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    input.set_timeouts(platform::StreamTimeouts{left, std::nullopt});
  }

 private:
  SteadyTime::time_point end_;
};

bool timed_out(const platform::PlatformError& e) { return e.code == platform::PlatformErrc::timed_out; }

Outcome<SecretBytes> read_request_frame(platform::ByteStream& input, std::chrono::milliseconds bound) {
  const Deadline deadline(bound);
  std::array<std::uint8_t, 4> header{};
  deadline.apply(input);
  if (auto got = input.read_exact(header); !got) {
    return fail(timed_out(got.error()) ? std::string(kLate) : "Windows custody frame header is unavailable");
  }
  const std::uint32_t n = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                          static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  if (n == 0 || n > kMaxCustodyFrame) return fail("Windows custody frame size is invalid");
  SecretBytes frame(n);
  deadline.apply(input);
  if (auto got = input.read_exact(frame.span()); !got) {
    return fail(timed_out(got.error()) ? std::string(kLate) : "Windows custody frame is truncated");
  }
  // The request counts only once the client has closed its end.
  std::array<std::uint8_t, 1> extra{};
  deadline.apply(input);
  auto more = input.read_some(extra);
  if (!more) return fail(timed_out(more.error()) ? std::string(kLate) : "Windows custody frame has trailing bytes");
  if (*more != 0) return fail("Windows custody frame has trailing bytes");
  return frame;
}

}  // namespace

Outcome<void> write_custody_frame(platform::ByteStream& output, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxCustodyFrame) return fail("Windows custody frame size is invalid");
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::array<std::uint8_t, 4> header{};
  for (int i = 0; i < 4; ++i) header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((n >> (8 * i)) & 0xff);
  // The header and the text go as they stand, with no joined copy to make
  // and wipe.
  const std::span<const std::uint8_t> pieces[] = {
      header, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  if (!output.write_all_of(pieces)) return fail("Windows custody frame could not be written");
  return {};
}

Outcome<void> serve_checked_request(const custody::WindowsCustodyPolicy& policy, platform::ByteStream& input,
                                    platform::ByteStream& output, std::chrono::milliseconds deadline) {
  const std::string lock_path = platform::join_path(policy.stateRoot, kOperationLockFile);
  if (platform::file_status(lock_path)) {
    if (auto ok = require_no_reparse_link(lock_path); !ok) return unexpected(ok.error());
  }
  // Held until this function returns, on every way out.
  auto lock = platform::try_lock_file(lock_path);
  if (!lock) return fail("another Windows Keystead custody operation is active");
  // What a write cut short by a crash left goes before the request is read.
  remove_interrupted_vault_writes(policy);

  auto frame = read_request_frame(input, deadline);
  if (!frame) return unexpected(frame.error());
  auto request =
      deserialize_wire_request(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  if (!request) return fail("Windows custody request is invalid");
  const std::string binding = custody::compute_custody_policy_binding(policy);
  const auto refuse = [&](std::string_view why) {
    zeroize_portable_custody_operation(request->operation);
    zeroize_text(request->requestNonce);
    return fail(std::string(why));
  };
  if (request->contract != kCustodyContract || request->policyBinding != binding) {
    return refuse("Windows custody request binding is invalid");
  }
  if (!is_canonical_base64_of_length(request->requestNonce, 32)) {
    return refuse("Windows custody request nonce is invalid");
  }

  Outcome<std::string> result = fail("");
  {
    const CustodyContextScope scope(policy);
    result = execute_portable_custody_operation(std::move(request->operation));
  }
  WireResponse response{std::string(kCustodyContract), custody::compute_custody_policy_binding(policy),
                        request->requestNonce, std::nullopt, std::nullopt};
  if (result) {
    response.payloadBase64 = base64_encode(*result);
    zeroize_text(*result);
  } else {
    response.error = result.error().message;
  }
  std::string text = serialize_custody_wire_response(response);
  auto written = write_custody_frame(output, text);
  zeroize_text(text);
  if (response.payloadBase64) zeroize_text(*response.payloadBase64);
  zeroize_text(response.requestNonce);
  return written;
}

Outcome<void> serve_custody_request() {
  auto policy = custody::load_windows_custody_policy(custody::kCustodyHelperRole);
  if (!policy) return unexpected(policy.error());
  if (auto ok = verify_custody_caller(*policy); !ok) return unexpected(ok.error());
  if (auto ok = install_default_vault_services(); !ok) return unexpected(ok.error());
  auto input = platform::standard_input_stream();
  auto output = platform::standard_output_stream(platform::StreamTimeouts{std::nullopt, kRequestDeadline});
  if (!input) return fail("Windows custody frame header is unavailable");
  if (!output) return fail("Windows custody frame could not be written");
  return serve_checked_request(*policy, *input, *output);
}

}  // namespace quillmarsh::custody_helper
