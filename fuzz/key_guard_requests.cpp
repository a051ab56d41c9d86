// Reads arbitrary bytes as a request to the key guard, which any local user
// can send. A request that reads must write back to exactly the bytes it came
// from (every field is length-prefixed and nothing is left over), its fields
// must be what the operation carries, and a key-info answer built from it
// must read back the same; nothing that does not read may be half accepted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/key_guard_protocol.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
namespace wire = quillmarsh::platform::detail::guard_wire;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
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
    // The words a prompt may show: printable ASCII, bounded.
    check(is_valid_use_purpose(request->purpose));
    if (request->op == wire::Op::Delete) check(request->input.empty());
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
  return 0;
}
