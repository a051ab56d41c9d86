// Reads arbitrary bytes as a portable key bundle, as a decrypted backup's
// plaintext is read, and as the bundle's descriptor and import comparison
// of a request. Whatever reads writes out, compact and canonical, as text
// that reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/custody/portable_records.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip(const quillmarsh::json::RecordDesc<T>& desc, std::string_view text) {
  using namespace quillmarsh;
  auto record = json::read_text(desc, text);
  if (!record) {
    check(!record.error().sentence().empty());
    return;
  }
  const std::string written = json::write_text(desc, *record);
  auto again = json::read_text(desc, written);
  check(again && json::write_text(desc, *again) == written);
  auto sorted = json::read_text(desc, json::write_sorted(desc, *record));
  check(sorted && json::write_text(desc, *sorted) == written);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(custody::portable_key_bundle_desc(), text);
  round_trip(custody::portable_key_bundle_descriptor_desc(), text);
  round_trip(custody::key_import_comparison_desc(), text);
  return 0;
}
