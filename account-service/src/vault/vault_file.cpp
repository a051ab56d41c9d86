#include "account-service/src/vault/vault_file.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;

AccountServiceError corrupt() { return AccountServiceError(K::VaultUnavailable); }
AccountServiceError no_credential() { return AccountServiceError(K::CredentialUnavailable); }

std::span<const std::uint8_t> as_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool exists(const std::string& path) { return platform::file_status(path).has_value(); }

// Seals into `out`, reusing the room it has; the frame is sized once and
// sealed into in place.
template <class Buffer>
VaultResult<void> seal_into(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                            Random& random, std::string_view magic, std::string_view associated_data, Buffer& out) {
  out.clear();
  if (key.size() != crypto::aes256_gcm_key_size) return unexpected(no_credential());
  std::uint8_t nonce[crypto::aes256_gcm_nonce_size];
  random.fill(nonce);
  out.resize(magic.size() + 1 + sizeof nonce + plaintext.size() + crypto::aes256_gcm_tag_size);
  std::copy(magic.begin(), magic.end(), out.begin());
  out[magic.size()] = 0;
  std::copy(std::begin(nonce), std::end(nonce), out.begin() + static_cast<std::ptrdiff_t>(magic.size() + 1));
  const auto sealed_part = std::span<std::uint8_t>(out).subspan(magic.size() + 1 + sizeof nonce);
  if (!crypto::aes256_gcm_seal_into(key, nonce, as_span(associated_data), plaintext, sealed_part)) {
    out.clear();
    return unexpected(corrupt());
  }
  return {};
}

VaultResult<Bytes> seal_with(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                             Random& random, std::string_view magic, std::string_view associated_data) {
  Bytes out;
  if (auto sealed = seal_into(plaintext, key, random, magic, associated_data, out); !sealed) {
    return unexpected(sealed.error());
  }
  return out;
}

std::string fingerprint(std::span<const std::uint8_t> bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

// Which key a seen file was opened or written under, without keeping the key.
std::array<std::uint8_t, 32> key_check(std::span<const std::uint8_t> key) {
  return crypto::hmac_sha256(key, as_span("quillmarsh.account-service.seen-vault-file.v1"));
}

// Nothing of a lineage or live content: the one state a legacy file may be
// migrated into without losing anything.
bool is_empty_vault(const VaultSnapshot& s) {
  return s.accounts.empty() && s.deliveries.empty() && s.bootstrapRequests.empty() &&
         s.accountSyncRevisions.empty() && s.lifecycleCompletions.empty() && s.keysteadHostPresenceBindings.empty() &&
         s.freshIdentityCredentialSlots.empty() && !s.migration && !s.legacyLineage;
}

}  // namespace

AccountServiceError vault_io_error(const platform::PlatformError& e) { return vault_io_error(e.sentence()); }
AccountServiceError vault_io_error(std::string text) { return AccountServiceError(K::DurableIo, std::move(text)); }

VaultResult<SecretBytes> VaultKeyProvider::ensure_vault_key(Random& random) {
  auto loaded = load_vault_key();
  if (!loaded) return unexpected(loaded.error());
  if (*loaded) return std::move(**loaded);
  SecretBytes fresh(32);
  random.fill(fresh.span());
  if (auto stored = store_vault_key(fresh); !stored) return unexpected(stored.error());
  auto again = load_vault_key();
  if (!again) return unexpected(again.error());
  if (!*again) return unexpected(no_credential());
  return std::move(**again);
}

// ---- sealing and reading ------------------------------------------------------

VaultResult<Bytes> seal_vault_bytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                    Random& random) {
  return seal_with(plaintext, key, random, kVaultMagic, kVaultAssociatedData);
}

VaultResult<Bytes> seal_legacy_vault_bytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                           Random& random) {
  return seal_with(plaintext, key, random, kLegacyVaultMagic, kLegacyVaultAssociatedData);
}

namespace {

bool framed_as(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key, std::string_view magic) {
  return bytes.size() >= kMinVaultFileBytes && key.size() == crypto::aes256_gcm_key_size &&
         std::equal(magic.begin(), magic.end(), bytes.begin()) && bytes[magic.size()] == 0;
}

}  // namespace

VaultResult<SecretBytes> open_vault_bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key,
                                          std::string_view magic, std::string_view associated_data) {
  if (!framed_as(bytes, key, magic)) return unexpected(corrupt());
  auto opened = crypto::aes256_gcm_open(key, bytes.subspan(7, crypto::aes256_gcm_nonce_size),
                                        as_span(associated_data), bytes.subspan(kVaultHeaderBytes));
  if (!opened) return unexpected(corrupt());
  return std::move(*opened);
}

VaultResult<void> verify_vault_bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key,
                                     std::string_view magic, std::string_view associated_data) {
  if (!framed_as(bytes, key, magic)) return unexpected(corrupt());
  if (!crypto::aes256_gcm_verify(key, bytes.subspan(7, crypto::aes256_gcm_nonce_size), as_span(associated_data),
                                 bytes.subspan(kVaultHeaderBytes))) {
    return unexpected(corrupt());
  }
  return {};
}

namespace {

// The file whose status was just taken, read into `out` (its room reused).
template <class Buffer>
VaultResult<void> read_vault_file_into(const std::string& path, const platform::FileStatus& status, Buffer& out,
                                       const std::function<void()>& between = {}) {
  out.clear();
  if (status.kind != platform::FileKind::regular || status.size > kMaxVaultFileBytes) return unexpected(corrupt());
  if (between) between();
  // At most one byte past the bound is read, so a file that grew meanwhile
  // is refused rather than read without end.
  auto read = platform::read_file_into(path, kMaxVaultFileBytes, out, platform::Links::refuse);
  if (!read) {
    switch (read.error().code) {
      case platform::PlatformErrc::too_large:
      case platform::PlatformErrc::is_link:
      case platform::PlatformErrc::not_regular_file:
        return unexpected(corrupt());
      default:
        return unexpected(vault_io_error(read.error()));
    }
  }
  return {};
}

template <class Buffer>
VaultResult<Buffer> read_whole_vault_file(const std::string& path, const std::function<void()>& between = {}) {
  auto status = platform::file_status(path);
  if (!status) return unexpected(vault_io_error(status.error()));
  Buffer bytes;
  if (auto read = read_vault_file_into(path, *status, bytes, between); !read) return unexpected(read.error());
  return bytes;
}

}  // namespace

VaultResult<Bytes> read_vault_file(const std::string& path, const std::function<void()>& between) {
  return read_whole_vault_file<Bytes>(path, between);
}

namespace {

// The careful reading of a plaintext the direct reading refused: through the
// value tree, so that the version is judged first (an older or newer vault is
// named as such) and a repeated member counts once, the later winning.
VaultResult<VaultSnapshot> read_vault_plaintext_through_tree(std::string_view plaintext) {
  auto tree = json::parse(plaintext);
  if (!tree || !tree->is_object()) return unexpected(corrupt());
  const json::Value* version = tree->find("schemaVersion");
  if (version == nullptr || version->kind() != json::Kind::unsigned_integer || version->as_unsigned() > 65535) {
    return unexpected(corrupt());
  }
  const auto found = static_cast<std::uint16_t>(version->as_unsigned());
  if (found != kVaultSchemaVersion) {
    return unexpected(AccountServiceError::vault_version(found, kVaultSchemaVersion, kVaultSchemaVersion));
  }
  // Why a record did not read is not reported: the vault is corrupt as a whole.
  auto snapshot = deserialize_vault_snapshot(std::move(*tree));
  if (!snapshot) return unexpected(corrupt());
  return std::move(*snapshot);
}

bool is_object_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

VaultResult<VaultSnapshot> read_vault_plaintext(std::string_view plaintext) {
  // The vault as this service writes it reads straight into its records; the
  // tree is built only for what that refuses, which then decides the answer.
  // The array form stays refused at the top.
  std::optional<VaultSnapshot> snapshot;
  if (is_object_text(plaintext)) {
    if (auto direct = json::read_text(kVaultSnapshot, plaintext)) {
      if (direct->schemaVersion != kVaultSchemaVersion) {
        return unexpected(AccountServiceError::vault_version(direct->schemaVersion, kVaultSchemaVersion,
                                                             kVaultSchemaVersion));
      }
      snapshot = std::move(*direct);
    }
  }
  if (!snapshot) {
    auto careful = read_vault_plaintext_through_tree(plaintext);
    if (!careful) return unexpected(careful.error());
    snapshot = std::move(*careful);
  }
  if (auto valid = validate_vault_snapshot(*snapshot); !valid) return unexpected(valid.error());
  return std::move(*snapshot);
}

namespace {

// A plaintext held as text, cleared on every way out unless it is handed on
// (a string moved from keeps its short room, cleared here too).
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { secure_clear(text.data(), text.capacity()); }
};

// Opens the current form's file bytes as open_vault_bytes does, straight
// into `out`: the text an open keeps is decrypted where it stays, with no
// buffer of its size filled, copied and cleared beside it. A failure leaves
// it empty, nothing unauthenticated in it.
VaultResult<void> open_vault_text(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key,
                                  std::string& out) {
  out.clear();
  if (!framed_as(bytes, key, kVaultMagic)) return unexpected(corrupt());
  const auto nonce = bytes.subspan(7, crypto::aes256_gcm_nonce_size);
  const auto sealed = bytes.subspan(kVaultHeaderBytes);
  bool opened = false;
  const std::size_t size = sealed.size() - crypto::aes256_gcm_tag_size;
  // The length is `size`, not the one handed in: a string that grows may
  // hand in its whole new room.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    opened = crypto::aes256_gcm_open_into(key, nonce, as_span(kVaultAssociatedData), sealed,
                                          std::span(reinterpret_cast<std::uint8_t*>(p), size))
                 .has_value();
    return opened ? size : 0;
  });
  if (!opened) return unexpected(corrupt());
  return {};
}

}  // namespace

VaultResult<VaultSnapshot> open_vault(const std::string& path, VaultKeyProvider& keys, SeenVaultFile* seen) {
  // Read as read_vault_file reads, into bytes `seen` then keeps.
  auto bytes = read_whole_vault_file<RoomBytes>(path);
  if (!bytes) return unexpected(bytes.error());
  auto key = keys.load_vault_key();
  if (!key) return unexpected(key.error());
  if (!*key) return unexpected(no_credential());
  if (seen == nullptr) {
    auto plaintext = open_vault_bytes(*bytes, **key, kVaultMagic, kVaultAssociatedData);
    if (!plaintext) return unexpected(plaintext.error());
    return read_vault_plaintext(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  }
  // The plaintext `seen` keeps is opened where it stays.
  WipedText plaintext;
  if (auto opened = open_vault_text(*bytes, **key, plaintext.text); !opened) return unexpected(opened.error());
  auto snapshot = read_vault_plaintext(plaintext.text);
  if (snapshot) {
    *seen = SeenVaultFile(std::move(*bytes), key_check(**key), std::move(plaintext.text));
    // What the open checked, so that the first store checks no more of it
    // than a later one would: each entry's stamp and each member's object.
    // Neither is placed in the text.
    const auto stamps = snapshot->audit.stamps();
    seen->audit.stamps.assign(stamps.begin(), stamps.end());
    seen->members.checked_in(*snapshot);
  }
  return snapshot;
}

// ---- lock, durable replacement, store and load ---------------------------------

VaultResult<std::string> vault_sibling_path(std::string_view path, std::string_view suffix) {
  const std::string_view name = platform::path_file_name(path);
  if (name.empty()) return unexpected(vault_io_error("vault path has no file name"));
  return std::string(path) + std::string(suffix);
}

VaultResult<platform::FileLock> acquire_vault_lock(const std::string& vault_path) {
  auto lock_path = vault_sibling_path(vault_path, ".lock");
  if (!lock_path) return unexpected(lock_path.error());
  const std::string parent(platform::path_parent(*lock_path));
  if (parent.empty()) return unexpected(vault_io_error("vault lock has no parent"));
  if (auto made = platform::create_directories(parent); !made) return unexpected(vault_io_error(made.error()));
  // 26 attempts 2 ms apart: another holder keeps it through about 50 ms.
  auto lock = platform::lock_file_with_retries(*lock_path);
  if (!lock) {
    if (lock.error().code == platform::PlatformErrc::busy) return unexpected(AccountServiceError(K::VaultBusy));
    return unexpected(vault_io_error(lock.error()));
  }
  return std::move(*lock);
}

void remove_interrupted_vault_writes(const VaultLocation& location) {
  const std::string folder(platform::path_parent(location.vaultPath));
  const std::string vault(platform::path_file_name(location.vaultPath));
  if (folder.empty() || vault.empty()) return;
  const std::string backup = vault + ".backup";
  (void)platform::remove_files_named(folder, [&](std::string_view name) {
    return platform::is_durable_write_temporary(name, vault) || platform::is_durable_write_temporary(name, backup);
  });
}

namespace {

VaultResult<platform::StagedFile> stage_vault_file(const std::string& target, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxVaultFileBytes) return unexpected(invalid_record("bounded vault snapshot"));
  const std::string parent(platform::path_parent(target));
  if (parent.empty()) return unexpected(vault_io_error("vault path has no parent"));
  // The folder is made only when the file could not be made in it: it
  // almost always stands already, and making sure of each of its parents at
  // every store cost a dozen calls a change. Whatever stopped the first
  // attempt, the folder is made (or its failure told) and the write tried
  // once more, so every outcome is the one making it first gave.
  platform::DurableWriteStep step{};
  auto staged = platform::stage_file_durably(target, bytes, 0600, &step);
  if (!staged && step == platform::DurableWriteStep::create) {
    if (auto made = platform::create_directories(parent); !made) return unexpected(vault_io_error(made.error()));
    staged = platform::stage_file_durably(target, bytes);
  }
  if (!staged) return unexpected(vault_io_error(staged.error()));
  return std::move(*staged);
}

VaultResult<void> commit_vault_file(platform::StagedFile& staged) {
  if (auto committed = staged.commit(); !committed) return unexpected(vault_io_error(committed.error()));
  return {};
}

// The caller the store on this thread is made for.
thread_local const std::function<bool()>* t_store_caller = nullptr;

}  // namespace

StoreCaller::StoreCaller(std::function<bool()> still_waits)
    : still_waits_(std::move(still_waits)), outer_(t_store_caller) {
  t_store_caller = &still_waits_;
}

StoreCaller::~StoreCaller() { t_store_caller = outer_; }

bool StoreCaller::still_waits() { return t_store_caller == nullptr || (*t_store_caller)(); }

namespace {

// The text of the snapshot to store, written once into room for the
// largest vault, so it never grows out of a buffer that would go back to the
// heap uncleared; it is sealed from there and cleared. Room not written to
// is only reserved.
struct StoreText {
  std::string text;
  AuditTextSpans audit;  // where `text` holds each audit entry
  MemberTexts members;    // and each delivery and request
  // The room `seen` kept from the text before, when it has it; the audit
  // entries and the members the text `seen` holds are copied from it.
  StoreText(const VaultSnapshot& snapshot, SeenVaultFile* seen) {
    if (seen != nullptr && seen->room.capacity() >= kMaxVaultFileBytes) {
      text = std::move(seen->room);
      text.clear();
    } else {
      text.reserve(kMaxVaultFileBytes);
    }
    if (seen != nullptr) {
      serialize_vault_snapshot(snapshot, text, seen->text, seen->audit, audit, &seen->members, &members);
    } else {
      serialize_vault_snapshot(snapshot, text);
    }
  }
  // Cleared on every way out, unless it is handed to `seen`.
  ~StoreText() { secure_clear(text.data(), text.size()); }
  StoreText(const StoreText&) = delete;
  StoreText& operator=(const StoreText&) = delete;
};

// The store of a snapshot already validated, from its text.
VaultResult<void> store_valid_text(const VaultLocation& location, StoreText& written, VaultKeyProvider& keys,
                                   Random& random, SeenVaultFile* seen) {
  auto key = keys.ensure_vault_key(random);
  if (!key) return unexpected(key.error());
  if (key->size() != crypto::aes256_gcm_key_size) return unexpected(no_credential());
  std::optional<std::array<std::uint8_t, 32>> check;  // made once, when first needed
  const auto key_check_once = [&]() -> const std::array<std::uint8_t, 32>& {
    if (!check) check = key_check(*key);
    return *check;
  };
  std::string& text = written.text;
  // The sealed bytes and the current file read back go into the room `seen`
  // keeps for them, when there is one; both are ciphertext.
  RoomBytes own_sealed;
  RoomBytes own_current;
  RoomBytes& sealed = seen != nullptr ? seen->sealRoom : own_sealed;
  RoomBytes& current = seen != nullptr ? seen->readRoom : own_current;
  if (text.size() > kMaxVaultFileBytes) return unexpected(invalid_record("bounded vault snapshot"));
  if (auto made = seal_into(as_span(text), *key, random, kVaultMagic, kVaultAssociatedData, sealed); !made) {
    return unexpected(made.error());
  }
  // One status serves both whether the file is there and the read's own
  // check of what it is.
  std::optional<platform::StagedFile> staged_backup;
  if (auto status = platform::file_status(location.vaultPath)) {
    // The current file must still open under the key before it becomes the
    // backup: a store never buries a vault it could not read back. The very
    // bytes this process opened or wrote under this key open again without
    // being decrypted anew.
    if (auto read = read_vault_file_into(location.vaultPath, *status, current); !read) {
      return unexpected(read.error());
    }
    const bool known = seen != nullptr && seen->bytes == current && seen->keyCheck == key_check_once();
    if (!known) {
      if (auto opens = verify_vault_bytes(current, *key, kVaultMagic, kVaultAssociatedData); !opens) {
        return unexpected(opens.error());
      }
    }
    auto backup = vault_sibling_path(location.vaultPath, ".backup");
    if (!backup) return unexpected(backup.error());
    auto staged = stage_vault_file(*backup, current);
    if (!staged) return unexpected(staged.error());
    staged_backup.emplace(std::move(*staged));
  }
  auto staged_vault = stage_vault_file(location.vaultPath, sealed);
  if (!staged_vault) return unexpected(staged_vault.error());
  // Both files are written and flushed: a stalled disk has had its say. A
  // caller that stopped waiting meanwhile was told nothing was made, so
  // nothing is: the staged files go, and only the renames and the folder's
  // flush below can outlast the caller.
  if (!StoreCaller::still_waits()) return unexpected(AccountServiceError(K::VaultBusy));
  if (staged_backup) {
    if (auto committed = commit_vault_file(*staged_backup); !committed) return committed;
  }
  if (auto committed = commit_vault_file(*staged_vault); !committed) return committed;
  if (seen != nullptr) {
    // The text it held is cleared; its room serves the next store, as the
    // room of the file bytes it held serves the next seal.
    seen->wipe_text();
    std::string room = std::move(seen->text);
    std::swap(seen->bytes, seen->sealRoom);
    seen->keyCheck = key_check_once();
    seen->text = std::move(text);
    seen->audit = std::move(written.audit);
    seen->members = std::move(written.members);
    seen->room = std::move(room);
  }
  return {};
}

VaultResult<void> store_valid_vault(const VaultLocation& location, const VaultSnapshot& snapshot,
                                    VaultKeyProvider& keys, Random& random, SeenVaultFile* seen) {
  StoreText written(snapshot, seen);
  return store_valid_text(location, written, keys, random, seen);
}

}  // namespace

VaultResult<void> store_vault(const VaultLocation& location, const VaultSnapshot& snapshot, VaultKeyProvider& keys,
                              Random& random, SeenVaultFile* seen) {
  StoreText written(snapshot, seen);
  // The snapshot read back from a text is the one that text was written
  // from, and validity is the snapshot's alone: one that writes exactly the
  // plaintext last opened or stored here, found valid then, is valid now.
  const bool validated = seen != nullptr && !seen->text.empty() && seen->text == written.text;
  if (!validated) {
    // The audit entries of the text last stored here were checked then.
    const std::span<const std::uint64_t> checked =
        seen != nullptr ? std::span<const std::uint64_t>(seen->audit.stamps) : std::span<const std::uint64_t>();
    // And so were the members that are the very objects it held.
    CheckedMembers members;
    if (seen != nullptr) {
      members.accounts = &seen->members.accounts;
      members.deliveries = &seen->members.deliveries;
      members.bootstrapRequests = &seen->members.requests;
    }
    if (auto valid = validate_vault_snapshot(snapshot, checked, members); !valid) return unexpected(valid.error());
  }
  return store_valid_text(location, written, keys, random, seen);
}

void make_store_rooms(SeenVaultFile& seen) {
  // Written with the file's bytes, by block copies: ciphertext, as the
  // rooms will hold.
  reserve_room(seen.bytes, kMaxVaultFileBytes);
  for (RoomBytes* room : {&seen.sealRoom, &seen.readRoom}) {
    if (room->capacity() >= kMaxVaultFileBytes) continue;
    fill_room(*room, seen.bytes, kMaxVaultFileBytes);
  }
  // The text opened becomes the room the second store writes its text in:
  // it is copied into room for the largest vault, and where it was is
  // cleared before that memory goes back.
  if (seen.text.capacity() < kMaxVaultFileBytes) {
    std::string text;
    text.reserve(kMaxVaultFileBytes);
    text.assign(seen.text);
    secure_clear(seen.text.data(), seen.text.size());
    seen.text.swap(text);
  }
  if (seen.room.capacity() < kMaxVaultFileBytes) seen.room.reserve(kMaxVaultFileBytes);
}

bool place_opened_text(const VaultSnapshot& snapshot, SeenVaultFile& seen) {
  if (seen.text.empty()) return false;
  // What `seen` knows so far places nothing in the text, so the snapshot is
  // written here whole, each member and entry where this writer puts it.
  StoreText written(snapshot, &seen);
  // Only this writer's very bytes tell where it holds each member: a text
  // that differs anywhere (spacing, key order, escapes, number forms, an
  // earlier writer's) places nothing, and the first store writes it all.
  const bool own = written.text == seen.text;
  if (own) {
    seen.audit = std::move(written.audit);
    seen.members = std::move(written.members);
  }
  // The room it was written in serves the first store, cleared.
  secure_clear(written.text.data(), written.text.size());
  written.text.clear();
  if (seen.room.capacity() < written.text.capacity()) seen.room = std::move(written.text);
  return own;
}

VaultResult<std::optional<VaultSnapshot>> reconcile_legacy_vault(const VaultLocation& location,
                                                                  const VaultSnapshot& snapshot,
                                                                  VaultKeyProvider& keys) {
  if (!location.legacyVaultPath || !exists(*location.legacyVaultPath)) return std::optional<VaultSnapshot>();
  auto bytes = read_vault_file(*location.legacyVaultPath);
  if (!bytes) return unexpected(bytes.error());
  const std::string print = fingerprint(*bytes);
  if (snapshot.legacyLineage && snapshot.legacyLineage->sourceFingerprint == print) {
    return std::optional<VaultSnapshot>();
  }
  auto key = keys.load_vault_key();
  if (!key) return unexpected(key.error());
  if (!*key) return unexpected(no_credential());
  auto legacy_key = keys.load_legacy_vault_key();
  if (!legacy_key) return unexpected(legacy_key.error());
  const SecretBytes& use = *legacy_key ? **legacy_key : **key;
  auto plaintext = open_vault_bytes(*bytes, use, kLegacyVaultMagic, kLegacyVaultAssociatedData);
  if (!plaintext) return unexpected(plaintext.error());
  auto legacy = read_legacy_vault_snapshot_v2(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!legacy) return unexpected(corrupt());
  auto migrated = migrate_legacy_vault(std::move(*legacy), *bytes);
  if (!migrated) return unexpected(migrated.error());
  // A migrated legacy file replaces the snapshot whole. Into a vault that
  // already holds accounts, bindings, slots, history or a lineage of its own
  // that would throw them away, so it is refused and nothing changes.
  if (!is_empty_vault(snapshot)) return unexpected(invalid_record("legacy vault would replace a live vault"));
  return std::optional<VaultSnapshot>(std::move(*migrated));
}

VaultResult<VaultSnapshot> load_vault(const VaultLocation& location, VaultKeyProvider& keys, Random& random,
                                      SeenVaultFile* seen) {
  if (exists(location.vaultPath)) {
    auto opened = open_vault(location.vaultPath, keys, seen);
    if (!opened) return unexpected(opened.error());
    auto replacement = reconcile_legacy_vault(location, *opened, keys);
    if (!replacement) return unexpected(replacement.error());
    if (!*replacement) return std::move(*opened);
    // The migration validated what it made.
    if (auto stored = store_valid_vault(location, **replacement, keys, random, seen); !stored) {
      return unexpected(stored.error());
    }
    return std::move(**replacement);
  }
  auto backup = vault_sibling_path(location.vaultPath, ".backup");
  if (!backup) return unexpected(backup.error());
  if (exists(*backup)) {
    // The service never starts from a backup on its own.
    auto opened = open_vault(*backup, keys);
    if (!opened) return unexpected(opened.error());
    return unexpected(corrupt());
  }
  if (location.legacyVaultPath && exists(*location.legacyVaultPath)) {
    auto bytes = read_vault_file(*location.legacyVaultPath);
    if (!bytes) return unexpected(bytes.error());
    auto legacy_key = keys.load_legacy_vault_key();
    if (!legacy_key) return unexpected(legacy_key.error());
    return unexpected(no_credential());
  }
  auto key = keys.ensure_vault_key(random);
  if (!key) return unexpected(key.error());
  return empty_vault_snapshot();
}

// ---- migration -----------------------------------------------------------

VaultResult<VaultSnapshot> migrate_legacy_vault(LegacyVaultSnapshotV2 legacy,
                                                std::span<const std::uint8_t> file_bytes) {
  if (legacy.schemaVersion != kLegacyVaultSchemaVersion || legacy.accounts.size() > 32 ||
      legacy.deliveries.size() > 256 || legacy.bootstrapRequests.size() > 256 || legacy.audit.size() > 512 ||
      legacy.accountSyncRevisions.size() > 32 || legacy.lifecycleCompletions.size() > 256) {
    return unexpected(corrupt());
  }
  std::vector<MigrationAccountHint> hints;
  for (auto& [key, r] : legacy.accounts) {
    const std::size_t detail = r.display.detail ? r.display.detail->size() : 0;
    IdentifierSet app_ids;
    IdentifierSet enrollment_ids;
    const bool ok =
        r.contract == kLegacyRegistryRecordContract && is_opaque_identifier(r.deviceAccountId) &&
        is_opaque_identifier(r.actorRegistrationId) && is_opaque_identifier(r.actorEndpointId) &&
        is_opaque_identifier(r.deviceFamilyId) && !r.display.label.empty() && r.display.label.size() <= 80 &&
        detail <= 120 && (!r.defaultAccount || r.selected) &&
        (r.alignmentState == "stale" || r.alignmentState == "aligned" || r.alignmentState == "pending" ||
         r.alignmentState == "revoked" || r.alignmentState == "unavailable" ||
         r.alignmentState == "reconciliation_required") &&
        is_valid_time(r.updatedAt) && r.appInstances.size() <= 64 && r.enrollmentHosts.size() <= 64 &&
        !check_app_instances(r.appInstances, app_ids) &&
        !check_enrollment_hosts(r.enrollmentHosts, app_ids, enrollment_ids) && key == r.deviceAccountId;
    if (!ok) return unexpected(corrupt());
    DisplayRecord display = std::move(r.display);
    if (display.detail && display.detail->empty()) display.detail.reset();
    hints.push_back(MigrationAccountHint{std::move(r.deviceAccountId), std::move(display), r.selected,
                                         std::move(r.updatedAt)});
  }
  std::stable_sort(hints.begin(), hints.end(), [](const MigrationAccountHint& a, const MigrationAccountHint& b) {
    if (a.selected != b.selected) return a.selected;
    return a.deviceAccountId < b.deviceAccountId;
  });
  const std::string print = fingerprint(file_bytes);
  VaultSnapshot out = empty_vault_snapshot();
  out.legacyLineage = LegacyLineage{std::string(kLineageContract), kLegacyVaultSchemaVersion, legacy.revision, print};
  if (!hints.empty()) {
    out.migration = MigrationJournal{std::string(kMigrationContract), kLegacyVaultSchemaVersion, legacy.revision, print,
                                     std::string(kMigrationState), std::move(hints)};
  }
  if (auto valid = validate_vault_snapshot(out); !valid) return unexpected(valid.error());
  return out;
}

}  // namespace quillmarsh::account_service
