/*
 * Keeps named keys on disk, one file per key, and picks the provider that serves a caller.
 * make_key_storage builds the storage object, whose open_provider either hands over to a guard
 * socket or prepares a private folder for the TPM or software provider. A key travels as a
 * StoredKey: it is encoded into length-prefixed fields, written under a temporary name, then given
 * its final name, and checked again on every read. Writers and the sweep of leftovers share a
 * flock on the folder, which must be taken before temporary files are touched. Protected uses and
 * removals go through a presence approver, whose outcome becomes a KeyStorageError.
 */
#include "quillmarsh/platform/key_storage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/linux/internal.hpp"
#include "platform/linux/key_storage_internal.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"

namespace quillmarsh::platform {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new error that has no sentence. The strings are literals: callers may keep the pointer and never
// free it.
const char* sentence(KeyStorageError error) noexcept {
  switch (error) {
    case KeyStorageError::ProviderUnknown: return "the key storage provider is unknown";
    case KeyStorageError::ProviderUnavailable: return "the key storage provider is unavailable";
    case KeyStorageError::InvalidKeyName: return "the key name is invalid";
    case KeyStorageError::KeyNotFound: return "no key of that name exists";
    case KeyStorageError::KeyExists: return "a key of that name exists already";
    case KeyStorageError::KeyCorrupt: return "the stored key is damaged or was altered";
    case KeyStorageError::InvalidProperty: return "the key property cannot be set to that value";
    case KeyStorageError::PropertyUnavailable: return "the key property is unavailable";
    case KeyStorageError::InvalidArgument: return "the key operation was given an invalid argument";
    case KeyStorageError::NotFinalized: return "the key has not been finalized";
    case KeyStorageError::AlreadyFinalized: return "the key has been finalized already";
    case KeyStorageError::UnsupportedAlgorithm: return "the key algorithm is not supported";
    case KeyStorageError::CreationFailed: return "the key could not be created";
    case KeyStorageError::PersistFailed: return "the key could not be stored";
    case KeyStorageError::ExportFailed: return "the public key could not be exported";
    case KeyStorageError::OperationFailed: return "the key operation failed";
    case KeyStorageError::PresenceDeclined: return "the person declined the key use";
    case KeyStorageError::PresenceCancelled: return "the approval of the key use was cancelled";
    case KeyStorageError::PresenceTimedOut: return "the approval of the key use timed out";
    case KeyStorageError::KeyLimitReached:
      return "the key guard holds as many keys for this user as it keeps; no new key was made";
    case KeyStorageError::GuardNotTrusted:
      return "the key guard's socket is served by a process that is not the key guard; nothing was sent to it";
    case KeyStorageError::KeyHeldForProgram:
      return "the key guard holds that key for another program of this user and serves it only to that program";
    case KeyStorageError::KeysOfAnotherAccount:
      return "the key guard keeps this uid's keys for an earlier account that had the same uid, and uses or changes "
             "none of them for this account: an administrator removes them (/usr/libexec/quillmarsh/quillmarsh-key-guard "
             "--state /var/lib/quillmarsh-key-guard --remove-keys UID, as \"Removing one person\" in "
             "/usr/share/doc/quillmarsh/installing.md.gz says) before this account uses protected keys";
    case KeyStorageError::KeyOutsideGuard:
      return "a protected key of that name from before the key guard still lies in the user's own key folder, "
             "where any program of the user can use it without approval; it is not moved into the key guard and no "
             "new key replaces it until the person removes it";
  }
  // Reached only for a value that matches no case, such as an integer cast to the enum; without it
  // the function would run off its end.
  return "the key operation failed";
}

// Refuses without asking anyone, so that with no approver configured a key that needs approval
// stays unusable instead of being used unapproved.
PresenceOutcome UnavailablePresenceApprover::request_presence(const PresenceRequest&) {
  return PresenceOutcome::Cancelled;
}

namespace {

// Least significant byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03
// 02 01. Stored files and digests depend on this order.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Checks no bounds: the caller must have made sure that at + width lies within b. The width may be
// at most 8, since a wider shift of a 64-bit value is undefined. The bytes 00 08 00 00 read with
// width 4 give 2048.
std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

std::vector<std::uint8_t> encode_u32_property(std::uint32_t value) {
  std::vector<std::uint8_t> out;
  put_u32(out, value);
  return out;
}

// The layout is version and flags at 4 bytes each, three 8-byte text lengths, then the three texts
// without terminators in the same order as their lengths. The fixed part takes 32 bytes, so texts
// of 3, 0 and 5 bytes give a blob of 40.
std::vector<std::uint8_t> encode_ui_policy(const UiPolicy& policy) {
  std::vector<std::uint8_t> out;
  put_u32(out, policy.version);
  put_u32(out, policy.flags);
  put_u64(out, policy.creation_title.size());
  put_u64(out, policy.friendly_name.size());
  put_u64(out, policy.description.size());
  for (const auto* text : {&policy.creation_title, &policy.friendly_name, &policy.description})
    out.insert(out.end(), text->begin(), text->end());
  return out;
}

// Accepts only a blob whose lengths add up to exactly its size. The version and flags are taken as
// they come, so judging them is left to the caller.
std::optional<UiPolicy> decode_ui_policy(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kUiPolicyHeadSize) return std::nullopt;
  UiPolicy policy;
  policy.version = static_cast<std::uint32_t>(get_le(bytes, 0, 4));
  policy.flags = static_cast<std::uint32_t>(get_le(bytes, 4, 4));
  std::size_t at = kUiPolicyHeadSize;
  std::string* texts[] = {&policy.creation_title, &policy.friendly_name, &policy.description};
  for (int i = 0; i < 3; ++i) {
    // The lengths stand at offsets 8, 16 and 24, behind the version and the flags.
    const std::uint64_t len = get_le(bytes, 8 + 8 * static_cast<std::size_t>(i), 8);
    // Compared with what is left, not as at + len, because a huge 64-bit length could wrap that
    // sum round to a small number. The subtraction cannot wrap, since at never passes the end.
    if (len > bytes.size() - at) return std::nullopt;
    texts[i]->assign(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(len));
    at += static_cast<std::size_t>(len);
  }
  // Bytes after the third text make the blob invalid, so nothing unaccounted for can be kept along
  // with a policy.
  if (at != bytes.size()) return std::nullopt;
  return policy;
}

// The name becomes part of a file name, so these rules keep it inside its folder: no slash can
// occur, and the ban on a leading dot rules out "." and "..". "a.b" passes, while ".a", "a/b" and
// the empty name fail.
bool is_valid_key_name(std::string_view key_name) noexcept {
  if (key_name.empty() || key_name.size() > 128 || key_name.front() == '.') return false;
  for (char c : key_name) {
    // The ranges are written out so that the answer does not depend on the locale, as isalnum
    // would.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Only printable ASCII passes, so a purpose cannot bring line breaks or control characters into
// the request shown to a person. An empty purpose is valid.
bool is_valid_use_purpose(std::string_view purpose) noexcept {
  if (purpose.size() > kMaxUsePurpose) return false;
  for (char c : purpose) {
    // Bytes from 0x80 up fail on either kind of char: where it is signed they are negative and
    // fail the first test, where it is unsigned they fail the second.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

namespace {

// Holds the settings and no open provider, so each opening checks the key folders anew and hands
// back a provider of its own.
class LinuxKeyStorage final : public KeyStorage {
 public:
  explicit LinuxKeyStorage(KeyStorageSettings settings) : settings_(std::move(settings)) {
    // From here on presence is never null, so the folder-based providers can be handed it without
    // a test.
    if (!settings_.presence) settings_.presence = std::make_shared<UnavailablePresenceApprover>();
  }

  KeyResult<std::unique_ptr<KeyStorageProvider>> open_provider(std::string_view provider_name) override {
    // A configured guard socket decides the matter before any folder is prepared, so this way
    // works with an empty key_folder too, which the folder-based ways refuse.
    if (provider_name == kPlatformCryptoProvider) {
      if (!settings_.key_guard_socket.empty()) {
        // Not made here: only looked into for keys from before the guard.
        const auto legacy = settings_.key_folder.empty() ? std::filesystem::path() : settings_.key_folder / "tpm";
        // The authority is named afresh for each opening: a program's uses
        // each open the provider, so one that starts after the agent
        // registered again with a restarted authority names that one.
        std::string authority = settings_.read_approval_authority ? settings_.read_approval_authority()
                                                                  : settings_.approval_authority;
        // The result goes straight back, error included. There is no fallback to the folder-based
        // TPM provider, so a guard that cannot be reached never leads to keys being made outside
        // it.
        return detail::open_guarded_tpm_provider(settings_.key_guard_socket, settings_.key_guard_user, legacy,
                                                 std::move(authority));
      }
      auto folder = detail::prepare_key_folder(settings_.key_folder, "tpm");
      if (!folder) return unexpected(folder.error());
      return detail::open_tpm_provider(settings_.tpm_tcti, *folder, settings_.presence);
    }
    if (provider_name == kSoftwareKeyStorageProvider) {
      auto folder = detail::prepare_key_folder(settings_.key_folder, "software");
      if (!folder) return unexpected(folder.error());
      return detail::make_software_provider(*folder, settings_.presence);
    }
    return unexpected(KeyStorageError::ProviderUnknown);
  }

  void remove_interrupted_writes() override {
    // With an empty key_folder the paths below would be the relative "tpm" and "software", and the
    // sweep would look in the current directory.
    if (settings_.key_folder.empty()) return;
    for (const auto* sub : {"tpm", "software"}) detail::remove_interrupted_key_writes(settings_.key_folder / sub);
  }

 private:
  KeyStorageSettings settings_;
};

}  // namespace

std::unique_ptr<KeyStorage> make_key_storage(KeyStorageSettings settings) {
  // For a caller that did not do it in main (tests, fuzz targets): before the
  // first TPM connection, which is when the library reads its setting.
  silence_tpm_library_log();
  return std::make_unique<LinuxKeyStorage>(std::move(settings));
}

}  // namespace quillmarsh::platform

namespace quillmarsh::platform::detail {

namespace {

// Every key file starts with exactly these eight bytes. Changing any of them makes
// decode_stored_key refuse the files already stored.
constexpr std::array<std::uint8_t, 8> kKeyFileMagic = {'Q', 'M', 'K', 'E', 'Y', 0, 0, 1};
// The largest file read_stored_key accepts, 65536 bytes; it also bounds the buffer a read
// allocates.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

// Sole owner of one descriptor, with -1 for none. Copying is ruled out because two owners would
// close the same number twice. Closing also drops a flock taken through the descriptor, so the
// lifetime of an Fd is the lifetime of its lock.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a number that another thread may have been
  // given meanwhile.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Uses lstat, so a symbolic link to a private folder does not count as one. Mode 0700 passes; 0750
// fails, since 0750 & 077 leaves 050.
bool folder_is_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" give
// different bytes, which matters for the digest as much as for the file. "ab" is written as 02 00
// 00 00 61 62.
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_field(std::vector<std::uint8_t>& out, std::string_view text) {
  put_field(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads length-prefixed fields in order. The first field that does not read
// stops the reader: every later field fails too, so no field is ever read
// from the middle of a damaged one.
class FieldReader {
 public:
  // Keeps a view and copies nothing: the bytes must outlive the reader and every span it returns.
  explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::span<const std::uint8_t>> next() {
    // at_ never passes the end, so the subtraction cannot wrap. With fewer than 4 bytes left there
    // is no length to read.
    if (failed_ || bytes_.size() - at_ < 4) return fail();
    const auto len = static_cast<std::size_t>(get_le(bytes_, at_, 4));
    // The 4 can be taken off because the test above found at least that many bytes left.
    if (len > bytes_.size() - at_ - 4) return fail();
    auto field = bytes_.subspan(at_ + 4, len);
    at_ += 4 + len;
    return field;
  }
  // True only when every byte belonged to a field that read well, which lets the decoder refuse
  // files with something appended.
  bool done() const { return !failed_ && at_ == bytes_.size(); }

 private:
  std::nullopt_t fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

std::string as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The order of the fields is the file format and must match the order in which decode_stored_key
// takes them. The private part goes directly into the SecretBytes, with its length written by
// hand, so that the ordinary vector used for the head never holds a copy of it.
SecretBytes encode_stored_key(const StoredKey& key) {
  std::vector<std::uint8_t> head(kKeyFileMagic.begin(), kKeyFileMagic.end());
  put_field(head, key.name);
  put_field(head, key.algorithm);
  put_field(head, encode_u32_property(key.export_policy));
  // An absent policy is written as flag 0 with an empty field, an empty one as flag 1 with an
  // empty field. The two stay distinct and the number of fields is the same for both.
  const std::uint8_t has_ui = key.ui_policy ? 1 : 0;
  put_field(head, std::span(&has_ui, 1));
  put_field(head, key.ui_policy ? std::span<const std::uint8_t>(*key.ui_policy) : std::span<const std::uint8_t>());
  put_field(head, key.public_part);
  SecretBytes out{std::span<const std::uint8_t>(head)};
  std::vector<std::uint8_t> len;
  put_u32(len, static_cast<std::uint32_t>(key.private_part.size()));
  out.append(len);
  out.append(key.private_part.span());
  return out;
}

// Gives two digits per byte, so 16 bytes make 32 characters. An empty result means that the random
// generator failed, and callers must test for it.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A single write may take fewer bytes than offered, so the loop goes on from where the last one
// ended. On false, part of the data may already be in the file, which is why the caller unlinks
// it.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Checks the structure only. That the name fits the file and that the file belongs to the user is
// checked by read_stored_key.
std::optional<StoredKey> decode_stored_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kKeyFileMagic.size() || !std::equal(kKeyFileMagic.begin(), kKeyFileMagic.end(), bytes.begin()))
    return std::nullopt;
  FieldReader r(bytes.subspan(kKeyFileMagic.size()));
  // Declarators in one declaration are evaluated from left to right, so the fields come off in the
  // order written here.
  auto name = r.next(), algorithm = r.next(), export_policy = r.next(), has_ui = r.next(), ui = r.next(),
       pub = r.next(), priv = r.next();
  if (!name || !algorithm || !export_policy || !has_ui || !ui || !pub || !priv || !r.done()) return std::nullopt;
  // The sizes must be settled before get_le and the index below, neither of which checks bounds.
  if (export_policy->size() != 4 || has_ui->size() != 1 || (*has_ui)[0] > 1) return std::nullopt;
  StoredKey key;
  key.name = as_text(*name);
  key.algorithm = as_text(*algorithm);
  key.export_policy = static_cast<std::uint32_t>(get_le(*export_policy, 0, 4));
  // The policy bytes are kept undecoded; require_presence decodes them when the key is used. Flag
  // 0 together with policy bytes is refused, so a policy cannot lie in the file unnoticed.
  if ((*has_ui)[0] == 1) key.ui_policy.emplace(ui->begin(), ui->end());
  else if (!ui->empty()) return std::nullopt;
  key.public_part.assign(pub->begin(), pub->end());
  key.private_part = SecretBytes(*priv);
  return key;
}

// Each value is checked before it is assigned, so a refused property leaves pending as it was. An
// unknown property and a bad value give the same error.
KeyResult<void> set_pending_property(PendingProperties& pending, std::string_view algorithm,
                                     std::string_view property, std::span<const std::uint8_t> value) {
  if (property == kExportPolicyProperty) {
    if (value.size() != 4) return unexpected(KeyStorageError::InvalidProperty);
    pending.export_policy = static_cast<std::uint32_t>(get_le(value, 0, 4));
    return {};
  }
  if (property == kLengthProperty) {
    if (value.size() != 4) return unexpected(KeyStorageError::InvalidProperty);
    const auto bits = static_cast<std::uint32_t>(get_le(value, 0, 4));
    // Every algorithm other than RSA takes 256 bits only. The value 00 08 00 00 reads as 2048,
    // which passes for RSA and is refused for the others.
    const bool ok = algorithm == kAlgorithmRsa ? (bits == 1024 || bits == 2048 || bits == 3072 || bits == 4096)
                                               : bits == 256;
    if (!ok) return unexpected(KeyStorageError::InvalidProperty);
    pending.length = bits;
    return {};
  }
  if (property == kUiPolicyProperty) {
    // Decoded only as a check. The bytes are kept as given, so the key file and the digest cover
    // exactly what the caller set.
    if (!decode_ui_policy(value)) return unexpected(KeyStorageError::InvalidProperty);
    pending.ui_policy.emplace(value.begin(), value.end());
    return {};
  }
  return unexpected(KeyStorageError::InvalidProperty);
}

// Covers the name, algorithm, export policy and UI policy, but neither key part. The label in
// front sets this hash apart from other uses of SHA-256. Changing the label, the order or an
// encoding gives existing keys a different digest.
std::vector<std::uint8_t> property_binding_digest(const StoredKey& key) {
  std::vector<std::uint8_t> input;
  put_field(input, std::string_view("quillmarsh key properties v1"));
  put_field(input, key.name);
  put_field(input, key.algorithm);
  put_field(input, encode_u32_property(key.export_policy));
  const std::uint8_t has_ui = key.ui_policy ? 1 : 0;
  put_field(input, std::span(&has_ui, 1));
  // Here an absent policy adds no field at all, unlike in the key file; the flag byte before it
  // still tells it from an empty policy.
  if (key.ui_policy) put_field(input, *key.ui_policy);
  std::vector<std::uint8_t> digest(32);
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

KeyResult<std::filesystem::path> prepare_key_folder(const std::filesystem::path& root, std::string_view sub) {
  if (root.empty() || !root.is_absolute()) return unexpected(KeyStorageError::ProviderUnavailable);
  // Missing ancestors are made private too: a fresh account has none of
  // the data folders yet.
  std::filesystem::path ancestor;
  // Each prefix is passed in turn, outermost first: for a root of /a/b/keys these are /, /a and
  // /a/b. Only the root and the folder below it are then tested for privacy, since the outer ones
  // may rightly belong to another user.
  for (const auto& part : root.parent_path()) {
    ancestor /= part;
    if (!make_folder(ancestor.string(), 0700)) return unexpected(KeyStorageError::ProviderUnavailable);
  }
  const auto folder = root / sub;
  for (const auto& path : {root, folder}) {
    if (!make_folder(path.string(), 0700)) return unexpected(KeyStorageError::ProviderUnavailable);
    // A folder that has another owner, gives rights to group or others, or is a symbolic link ends
    // the opening here, before any key is read from it or written to it.
    if (!folder_is_private(path)) return unexpected(KeyStorageError::ProviderUnavailable);
  }
  return folder;
}

// Only a missing file counts as KeyNotFound. A file that cannot be opened, has the wrong rights or
// does not decode gives KeyCorrupt, so a caller does not mistake a key it cannot read for a free
// name.
KeyResult<StoredKey> read_stored_key(const std::filesystem::path& folder, std::string_view name) {
  if (!is_valid_key_name(name)) return unexpected(KeyStorageError::InvalidKeyName);
  const auto path = folder / (std::string(name) + ".key");
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return unexpected(KeyStorageError::KeyNotFound);
    return unexpected(KeyStorageError::KeyCorrupt);
  }
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file that is checked is the file that
  // is read, even if the name is given to another one in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return unexpected(KeyStorageError::KeyCorrupt);
  // One byte more than the limit, so that an oversized file shows itself: one of 65536 bytes ends
  // with got at 65536 and passes, a longer one fills all 65537 and is refused below.
  SecretBytes bytes(kMaxKeyFile + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(KeyStorageError::KeyCorrupt);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFile) return unexpected(KeyStorageError::KeyCorrupt);
  auto key = decode_stored_key(bytes.span().first(got));
  // The name inside must match the file name, so a key file copied or renamed over another name is
  // not served as that key.
  if (!key || key->name != name) return unexpected(KeyStorageError::KeyCorrupt);
  return std::move(*key);
}

constexpr std::string_view kTemporaryMark = ".key.tmp-";
// Must stay twice the byte count that commit_stored_key passes to random_hex, or the sweep no
// longer recognises its leftovers.
constexpr std::size_t kTemporaryDigits = 32;

// Searches from the end, because a valid key name may itself contain the mark, while the hex
// digits after the last one cannot. A finished key never matches: it ends in ".key", which is not
// hex.
bool is_interrupted_key_write_name(std::string_view name) {
  const auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || !is_valid_key_name(name.substr(0, mark))) return false;
  const std::string_view digits = name.substr(mark + kTemporaryMark.size());
  return digits.size() == kTemporaryDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Never waits. If the lock is taken, the sweep is skipped and leftovers stay until a later call.
// Once it has the exclusive lock, new commits wait until this returns.
void remove_interrupted_key_writes(const std::filesystem::path& folder) {
  if (!folder_is_private(folder)) return;
  Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A commit under way holds the folder shared: its temporary file is no
  // leftover.
  if (held.get() < 0 || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return;
  (void)remove_files_named(folder.string(), [](std::string_view name) { return is_interrupted_key_write_name(name); });
}

// The content is flushed before the final name exists, so a crash leaves either no key of that
// name or a whole one, never a partial file under it.
KeyResult<void> commit_stored_key(const std::filesystem::path& folder, const StoredKey& key) {
  if (!is_valid_key_name(key.name)) return unexpected(KeyStorageError::InvalidKeyName);
  const auto final_path = folder / (key.name + ".key");
  // Held shared while the temporary file exists, so that a sweep of
  // interrupted writes never takes it (the lock goes with the descriptor).
  Fd folder_hold(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_hold.get() < 0) return unexpected(KeyStorageError::PersistFailed);
  while (::flock(folder_hold.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return unexpected(KeyStorageError::PersistFailed);
  }
  const std::string suffix = random_hex(16);
  if (suffix.empty()) return unexpected(KeyStorageError::PersistFailed);
  const auto temp_path = folder / (key.name + std::string(kTemporaryMark) + suffix);
  const SecretBytes bytes = encode_stored_key(key);
  {
    // O_EXCL refuses a path that exists already. Mode 0600 meets the ownership and rights test of
    // read_stored_key, and a umask can only narrow it.
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return unexpected(KeyStorageError::PersistFailed);
    const bool written = write_all(fd.get(), bytes.span()) && ::fsync(fd.get()) == 0;
    // Closed by hand because a destructor could not report a failed close. The close stands first
    // in the condition so that it also runs when writing failed.
    if (::close(fd.release()) != 0 || !written) {
      ::unlink(temp_path.c_str());
      return unexpected(KeyStorageError::PersistFailed);
    }
  }
  // Naming never replaces: two creators racing on one name get one winner,
  // and the loser learns it and opens the winner's key.
  int rc = ::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
  // link also fails with EEXIST when the final name is taken, so this way replaces nothing either.
  // It leaves two names for one file, of which the temporary one is then removed.
  if (rc != 0 && errno == EINVAL) {  // file system without RENAME_NOREPLACE
    rc = ::link(temp_path.c_str(), final_path.c_str());
    // The unlink may overwrite errno, which decides below between KeyExists and PersistFailed.
    const int saved = errno;
    ::unlink(temp_path.c_str());
    errno = saved;
  }
  if (rc != 0) {
    const bool exists = errno == EEXIST;
    ::unlink(temp_path.c_str());
    return unexpected(exists ? KeyStorageError::KeyExists : KeyStorageError::PersistFailed);
  }
  // The key's folder, and those above it, hold it only once durable too.
  if (!flush_found_folders()) return unexpected(KeyStorageError::PersistFailed);
  // The fsync of the file covered its content, not its entry in the folder. An error from here on
  // does not mean the name is free: the key already bears it, and another attempt can meet
  // KeyExists.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return unexpected(KeyStorageError::PersistFailed);
  return {};
}

KeyResult<void> delete_stored_key(const std::filesystem::path& folder, std::string_view name,
                                  PresenceApprover* approver, std::string_view purpose, std::mutex* removal_lock) {
  // A key that cannot be read is not removed: the error goes back before the person is asked
  // anything.
  auto stored = read_stored_key(folder, name);
  if (!stored) return unexpected(stored.error());
  if (auto ok = require_removal_approval(approver, *stored, purpose); !ok) return ok;
  // The person may take minutes to answer, so the lock is taken only now,
  // and the key is read again under it: only the key the person approved the
  // removal of goes, never one made anew under its name meanwhile.
  std::unique_lock<std::mutex> hold;
  // Without a lock passed in, hold stays empty. Otherwise it is kept until the return, so the
  // second read, the unlink and the flush all happen under it.
  if (removal_lock != nullptr) hold = std::unique_lock(*removal_lock);
  auto now = read_stored_key(folder, name);
  if (!now) return unexpected(now.error());
  // The form with both end iterators also compares the lengths, so a part that is merely the
  // beginning of the other does not count as equal.
  const auto same = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!same(now->public_part, stored->public_part) || !same(now->private_part.span(), stored->private_part.span()))
    return unexpected(KeyStorageError::KeyNotFound);
  const auto path = folder / (std::string(name) + ".key");
  if (::unlink(path.c_str()) != 0) {
    return unexpected(errno == ENOENT ? KeyStorageError::KeyNotFound : KeyStorageError::PersistFailed);
  }
  if (!flush_found_folders()) return unexpected(KeyStorageError::PersistFailed);
  // Flushes the folder so that the removal outlasts a power loss and the key does not come back.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return unexpected(KeyStorageError::PersistFailed);
  return {};
}

// The length comes from the caller because the key file has no field for it. The algorithm is
// returned as its plain text bytes, without a terminator.
KeyResult<std::vector<std::uint8_t>> stored_key_property(const StoredKey& key, std::string_view property,
                                                         std::uint32_t length_bits) {
  if (property == kExportPolicyProperty) return encode_u32_property(key.export_policy);
  if (property == kLengthProperty) return encode_u32_property(length_bits);
  if (property == kAlgorithmProperty) return std::vector<std::uint8_t>(key.algorithm.begin(), key.algorithm.end());
  if (property == kUiPolicyProperty) {
    if (!key.ui_policy) return unexpected(KeyStorageError::PropertyUnavailable);
    return *key.ui_policy;
  }
  return unexpected(KeyStorageError::PropertyUnavailable);
}

// Succeeds without asking when the key has no policy or its policy lacks the protect flag. A
// policy that does not decode is an error and not a missing one, so damage cannot turn a protected
// key into an unprotected one.
KeyResult<void> require_presence(PresenceApprover* approver, const StoredKey& key, std::string_view operation,
                                 std::string_view purpose) {
  if (!key.ui_policy) return {};
  const auto policy = decode_ui_policy(*key.ui_policy);
  if (!policy) return unexpected(KeyStorageError::KeyCorrupt);
  if ((policy->flags & kUiProtectKeyFlag) == 0) return {};
  if (approver == nullptr) return unexpected(KeyStorageError::PresenceCancelled);
  // Tested only once a request is certain, so for an unprotected key an invalid purpose goes
  // unnoticed.
  if (!is_valid_use_purpose(purpose)) return unexpected(KeyStorageError::InvalidArgument);
  PresenceRequest request{policy->creation_title, policy->friendly_name, policy->description, key.name,
                          std::string(operation), std::string(purpose)};
  switch (approver->request_presence(request)) {
    case PresenceOutcome::Approved: return {};
    case PresenceOutcome::Declined: return unexpected(KeyStorageError::PresenceDeclined);
    case PresenceOutcome::TimedOut: return unexpected(KeyStorageError::PresenceTimedOut);
    // Leaves the switch for the final return, which also catches a value outside the enum. Only
    // Approved lets the operation go on.
    case PresenceOutcome::Cancelled: break;
  }
  return unexpected(KeyStorageError::PresenceCancelled);
}

// Stricter than require_presence: no way through it succeeds without an Approved answer. A
// protected key is asked about in the words of its own policy, any other in fixed words.
KeyResult<void> require_removal_approval(PresenceApprover* approver, const StoredKey& key, std::string_view purpose) {
  if (key.ui_policy) {
    const auto policy = decode_ui_policy(*key.ui_policy);
    if (!policy) return unexpected(KeyStorageError::KeyCorrupt);
    if ((policy->flags & kUiProtectKeyFlag) != 0) return require_presence(approver, key, "delete", purpose);
  }
  // A key its program uses without a person at hand (a vault's wrapping
  // key) is still the person's to remove: what it wrapped is gone with it,
  // and no backup of their files brings it back.
  if (approver == nullptr) return unexpected(KeyStorageError::PresenceCancelled);
  if (!is_valid_use_purpose(purpose)) return unexpected(KeyStorageError::InvalidArgument);
  // The fields are filled by position. The key name also takes the place where require_presence
  // puts the friendly name, even if the key has an unprotected policy with texts of its own.
  PresenceRequest request{std::string(kRemovalTitle), key.name, std::string(kRemovalDescription), key.name, "delete",
                          std::string(purpose)};
  switch (approver->request_presence(request)) {
    case PresenceOutcome::Approved: return {};
    case PresenceOutcome::Declined: return unexpected(KeyStorageError::PresenceDeclined);
    case PresenceOutcome::TimedOut: return unexpected(KeyStorageError::PresenceTimedOut);
    case PresenceOutcome::Cancelled: break;
  }
  return unexpected(KeyStorageError::PresenceCancelled);
}

// Gives 72 bytes: two 4-byte header values, then x and y at exactly 32 bytes each.
std::vector<std::uint8_t> ecc_public_blob_p256(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  std::vector<std::uint8_t> blob;
  put_u32(blob, 0x31534345);  // "ECS1"
  put_u32(blob, 32);
  for (auto coord : {x, y}) {
    // Coordinates are big-endian and may come shorter than 32 bytes.
    blob.insert(blob.end(), 32 - std::min<std::size_t>(coord.size(), 32), 0);
    // Takes the last 32 bytes at most. A coordinate of 31 bytes is copied whole behind one zero,
    // and one of 33 bytes loses its first, most significant byte.
    blob.insert(blob.end(), coord.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(coord.size(), 32)),
                coord.end());
  }
  return blob;
}

}  // namespace quillmarsh::platform::detail
