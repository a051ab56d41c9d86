// Reads arbitrary bytes as the plaintext of the portable vault state, by the
// road the vault opens it (parsed value, then the record). Whatever reads
// writes out as text that reads back as the same state, and has the state's
// form, written here (fuzz/custody_shapes.hpp): its format and records and,
// optionally, the seed; each record a descriptor and a key; a key record and
// the seed with their fixed members; no other key, except where the lenient
// reading passes over one in the state, a record or a descriptor. A listing
// (the state read with the texts of its keys and seed kept nowhere) takes
// exactly the states the vault takes, from the text, from the parsed value
// and from the value held as it came, with as many records, and so does the
// check of a descriptor that keeps none of its texts take each record's
// descriptor the vault's descriptor takes.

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

// The same reading of the state by the vault's descriptor and by a
// listing's, from one road: taken by both or by neither, with as many
// records.
template <class Read>
void check_listing(Read read) {
  using namespace quillmarsh;
  auto state = read(custody::portable_vault_state_desc());
  auto listing = read(custody::portable_vault_state_listing_desc());
  check(state.has_value() == listing.has_value());
  if (state) {
    check(state->records.size() == listing->records.size());
    custody::clear_portable_vault_state(*state);
  }
}

void check_listings(std::string_view text) {
  using namespace quillmarsh;
  check_listing([&](const auto& desc) { return json::read_text(desc, text); });
  auto value = json::parse(text);
  if (!value) return;
  check_listing([&](const auto& desc) { return json::read_value(desc, *value); });
  check_listing([&](const auto& desc) {
    json::TextReader reader(text);
    auto held = reader.read_held();
    check(held.has_value());
    return json::read_held(desc, std::move(*held));
  });
  // Each record's descriptor, by the vault's descriptor and by the check
  // that keeps none of its texts.
  const json::Value* records = value->is_object() ? value->find("records") : nullptr;
  if (records == nullptr || !records->is_array()) return;
  for (const json::Value& record : records->as_array()) {
    const json::Value* descriptor = record.is_object() ? record.find("descriptor") : nullptr;
    if (descriptor == nullptr) continue;
    auto kept = json::read_value(custody::portable_key_descriptor_desc(), *descriptor);
    auto checked = json::read_value(custody::portable_key_descriptor_check_desc(), *descriptor);
    check(kept.has_value() == checked.has_value());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_listings(text);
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
