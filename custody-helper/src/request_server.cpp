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

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One frame of the texts one after the other, each written as it stands.
Outcome<void> write_custody_frame_of(platform::ByteStream& output, std::span<const std::string_view> texts) {
  std::size_t size = 0;
  for (const auto t : texts) size += t.size();
  if (size == 0 || size > kMaxCustodyFrame) return fail("Windows custody frame size is invalid");
  const auto n = static_cast<std::uint32_t>(size);
  std::array<std::uint8_t, 4> header{};
  for (int i = 0; i < 4; ++i) header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((n >> (8 * i)) & 0xff);
  // The header and the texts go as they stand, with no joined copy to make
  // and wipe.
  std::array<std::span<const std::uint8_t>, 4> pieces{};
  if (texts.size() + 1 > pieces.size()) return fail("Windows custody frame could not be written");
  pieces[0] = header;
  for (std::size_t i = 0; i < texts.size(); ++i) pieces[i + 1] = text_bytes(texts[i]);
  if (!output.write_all_of(std::span(pieces.data(), texts.size() + 1))) {
    return fail("Windows custody frame could not be written");
  }
  return {};
}

}  // namespace

Outcome<void> write_custody_frame(platform::ByteStream& output, std::string_view bytes) {
  const std::string_view one[] = {bytes};
  return write_custody_frame_of(output, one);
}

Outcome<void> serve_checked_request(const custody::WindowsCustodyPolicy& policy, platform::ByteStream& input,
                                    platform::ByteStream& output, std::chrono::milliseconds deadline) {
  // The lock is this person's: every person's vault is apart, so one
  // person's operation never waits for another's.
  auto folder = custody::custody_state_folder(policy);
  if (!folder) {
    // A folder an earlier account of the uid left: the key guard is asked
    // too (a probe, which uses no key and asks no one), so that it keeps its
    // own refusal of a home of that account's name known by another handle.
    // A guess at the removed home's handle tried here (this folder compares
    // its mark at every start) is then the one try the guard gives.
    if (custody::is_earlier_account_refusal(folder.error()) && vault_services().storage != nullptr)
      (void)vault_services().storage->open_provider(platform::kPlatformCryptoProvider);
    return unexpected(folder.error());
  }
  const std::string lock_path = platform::join_path(*folder, kOperationLockFile);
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
  // The payload's Base64 (the bulk of a large answer) is not copied into
  // the response's text: the text is written with an empty payload and the
  // payload goes in its place, as the writer would have put it (Base64 has
  // nothing to escape), so the answer's bytes are the same.
  std::string payload;
  if (result) {
    payload = base64_encode(*result);
    zeroize_text(*result);
    std::string().swap(*result);
    response.payloadBase64 = std::string();
  } else {
    response.error = result.error().message;
  }
  std::string text = serialize_custody_wire_response(response);
  std::size_t split = text.size();
  if (result) {
    constexpr std::string_view kEmptyPayload = "\"payloadBase64\":\"\"";
    split = text.find(kEmptyPayload);
    if (split != std::string::npos) split += kEmptyPayload.size() - 1;
  }
  const std::string_view parts[] = {std::string_view(text).substr(0, split), payload,
                                    std::string_view(text).substr(split)};
  auto written = split == std::string::npos ? fail("Windows custody frame could not be written")
                                            : write_custody_frame_of(output, parts);
  zeroize_text(text);
  zeroize_text(payload);
  zeroize_text(response.requestNonce);
  return written;
}

Outcome<void> serve_custody_request() {
  CallerImageWarmUp caller_image;
  auto policy = custody::load_windows_custody_policy(custody::kCustodyHelperRole);
  if (!policy) return unexpected(policy.error());
  caller_image.finish();
  if (auto ok = verify_custody_caller(*policy); !ok) return unexpected(ok.error());
  if (auto ok = install_default_vault_services(); !ok) return unexpected(ok.error());
  auto input = platform::standard_input_stream();
  auto output = platform::standard_output_stream(platform::StreamTimeouts{std::nullopt, kRequestDeadline});
  if (!input) return fail("Windows custody frame header is unavailable");
  if (!output) return fail("Windows custody frame could not be written");
  auto served = serve_checked_request(*policy, *input, *output);
  // The answer is the last thing this process sends: its stream ends here,
  // so the caller reads that end, and goes on, while this process clears what
  // it held and exits.
  output->close();
  (void)platform::end_standard_output();
  return served;
}

}  // namespace quillmarsh::custody_helper
