// Reads arbitrary bytes as a request to the key guard, which any local user
// can send: as the frame a connection carries, and as its body. A request
// that reads must write back to exactly the bytes it came from (every field
// is length-prefixed and nothing is left over), its fields
// must be what the operation carries, and a key-info answer built from it
// must read back the same; nothing that does not read may be half accepted.
// A purpose is checked by the rule written here (fuzz/text_rules.hpp); the
// seeds "purpose-*" stand on its bounds, taken at each and refused past it.
// The authority a use or a removal names is checked by the rule written
// here, never by the guard's own predicate.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/text_rules.hpp"
#include "platform/linux/internal.hpp"
#include "platform/linux/key_guard_protocol.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
namespace wire = quillmarsh::platform::detail::guard_wire;

void check(bool ok) {
  if (!ok) std::abort();
}


// The same bytes as they arrive on a connection, frame header and all: the
// guard takes a request only when the frame is whole and names its own
// length, and then the body is exactly the bytes after the header.
void framed(std::span<const std::uint8_t> bytes) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const StreamTimeouts timeouts{std::chrono::seconds(2), std::chrono::seconds(2)};
  ByteStream client(fds[0], ByteStream::Kind::socket, timeouts);
  ByteStream guard(fds[1], ByteStream::Kind::socket, timeouts);
  check(client.write_all(bytes).has_value());
  client.close();
  auto body = linux_impl::read_key_guard_request(guard, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!body) return;
  check(bytes.size() >= 4);
  const std::size_t length = static_cast<std::size_t>(bytes[0]) | static_cast<std::size_t>(bytes[1]) << 8 |
                             static_cast<std::size_t>(bytes[2]) << 16 | static_cast<std::size_t>(bytes[3]) << 24;
  check(body->size() == length && length <= bytes.size() - 4 &&
        std::equal(body->begin(), body->end(), bytes.begin() + 4));
}

// A unique bus name as a bus hands them out: ":" and then 1 to 254 letters,
// digits, ".", "_" and "-" (255 bytes in all at most). The seeds
// "authority-*" stand on its bounds, taken at each and refused past it.
bool is_unique_name_text(std::string_view name) {
  if (name.size() < 2 || name.size() > 255 || name.front() != ':') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (size <= 60000) framed(bytes);
  auto request = wire::decode_request(bytes);
  if (request) {
    const SecretBytes again = wire::encode_request(*request);
    check(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
    if (request->op != wire::Op::Create) {
      check(request->algorithm.empty() && !request->export_policy && !request->length && !request->ui_policy);
    }
    if (request->op == wire::Op::Probe || request->op == wire::Op::Open || request->op == wire::Op::Create) {
      check(request->input.empty() && request->purpose.empty());
    }
    // The words a prompt may show: at most 96 bytes from space to tilde, so
    // no line feed, tab or escape lays out the approval prompt.
    check(fuzz::is_printable_ascii(request->purpose, 96));
    if (request->op == wire::Op::Delete) check(request->input.empty());
    // The authority a use names: none, or a unique bus name (never the
    // well-known name, nor anything a bus would not give).
    check(request->authority.empty() || is_unique_name_text(request->authority));
    if (request->op == wire::Op::Probe || request->op == wire::Op::Open || request->op == wire::Op::Create)
      check(request->authority.empty());
    wire::KeyInfo info{request->algorithm, request->export_policy.value_or(0), request->length.value_or(0),
                       request->ui_policy, std::vector<std::uint8_t>(request->name.begin(), request->name.end())};
    const SecretBytes answer = wire::encode_key_info(info);
    auto read = wire::decode_key_info(answer.span());
    check(read && read->algorithm == info.algorithm && read->export_policy == info.export_policy &&
          read->length_bits == info.length_bits && read->ui_policy == info.ui_policy &&
          read->ecc_public_blob == info.ecc_public_blob);
  }
  // The same bytes as an answer: what reads as a payload is exactly the
  // payload's answer, and a failure is a failure whatever follows it.
  if (auto payload = wire::decode_payload(bytes)) {
    const SecretBytes again = wire::encode_payload(payload->span());
    check(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
  }
  if (size > 0 && bytes[0] != 0) {
    check(!wire::answer_status(bytes) && !wire::decode_payload(bytes) && !wire::decode_key_info(bytes));
  }
  // A busy answer is its status byte alone: nothing after it reads as busy.
  if (wire::is_busy(bytes)) check(size == 1);
  return 0;
}
