// Reads arbitrary bytes as the account service's wrapped vault key file, the
// file beside the vault that holds the vault key wrapped by a TPM key. The
// TPM is a private swtpm for the run (the tests' own fixture); a real key is
// wrapped once at start. The first byte picks the form: the bytes as the
// whole file, or a JSON object whose members replace those of the real
// file. What must hold: a file that is refused stays as it was, and a file
// that is taken gives exactly the key that was wrapped at start.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account-service/src/vault_key_store.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/vault_key_installation.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using fuzz::check;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
}

// The TPM, the key storage over it, the store and the key it wrapped first.
struct Fixture {
  fuzz::ScratchFolder tpm_state;
  fuzz::ScratchFolder folder;
  std::unique_ptr<testing::Swtpm> tpm = testing::Swtpm::start(tpm_state.root() / "tpm");
  std::unique_ptr<platform::KeyStorage> storage;
  DeterministicRandom random{7};
  std::optional<CngVaultKeyStore> store;
  SecretBytes key;
  std::string real_file;

  Fixture() {
    ::setenv("TSS2_LOG", "all+none", 0);
    check(tpm != nullptr);
    storage = platform::make_key_storage({tpm->tcti(), folder.root() / "keys", nullptr});
    std::filesystem::create_directories(folder.root() / "vault");
    auto opened = CngVaultKeyStore::open(testing::vault_key_installation(folder.root() / "vault"), *storage, random);
    check(opened.has_value());
    store.emplace(std::move(*opened));
    auto made = store->load_or_create_key();
    check(made.has_value());
    key = std::move(*made);
    real_file = read_file(store->wrapped_key_path());
    check(!real_file.empty());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The real file with the members of the input's object put over its own.
std::optional<std::string> spliced(const std::string& real, std::string_view text) {
  auto over = json::parse(text);
  auto base = json::parse(real);
  if (!over || !base || !over->is_object()) return std::nullopt;
  for (const auto& [name, value] : over->as_object()) base->as_object().insert_or_assign(name, value);
  return json::write_compact(*base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  Fixture& f = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file(text);
  if (data[0] % 2 == 1) {
    auto merged = spliced(f.real_file, text);
    if (!merged) return 0;
    file = std::move(*merged);
  }
  fuzz::check_record_roads(kWrappedVaultKey, file, [](std::string_view t) { return json::read_text(kWrappedVaultKey, t); });

  const std::string& path = f.store->wrapped_key_path();
  write_file(path, file);
  auto loaded = f.store->load_key();
  if (loaded) {
    check(loaded->has_value() && **loaded == f.key);
  } else {
    check(!loaded.error().message().empty());
  }
  // Reading never rewrites the file, and storing the same key over a file
  // that is not that key's is refused, not forced.
  check(read_file(path) == file);
  auto stored = f.store->store_key(f.key);
  if (!loaded) check(!stored && read_file(path) == file);
  return 0;
}
