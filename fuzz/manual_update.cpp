// Reads arbitrary bytes as the manual-update manifest and the installed
// product record, from text and from a file, and as either file of an
// update the tests lay out (the other files of it in place). Each keeps the
// record roads (record_roads.hpp), what the file reader accepts is the
// record the text reader makes of the same bytes, and what the update check
// accepts is a file that reads. A manifest the check accepts is judged by the
// manifest's rules, written here: its contract and protocol version 1, this
// product and platform, a release sequence from 1 and not below the installed
// one, a product name of 1 to 80 bytes, an OS version of 1 to 40, an
// architecture of 1 to 32, the artifact's size from 1 byte, and its SHA-256 as
// 64 lowercase hexadecimal digits. The desktop's verification of the same
// files succeeds exactly when the check does and writes the receipt's record,
// written here: its contract and protocol version 1, the manifest's product,
// release sequence and artifact digest, the installed record's executable
// digest, and "already_installed" when the two release sequences are equal,
// else "verified_for_explicit_install".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/update/manual_update.hpp"
#include "core/update/manual_update_records.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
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
  // The desktop's verification: the same check, then the receipt.
  const auto receipt = [&](const std::string& manifest_path, const std::string& installed_path, bool checked) {
    auto written = run_manual_update_verification(manifest_path, files.artifact.string(), installed_path,
                                                  files.executable.string());
    check(written.has_value() == checked);
    if (!written) return;
    auto manifest = read_manual_update_manifest(manifest_path);
    auto installed = read_installed_product_record(installed_path);
    check(manifest && installed);
    auto value = json::parse(*written);
    const json::Value expected(json::Value::Object{
        {"contract", "quillmarsh.desktop.manual-product-update-receipt.v1"},
        {"protocolVersion", json::Value(std::uint64_t{1})},
        {"productId", manifest->productId},
        {"releaseSequence", json::Value(manifest->releaseSequence)},
        {"artifactSha256", manifest->artifactSha256},
        {"executableSha256", installed->executableSha256},
        {"state", manifest->releaseSequence == installed->releaseSequence ? "already_installed"
                                                                          : "verified_for_explicit_install"}});
    check(value && *value == expected);
  };
  receipt(folder.path("record.json"), files.installed_record.string(), as_manifest);
  receipt(files.manifest.string(), folder.path("record.json"), as_installed);
  if (as_manifest) {
    auto manifest = read_manual_update_manifest(folder.path("record.json"));
    check(manifest.has_value());
    auto installed = read_installed_product_record(files.installed_record.string());
    check(installed.has_value());
    const auto& m = *manifest;
    const auto within = [](const std::string& text, std::size_t low, std::size_t high) {
      return text.size() >= low && text.size() <= high;
    };
    check(m.contract == "quillmarsh.desktop.manual-product-update.v1" && m.protocolVersion == 1 &&
          m.productId == scenario.product_id && m.platform == scenario.platform && m.releaseSequence >= 1 &&
          m.releaseSequence >= installed->releaseSequence && within(m.productName, 1, 80) &&
          within(m.osVersion, 1, 40) && within(m.architecture, 1, 32) && m.artifactBytes >= 1 &&
          fuzz::is_hex64(m.artifactSha256));
  }
  if (as_installed) check(read_installed_product_record(folder.path("record.json")).has_value());
  return 0;
}
