// Reads arbitrary bytes as the manual-update manifest and the installed
// product record, from text and from a file, and as either file of an
// update the tests lay out (the other files of it in place). Each keeps the
// record roads (record_roads.hpp), what the file reader accepts is the
// record the text reader makes of the same bytes, and what the update check
// accepts is a file that reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/update/manual_update.hpp"
#include "core/update/manual_update_records.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "tests/support/bootstrap_fixture.hpp"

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

  // The bytes as the manifest of an update, then as the installed product's
  // record, beside the other files of an update the tests lay out.
  static const fuzz::ScratchFolder update_folder;
  static const testing::ManualUpdateFiles files = testing::write_manual_update(update_folder.root(), {});
  const testing::ManualUpdateScenario scenario;
  const auto verified = [&](const std::string& manifest, const std::string& installed) {
    auto outcome = verify_manual_product_update(manifest, files.artifact.string(), installed, files.executable.string(),
                                                scenario.product_id, scenario.platform);
    if (!outcome) check(!outcome.error().message.empty());
    return outcome.has_value();
  };
  const bool as_manifest = verified(folder.path("record.json"), files.installed_record.string());
  const bool as_installed = verified(files.manifest.string(), folder.path("record.json"));
  if (as_manifest) check(read_manual_update_manifest(folder.path("record.json")).has_value());
  if (as_installed) check(read_installed_product_record(folder.path("record.json")).has_value());
  return 0;
}
