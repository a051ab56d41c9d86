// Reads arbitrary bytes as the manual-update manifest and the installed
// product record, from text and from a file. Each keeps the record roads
// (record_roads.hpp), and what the file reader accepts is the record the
// text reader makes of the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/update/manual_update.hpp"
#include "core/update/manual_update_records.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::update;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(manual_product_update_manifest_desc(), text, deserialize_manual_product_update_manifest);
  fuzz::check_record_roads(installed_product_record_desc(), text, deserialize_installed_product_record);

  static fuzz::ScratchFolder folder;
  folder.write("record.json", std::span(data, size),
               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (auto manifest = read_manual_update_manifest(folder.path("record.json"))) {
    auto from_text = deserialize_manual_product_update_manifest(text);
    check(from_text && *from_text == *manifest);
  }
  if (auto installed = read_installed_product_record(folder.path("record.json"))) {
    auto from_text = deserialize_installed_product_record(text);
    check(from_text && *from_text == *installed);
  }
  return 0;
}
