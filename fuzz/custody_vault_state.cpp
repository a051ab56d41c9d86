// Reads arbitrary bytes as the plaintext of the portable vault state, by the
// road the vault opens it (parsed value, then the record). Whatever reads
// writes out as text that reads back as the same state, and has the state's
// form, written here (fuzz/custody_shapes.hpp): its format and records and,
// optionally, the seed; each record a descriptor and a key; a key record and
// the seed with their fixed members; no other key, except where the lenient
// reading passes over one in the state, a record or a descriptor.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/custody/portable_records.hpp"
#include "fuzz/custody_shapes.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  auto state = json::read_value(custody::portable_vault_state_desc(), *value);
  auto lenient = json::read_value(custody::portable_vault_state_lenient_desc(), *value);
  // Whatever the strict reader takes, the lenient one takes too.
  if (state) check(lenient.has_value());
  if (lenient) check(fuzz::custody_shapes::vault_state(*value, true));
  if (state) check(fuzz::custody_shapes::vault_state(*value, false));
  if (!state) return 0;
  const std::string written = json::write_text(custody::portable_vault_state_desc(), *state);
  auto again = json::parse(written);
  check(again.has_value());
  auto reread = json::read_value(custody::portable_vault_state_desc(), *again);
  check(reread && *reread == *state);
  custody::clear_portable_vault_state(*state);
  return 0;
}
