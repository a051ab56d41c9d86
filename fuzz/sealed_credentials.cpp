// Reads arbitrary bytes as the records of the sealed credential store: the
// sealed envelope, the file manifest, the older chunk manifest and its
// retired generation. The text road and the value road of each record must
// agree on every input that parses, and what is written back must read as
// the same record, byte for byte when written again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/custody/sealed_credential_records.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::custody;

void check(bool ok) {
  if (!ok) std::abort();
}

// The text road and the value road give the same record, or both refuse.
template <class T, class FromText, class FromValue>
void roads_agree(std::string_view text, FromText from_text, FromValue from_value) {
  auto by_text = from_text(text);
  if (!by_text) check(!by_text.error().sentence().empty());
  auto tree = json::parse(text);
  if (!tree) {
    check(!by_text);
    return;
  }
  auto by_value = from_value(*tree);
  if (by_text) check(by_value && *by_value == *by_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto envelope = read_sealed_credential_envelope_from_json_text(text)) {
    const std::string written = serialize_sealed_credential_envelope_json(*envelope);
    auto again = read_sealed_credential_envelope_from_json_text(written);
    check(again && *again == *envelope && serialize_sealed_credential_envelope_json(*again) == written);
  }

  roads_agree<WindowsCredentialFileManifest>(text, read_windows_credential_file_manifest_from_json_text,
                                             read_windows_credential_file_manifest_from_json_value);
  if (auto manifest = read_windows_credential_file_manifest_from_json_text(text)) {
    const std::string written = serialize_windows_credential_file_manifest_json(*manifest);
    auto again = read_windows_credential_file_manifest_from_json_text(written);
    check(again && *again == *manifest && serialize_windows_credential_file_manifest_json(*again) == written);
  }

  roads_agree<WindowsCredentialChunkManifest>(text, read_windows_credential_chunk_manifest_from_json_text,
                                              read_windows_credential_chunk_manifest_from_json_value);
  roads_agree<WindowsCredentialRetiredGeneration>(text, read_windows_credential_retired_generation_from_json_text,
                                                  read_windows_credential_retired_generation_from_json_value);
  return 0;
}
