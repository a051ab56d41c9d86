// Reads arbitrary bytes as the records of the sealed credential store: the
// sealed envelope, the file manifest, the older chunk manifest and its
// retired generation. The text road and the value road of each record must
// agree on every input that parses, what is written back must read as the
// same record, byte for byte when written again, and what reads has its
// record's form, written here (record_shape.hpp): the envelope's contract,
// binding, algorithm, wrapped key, nonce and ciphertext; a file manifest's
// contract, binding, generation, size and digest and, optionally, a retired
// generation; a chunk manifest's contract, binding, generation, chunk count,
// size and digest and, optionally, a retired generation of a generation and
// a chunk count; every member required elsewhere, and no other key. The bytes are also
// stored as the entry of a credential, with the generation file its manifest
// names holding them too, and loaded through the store: a load that refuses
// leaves the entry and that generation file as they were. Between inputs
// only the files go; the store's folders, made by the first input, stay, so
// the folders the process remembers having flushed do not grow with every
// input and libFuzzer keeps its leak check on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/custody/carrier_folder.hpp"
#include "core/custody/chunked_credentials.hpp"
#include "core/custody/sealed_credential_records.hpp"
#include "core/custody/sealed_credential_store.hpp"
#include "fuzz/record_shape.hpp"
#include "fuzz/scratch_folder.hpp"
#include "quillmarsh/platform/credential_store_memory.hpp"
#include "quillmarsh/platform/key_storage.hpp"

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

const fuzz::RecordShape kEnvelope{{"contract", "binding", "algorithm", "wrappedKey", "nonce", "ciphertext"}, {}};
const fuzz::RecordShape kFileManifest{{"contract", "binding", "generation", "totalBytes", "sha256"},
                                      {"retiredGeneration"}};
const fuzz::RecordShape kRetired{{"generation", "chunkCount"}, {}};
const fuzz::RecordShape kChunkManifest{{"contract", "binding", "generation", "chunkCount", "totalChars", "sha256"},
                                       {"retiredGeneration"}};

// What a reader took has its record's form.
void shaped(std::string_view text, bool taken, const fuzz::RecordShape& shape, const fuzz::RecordShape* retired = nullptr) {
  if (!taken) return;
  auto tree = json::parse(text);
  check(tree && fuzz::has_shape(*tree, shape));
  if (retired == nullptr) return;
  const json::Value* nested = fuzz::shape_member(*tree, "retiredGeneration");
  if (nested != nullptr && !nested->is_null()) check(fuzz::has_shape(*nested, *retired));
}

struct Store {
  fuzz::ScratchFolder folder;
  platform::InMemoryCredentialStore credentials;
  // No TPM answers here: a load that gets as far as the envelope's key fails
  // there, after every reader of the entry and the file has run.
  std::unique_ptr<platform::KeyStorage> keys =
      platform::make_key_storage({"swtpm:host=127.0.0.1,port=1", folder.root() / "keys", nullptr});
  SealedCredentialPlatform platform{*keys, credentials, [this] { return std::optional(folder.path("local")); }};
  SealedCredentialIdentity identity = *derive_cng_credential_name("quillmarsh.fuzz", "account-1");
  // The TPM library's own complaints about the missing TPM would drown the
  // run's output.
  Store() { ::setenv("TSS2_LOG", "all+none", 0); }
};

void stored(std::string_view text) {
  static Store s;
  s.folder.clear_files();
  std::filesystem::create_directories(s.folder.path("local"));
  s.credentials.put_raw(s.identity.service, s.identity.account, text);
  std::optional<std::string> carrier;
  if (auto manifest = read_windows_credential_file_manifest_from_json_text(text)) {
    if (auto path = resolve_credential_carrier_path(s.platform, s.identity, manifest->generation)) {
      carrier = *path;
      std::ofstream(*path, std::ios::binary) << text;
    }
  }
  auto read_carrier = [&] {
    std::ifstream in(*carrier, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string carrier_before = carrier ? read_carrier() : std::string();
  // The store's own readers of each form, then the whole load.
  auto manifest = read_credential_file_manifest(s.platform, s.identity);
  if (manifest && *manifest) check(read_windows_credential_file_manifest_from_json_text(text).has_value());
  auto chunks = read_credential_chunk_manifest(s.platform, s.identity);
  if (chunks && *chunks) {
    check(read_windows_credential_chunk_manifest_from_json_text(text).has_value());
    (void)read_credential_chunks(s.platform, s.identity, **chunks);
  }
  auto loaded = load_sealed_credential(s.platform, s.identity);
  if (loaded) return;
  check(s.credentials.peek(s.identity.service, s.identity.account) == std::string(text));
  if (carrier) check(read_carrier() == carrier_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  shaped(text, read_sealed_credential_envelope_from_json_text(text).has_value(), kEnvelope);
  shaped(text, read_windows_credential_file_manifest_from_json_text(text).has_value(), kFileManifest);
  shaped(text, read_windows_credential_chunk_manifest_from_json_text(text).has_value(), kChunkManifest, &kRetired);
  shaped(text, read_windows_credential_retired_generation_from_json_text(text).has_value(), kRetired);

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
  if (size <= 4096) stored(text);
  return 0;
}
