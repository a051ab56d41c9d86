// Reads arbitrary bytes as a portable key bundle, as a decrypted backup's
// plaintext is read, and as the bundle's descriptor and import comparison
// of a request. Whatever reads writes out, compact and canonical, as text
// that reads back as the same record, and has the form of its record's table,
// written here (fuzz/record_shape.hpp), its nested records too: a bundle of
// format, id, creation time, source host, keys and, optionally, a
// confirmation secret and seed material, each key record and the seed with
// their fixed members; a descriptor of bundle id, creation time, source host,
// whether it includes the seed, key count and key references; a comparison
// (which passes over keys it does not know) of bundle id, entries, summary,
// acknowledgements, hash, confirmation text and descriptor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/custody/portable_records.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/custody_shapes.hpp"
#include "fuzz/record_shape.hpp"

namespace {

using quillmarsh::fuzz::check;
using quillmarsh::fuzz::RecordShape;
using quillmarsh::json::Value;

const RecordShape kBundle{{"format", "bundleId", "createdAt", "sourceHostRef", "keys"},
                          {"destinationConfirmationSecret", "seedMaterial"}};
// Every element of an array member has the shape.
bool each(const Value* list, const RecordShape& shape) {
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  return std::all_of(list->as_array().begin(), list->as_array().end(),
                     [&](const Value& v) { return quillmarsh::fuzz::has_shape(v, shape); });
}

bool nested(const Value* member, const RecordShape& shape) {
  return member == nullptr || member->is_null() || quillmarsh::fuzz::has_shape(*member, shape);
}

bool bundle_shape(const Value& v) {
  namespace cs = quillmarsh::fuzz::custody_shapes;
  using quillmarsh::fuzz::shape_member;
  return quillmarsh::fuzz::has_shape(v, kBundle) && each(shape_member(v, "keys"), cs::kKey) &&
         nested(shape_member(v, "seedMaterial"), cs::kSeed);
}

bool descriptor_shape(const Value& v) {
  return quillmarsh::fuzz::has_shape(v, quillmarsh::fuzz::custody_shapes::kBundleDescriptor);
}

bool comparison_shape(const Value& v) { return quillmarsh::fuzz::custody_shapes::import_comparison(v); }

template <class T>
void round_trip(const quillmarsh::json::RecordDesc<T>& desc, std::string_view text, bool (*shaped)(const Value&)) {
  using namespace quillmarsh;
  auto record = json::read_text(desc, text);
  if (!record) {
    check(!record.error().sentence().empty());
    return;
  }
  auto tree = json::parse(text);
  check(tree && shaped(*tree));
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
  round_trip(custody::portable_key_bundle_desc(), text, bundle_shape);
  round_trip(custody::portable_key_bundle_descriptor_desc(), text, descriptor_shape);
  round_trip(custody::key_import_comparison_desc(), text, comparison_shape);
  return 0;
}
