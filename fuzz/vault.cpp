// Reads arbitrary bytes as the device-account vault: as the decrypted
// snapshot, as the earlier form's snapshot and its migration, as the wrapped
// vault key file, and on disk as the vault file itself, as a vault sealed
// around the bytes and as a legacy vault sealed around them. A snapshot that
// reads writes back to text that reads as the same snapshot, a migrated one
// included; a load that refuses leaves every file as it was; a migration
// that is stored loads again as the same snapshot.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault/vault_records.hpp"
#include "account-service/src/vault_key_store.hpp"
#include "base/random/random.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using fuzz::check;
using Perms = std::filesystem::perms;

constexpr Perms kPrivate = Perms::owner_read | Perms::owner_write;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void snapshot_roads(std::string_view text) {
  auto snapshot = read_vault_plaintext(text);
  if (!snapshot) return;
  const std::string written = serialize_vault_snapshot(*snapshot);
  auto again = read_vault_plaintext(written);
  check(again && *again == *snapshot && serialize_vault_snapshot(*again) == written);
}

void legacy_migration(std::string_view text) {
  auto legacy = read_legacy_vault_snapshot_v2(text);
  if (!legacy) {
    check(!legacy.error().sentence().empty());
    return;
  }
  auto migrated = migrate_legacy_vault(std::move(*legacy), bytes_of(text));
  if (!migrated) return;
  // Whether the migrated snapshot is one the service may store is checked
  // when it is stored (on_disk); the one it stores reads back unchanged.
  if (auto current = read_vault_plaintext(serialize_vault_snapshot(*migrated))) check(*current == *migrated);
}

struct Disk {
  fuzz::ScratchFolder folder;
  MemoryVaultKeyProvider keys;
  DeterministicRandom random{1};
  Disk() { keys.key = SecretBytes(std::vector<std::uint8_t>(32, 0x5a)); }
  VaultLocation location() const { return {folder.path("vault.bin"), folder.path("legacy-vault.bin")}; }
};

Disk& disk() {
  static Disk d;
  return d;
}

// Loads the vault laid out in the folder; whenever the load refuses, the
// folder holds what it held before.
VaultResult<VaultSnapshot> load_and_check(Disk& d) {
  const auto before = d.folder.snapshot();
  auto loaded = load_vault(d.location(), d.keys, d.random);
  if (!loaded) check(d.folder.snapshot() == before);
  return loaded;
}

void on_disk(std::span<const std::uint8_t> input) {
  Disk& d = disk();
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());

  // The bytes as the vault file.
  d.folder.clear();
  d.folder.write("vault.bin", input, kPrivate);
  auto raw = load_and_check(d);
  if (raw) check(d.folder.snapshot().at("vault.bin") == std::string(text));

  // The bytes as the vault's sealed content: it loads exactly when the
  // snapshot reader takes the bytes, as the same snapshot.
  d.folder.clear();
  auto sealed = seal_vault_bytes(input, d.keys.key->span(), d.random);
  check(sealed.has_value());
  d.folder.write("vault.bin", *sealed, kPrivate);
  auto loaded = load_and_check(d);
  auto expected = read_vault_plaintext(text);
  check(loaded.has_value() == expected.has_value());
  if (loaded) check(*loaded == *expected);

  // The bytes as a legacy vault beside an empty current one: a migration
  // that succeeds stores a vault that loads again as the migrated snapshot.
  d.folder.clear();
  auto empty = seal_vault_bytes(bytes_of(serialize_vault_snapshot(empty_vault_snapshot())), d.keys.key->span(),
                                d.random);
  auto legacy = seal_legacy_vault_bytes(input, d.keys.key->span(), d.random);
  check(empty && legacy);
  d.folder.write("vault.bin", *empty, kPrivate);
  d.folder.write("legacy-vault.bin", *legacy, kPrivate);
  if (auto migrated = load_and_check(d)) {
    auto again = load_vault(d.location(), d.keys, d.random);
    check(again && *again == *migrated);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  snapshot_roads(text);
  legacy_migration(text);
  fuzz::check_record_roads(kWrappedVaultKey, text,
                           [](std::string_view t) { return json::read_text(kWrappedVaultKey, t); });
  if (size <= 64 * 1024) on_disk(std::span(data, size));
  return 0;
}
