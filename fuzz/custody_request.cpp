// Reads arbitrary bytes as the custody helper's request frame body. Whatever
// reads names one of the seventeen operations and can be wiped; a refusal
// has a sentence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "custody-helper/src/wire.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh::custody_helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = deserialize_wire_request(text);
  if (!request) {
    check(!request.error().sentence().empty());
    return 0;
  }
  check(request->operation.index() < portable_custody_operation_names().size());
  zeroize_portable_custody_operation(request->operation);
  return 0;
}
