#pragma once

// The device-account vault on disk: one sealed file ("QMDAV3", 0x00, a
// 12-byte nonce, AES-256-GCM ciphertext and tag, at most 12 MiB) beside its
// lock, backup and temporary siblings; the earlier "QMDAV2" file is only
// ever read, to migrate it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/vault/vault_checks.hpp"
#include "account-service/src/vault/vault_records.hpp"
#include "base/buffers/room_bytes.hpp"
#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/random/random.hpp"
#include "core/account_service/account_service_error.hpp"
#include "quillmarsh/platform/error.hpp"
#include "quillmarsh/platform/file_lock.hpp"

namespace quillmarsh::account_service {

inline constexpr std::size_t kMaxVaultFileBytes = 12582912;
inline constexpr std::size_t kVaultHeaderBytes = 19;  // magic, zero byte, nonce
inline constexpr std::size_t kMinVaultFileBytes = 35;
inline constexpr std::string_view kVaultMagic = "QMDAV3";
inline constexpr std::string_view kLegacyVaultMagic = "QMDAV2";
// The associated data of each form: 58 ASCII bytes naming the service, the
// vault and the version. Stored files depend on them: never change them.
inline constexpr std::string_view kVaultAssociatedData = "quillmarsh.desktop.account-service.device-account-vault.v3";
inline constexpr std::string_view kLegacyVaultAssociatedData =
    "quillmarsh.desktop.account-service.device-account-vault.v2";
static_assert(kVaultAssociatedData.size() == 58 && kLegacyVaultAssociatedData.size() == 58);

using Bytes = std::vector<std::uint8_t>;
template <class T>
using VaultResult = Result<T, AccountServiceError>;

// Where the installation keeps the vault.
struct VaultLocation {
  std::string vaultPath;
  std::optional<std::string> legacyVaultPath;
};

// The vault key's keeper. The vault never sees how the key is stored.
class VaultKeyProvider {
 public:
  virtual ~VaultKeyProvider() = default;
  // none when the installation holds no key yet.
  virtual VaultResult<std::optional<SecretBytes>> load_vault_key() = 0;
  virtual VaultResult<void> store_vault_key(const SecretBytes& key) = 0;
  virtual VaultResult<std::optional<SecretBytes>> load_legacy_vault_key() = 0;
  // Removes what a store of the key cut short left behind (the service's
  // start, under the vault lock). A key held elsewhere leaves nothing.
  virtual void remove_interrupted_writes() {}
  // The key, made from 32 random bytes and stored first when none is held.
  VaultResult<SecretBytes> ensure_vault_key(Random& random);
};

// A key held in memory, for tests and tools.
class MemoryVaultKeyProvider final : public VaultKeyProvider {
 public:
  std::optional<SecretBytes> key;
  std::optional<SecretBytes> legacyKey;
  VaultResult<std::optional<SecretBytes>> load_vault_key() override { return key; }
  VaultResult<void> store_vault_key(const SecretBytes& k) override {
    key = k;
    return {};
  }
  VaultResult<std::optional<SecretBytes>> load_legacy_vault_key() override { return legacyKey; }
};

AccountServiceError vault_io_error(const platform::PlatformError& e);
AccountServiceError vault_io_error(std::string text);

// ---- sealing and reading ------------------------------------------------------

VaultResult<Bytes> seal_vault_bytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                    Random& random);
// The same for the earlier form (used only to make files for tests).
VaultResult<Bytes> seal_legacy_vault_bytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                           Random& random);
VaultResult<SecretBytes> open_vault_bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key,
                                          std::string_view magic, std::string_view associated_data);
// Whether the bytes open, as open_vault_bytes would, keeping no plaintext.
VaultResult<void> verify_vault_bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key,
                                     std::string_view magic, std::string_view associated_data);

// The whole file, never through a link, at most 12 MiB even when it grows
// while read. `between` runs after the metadata check and before the read
// (a seam for tests).
VaultResult<Bytes> read_vault_file(const std::string& path, const std::function<void()>& between = {});

// The vault file as this process last opened it under the key or wrote it,
// and which key that was (a one-way digest, never the key): a store that
// finds the file still holding exactly these bytes, under the same key,
// knows it opens without decrypting it again. An open or a store also
// leaves here the plaintext it read or wrote, from which the snapshot reads
// back exactly (the service undoes a failed change with it); it is wiped
// when replaced. That plaintext is of a snapshot found valid: a store whose
// snapshot writes the very same text stores that snapshot, and does not
// validate it again.
//
// A text a store wrote also tells where it holds each audit entry, each
// delivery and each bootstrap request: the next store copies from there the
// entries it still has and the members that are the very objects written
// there, and checks none of them again on its own. An open leaves the same
// knowledge of what it checked (the entries' stamps, the members' objects),
// but no places: the text it read need not be the one this writer writes
// (place_opened_text places them once it is shown to be).
struct SeenVaultFile {
  RoomBytes bytes;
  std::array<std::uint8_t, 32> keyCheck{};
  std::string text;
  // The audit entries `text` holds, and where, as long as a store wrote it
  // or place_opened_text placed them (otherwise after an open, their stamps
  // alone); kept only with the text it describes, and emptied with it.
  AuditTextSpans audit;
  // The accounts, the deliveries and the bootstrap requests `text` holds,
  // and where, as long as a store wrote it or place_opened_text placed them
  // (otherwise after an open, the members alone); kept and emptied as
  // `audit` is.
  MemberTexts members;
  // The room of the text this one replaced, cleared and empty: the next
  // store writes its text there, so no store takes room for the largest
  // vault from the heap and hands it back.
  std::string room;
  // Room for the next store's sealed bytes (the file bytes this one
  // replaced) and for the current file it reads back (the last one read):
  // ciphertext only, kept so that a store neither takes two files' worth
  // from the heap nor hands it back at every change.
  //
  // All three grow without being zeroed first: each is written whole (read
  // into or sealed into) right after it grows.
  RoomBytes sealRoom;
  RoomBytes readRoom;

  SeenVaultFile() = default;
  SeenVaultFile(RoomBytes file, const std::array<std::uint8_t, 32>& check, std::string plaintext = {})
      : bytes(std::move(file)), keyCheck(check), text(std::move(plaintext)) {}
  SeenVaultFile(const SeenVaultFile&) = default;
  SeenVaultFile(SeenVaultFile&& other) noexcept
      : bytes(std::move(other.bytes)),
        keyCheck(other.keyCheck),
        text(std::move(other.text)),
        audit(std::move(other.audit)),
        members(std::move(other.members)),
        room(std::move(other.room)),
        sealRoom(std::move(other.sealRoom)),
        readRoom(std::move(other.readRoom)) {
    other.wipe_text();
  }
  SeenVaultFile& operator=(const SeenVaultFile& other) {
    if (this != &other) *this = SeenVaultFile(other);
    return *this;
  }
  SeenVaultFile& operator=(SeenVaultFile&& other) noexcept {
    if (this != &other) {
      wipe_text();
      bytes = std::move(other.bytes);
      keyCheck = other.keyCheck;
      text = std::move(other.text);
      audit = std::move(other.audit);
      members = std::move(other.members);
      room = std::move(other.room);
      sealRoom = std::move(other.sealRoom);
      readRoom = std::move(other.readRoom);
      other.wipe_text();
    }
    return *this;
  }
  ~SeenVaultFile() { wipe_text(); }

  // Clears the text, then empties it, and forgets the audit entries and the
  // members it held. A text is written once, never shortened, so
  // nothing of it lies beyond its size (room past it was never touched, or
  // held an earlier text, cleared when that was replaced).
  void wipe_text() noexcept {
    secure_clear(text.data(), text.size());
    text.clear();
    audit.clear();
    members.clear();
  }
};

// Opens, decrypts, reads and validates the current vault file; `seen`, when
// given, then holds the file as read.
VaultResult<VaultSnapshot> open_vault(const std::string& path, VaultKeyProvider& keys, SeenVaultFile* seen = nullptr);
// The decrypted plaintext as a validated snapshot (steps after decryption).
VaultResult<VaultSnapshot> read_vault_plaintext(std::string_view plaintext);

// ---- lock, durable replacement, store and load ---------------------------------

VaultResult<std::string> vault_sibling_path(std::string_view path, std::string_view suffix);
VaultResult<platform::FileLock> acquire_vault_lock(const std::string& vault_path);
// Removes the temporary files that writes of the vault and of its backup
// cut short between naming and renaming left beside them (each a whole
// sealed copy of a vault), and nothing else. Only under the vault lock.
void remove_interrupted_vault_writes(const VaultLocation& location);
// The caller a store on this thread is made for, while it lives: a store asks
// it, once both its files are written and flushed and before either replaces
// anything, whether its caller still waits, and one whose caller has gone
// replaces nothing and fails vault busy, as a request refused unstarted.
// Without one, a store is made for nobody who can go.
class StoreCaller {
 public:
  explicit StoreCaller(std::function<bool()> still_waits);
  ~StoreCaller();
  StoreCaller(const StoreCaller&) = delete;
  StoreCaller& operator=(const StoreCaller&) = delete;
  static bool still_waits();

 private:
  std::function<bool()> still_waits_;
  const std::function<bool()>* outer_;
};

// Validates and stores the snapshot: the current file (which must open under
// the key) becomes the backup, then the new file replaces it. With `seen`,
// a current file identical to it is not decrypted again, a snapshot whose
// text is its plaintext is not validated again, the audit entries and the
// members `seen` knows are neither checked on their own nor, where it
// places them, written again, and `seen` then holds what was written.
VaultResult<void> store_vault(const VaultLocation& location, const VaultSnapshot& snapshot, VaultKeyProvider& keys,
                              Random& random, SeenVaultFile* seen = nullptr);
// Where the text `seen` holds from an open places the snapshot read from it
// (its very members, its audit entries), so that the first store after the
// open copies them as a later store would: only when the text is, byte for
// byte, the one a store of that snapshot writes; otherwise `seen` is left as
// it was and the first store writes every member anew. Whether it placed
// them. Work of a store's text, done once the vault is open, before changes.
bool place_opened_text(const VaultSnapshot& snapshot, SeenVaultFile& seen);
// Gives the rooms a store through `seen` seals into and reads the current
// file back into, its room for the text, and the bytes and the text it
// holds (the rooms of the stores after it), room for the largest vault,
// each written once: the first changes after a start then take no fresh
// pages from the system (each a fault as it is first written), as no later
// one does. Done once the vault is open, before changes.
void make_store_rooms(SeenVaultFile& seen);
VaultResult<VaultSnapshot> load_vault(const VaultLocation& location, VaultKeyProvider& keys, Random& random,
                                      SeenVaultFile* seen = nullptr);
// none: unchanged; otherwise the snapshot migrated from the legacy file.
VaultResult<std::optional<VaultSnapshot>> reconcile_legacy_vault(const VaultLocation& location,
                                                                  const VaultSnapshot& snapshot,
                                                                  VaultKeyProvider& keys);

// ---- migration -----------------------------------------------------------

// A fresh snapshot holding the legacy accounts as pending hints, with the
// lineage of the legacy file.
VaultResult<VaultSnapshot> migrate_legacy_vault(LegacyVaultSnapshotV2 legacy, std::span<const std::uint8_t> file_bytes);

}  // namespace quillmarsh::account_service
