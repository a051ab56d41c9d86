// Reads arbitrary bytes as an encrypted key backup envelope, by the checks
// that run before any passphrase is used. An accepted envelope writes out as
// text that passes the same checks to the same envelope.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/record.hpp"
#include "custody-helper/src/vault.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::custody_helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = parse_encrypted_backup_envelope(text);
  if (!envelope) {
    check(!envelope.error().message.empty());
    return 0;
  }
  const std::string written = json::write_text(encrypted_backup_envelope_desc(), *envelope);
  auto again = parse_encrypted_backup_envelope(written);
  check(again && *again == *envelope);
  return 0;
}
