// The TPM provider of a program whose protected keys the key guard holds:
// every operation is one request to the guard, which does the work (and asks
// for the person's approval) on its side. Properties and the public key come
// back with the key, so reading them needs no further request.

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/linux/internal.hpp"
#include "platform/linux/key_guard_protocol.hpp"
#include "platform/linux/key_storage_internal.hpp"
#include "platform/linux/unique_fd.hpp"
#include "quillmarsh/platform/byte_stream.hpp"
#include "quillmarsh/platform/frames.hpp"

namespace quillmarsh::platform::detail {
namespace {

namespace wire = guard_wire;

// The guard answers at once, except while the person is asked, which it
// bounds itself; this only cuts off a guard that stopped answering.
constexpr std::chrono::minutes kAnswerWait{15};
constexpr std::chrono::seconds kRequestWait{30};
// How long an answer the guard sent before it closed takes to be read, and
// the pause before a request the guard was too busy for is asked again.
constexpr std::chrono::milliseconds kAnswerThere{100};
constexpr std::chrono::milliseconds kBusyPause{20};

// Where the guard is and who it must be. A request carries a digest to sign
// or a cipher to open, and its answer is a signature or the plain secret: a
// listener of another user at the socket's path (a stale path, a folder the
// user can write) must get neither.
struct GuardAddress {
  std::string socket_path;
  uid_t uid = 0;
  // The authority whose approvals count for this caller (KeyStorageSettings).
  std::string authority;
};

KeyResult<SecretBytes> ask_guard(const GuardAddress& guard, const wire::Request& request) {
  const auto address = linux_impl::UnixSocketAddress::of(guard.socket_path);
  if (!address) return unexpected(KeyStorageError::ProviderUnavailable);
  linux_impl::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(KeyStorageError::ProviderUnavailable);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), address->get(), address->size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unexpected(KeyStorageError::ProviderUnavailable);
  // The credentials the kernel took when the peer began to listen.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0)
    return unexpected(KeyStorageError::ProviderUnavailable);
  if (peer.uid != 0 && peer.uid != guard.uid) return unexpected(KeyStorageError::GuardNotTrusted);
  ByteStream stream(fd.release(), ByteStream::Kind::socket,
                    StreamTimeouts{std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kRequestWait)});
  const SecretBytes body = wire::encode_request(request);
  // A guard with no room for this request answers busy without reading it
  // and closes, maybe before the request is written: that answer, already
  // there, is read all the same.
  const bool sent = write_frame(stream, body.span(), wire::kMaxFrame).has_value();
  if (!sent) stream.set_timeouts(StreamTimeouts{kAnswerThere, kAnswerThere});
  auto answer = read_frame(stream, wire::kMaxFrame);
  if (!answer || (!sent && !wire::is_busy(answer->span()))) return unexpected(KeyStorageError::ProviderUnavailable);
  return std::move(*answer);
}

// The guard answers busy while the caller's user holds as many connections
// as it lets one user hold (or it is full): nothing was done, so the request
// is asked again after a pause, within the request's own wait; past that
// the guard is unavailable.
KeyResult<SecretBytes> ask_guard_in_turn(const GuardAddress& guard, const wire::Request& asked) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
  wire::Request request = asked;
  request.authority = guard.authority;
  for (;;) {
    auto answer = ask_guard(guard, request);
    if (!answer || !wire::is_busy(answer->span())) return answer;
    if (std::chrono::steady_clock::now() + kBusyPause >= deadline) return unexpected(KeyStorageError::ProviderUnavailable);
    std::this_thread::sleep_for(kBusyPause);
  }
}

class GuardedKey final : public KeyHandle {
 public:
  GuardedKey(GuardAddress guard, std::string name, std::string algorithm)
      : guard_(std::move(guard)), name_(std::move(name)), algorithm_(std::move(algorithm)) {}
  GuardedKey(GuardAddress guard, std::string name, wire::KeyInfo info)
      : guard_(std::move(guard)), name_(std::move(name)), algorithm_(info.algorithm), info_(std::move(info)) {}

  const std::string& name() const override { return name_; }

  KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    if (!info_) return unexpected(KeyStorageError::NotFinalized);
    StoredKey stored;
    stored.name = name_;
    stored.algorithm = info_->algorithm;
    stored.export_policy = info_->export_policy;
    stored.ui_policy = info_->ui_policy;
    return stored_key_property(stored, property, info_->length_bits);
  }

  KeyResult<void> set_property(std::string_view property, std::span<const std::uint8_t> value) override {
    if (info_) return unexpected(KeyStorageError::AlreadyFinalized);
    return set_pending_property(pending_, algorithm_, property, value);
  }

  KeyResult<void> finalize() override {
    if (info_) return unexpected(KeyStorageError::AlreadyFinalized);
    wire::Request request;
    request.op = wire::Op::Create;
    request.algorithm = algorithm_;
    request.name = name_;
    request.export_policy = pending_.export_policy;
    request.length = pending_.length;
    request.ui_policy = pending_.ui_policy;
    auto answer = ask_guard_in_turn(guard_, request);
    if (!answer) return unexpected(answer.error());
    auto info = wire::decode_key_info(answer->span());
    if (!info) return unexpected(info.error());
    info_ = std::move(*info);
    return {};
  }

  KeyResult<std::vector<std::uint8_t>> export_public(std::string_view blob_type) const override {
    if (!info_) return unexpected(KeyStorageError::NotFinalized);
    if (blob_type != kEccPublicBlob || info_->ecc_public_blob.empty()) return unexpected(KeyStorageError::ExportFailed);
    return info_->ecc_public_blob;
  }

  KeyResult<std::vector<std::uint8_t>> sign_hash(std::span<const std::uint8_t> digest) override {
    auto out = use(wire::Op::Sign, digest);
    if (!out) return unexpected(out.error());
    return std::vector<std::uint8_t>(out->begin(), out->end());
  }

  KeyResult<std::vector<std::uint8_t>> encrypt_oaep_sha256(std::span<const std::uint8_t> input) override {
    auto out = use(wire::Op::Encrypt, input);
    if (!out) return unexpected(out.error());
    return std::vector<std::uint8_t>(out->begin(), out->end());
  }

  KeyResult<SecretBytes> decrypt_oaep_sha256(std::span<const std::uint8_t> input) override {
    return use(wire::Op::Decrypt, input);
  }

 private:
  KeyResult<SecretBytes> use(wire::Op op, std::span<const std::uint8_t> input) {
    if (!info_) return unexpected(KeyStorageError::NotFinalized);
    wire::Request request;
    request.op = op;
    request.name = name_;
    request.purpose = use_purpose();
    request.input = SecretBytes(input);
    auto answer = ask_guard_in_turn(guard_, request);
    if (!answer) return unexpected(answer.error());
    return wire::decode_payload(answer->span());
  }

  GuardAddress guard_;
  std::string name_;
  std::string algorithm_;
  PendingProperties pending_;
  std::optional<wire::KeyInfo> info_;
};

class GuardedProvider final : public KeyStorageProvider {
 public:
  GuardedProvider(GuardAddress guard, std::filesystem::path legacy_folder)
      : guard_(std::move(guard)), legacy_folder_(std::move(legacy_folder)) {}

  const std::string& name() const override { return name_; }

  KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    if (property == kImplTypeProperty) return encode_u32_property(kImplHardwareFlag);
    return unexpected(KeyStorageError::PropertyUnavailable);
  }

  KeyResult<std::unique_ptr<KeyHandle>> open_key(std::string_view key_name) override {
    if (!is_valid_key_name(key_name)) return unexpected(KeyStorageError::InvalidKeyName);
    wire::Request request;
    request.op = wire::Op::Open;
    request.name = std::string(key_name);
    auto answer = ask_guard_in_turn(guard_, request);
    if (!answer) return unexpected(answer.error());
    auto info = wire::decode_key_info(answer->span());
    if (!info) {
      if (info.error() == KeyStorageError::KeyNotFound && left_outside(key_name)) {
        return unexpected(KeyStorageError::KeyOutsideGuard);
      }
      return unexpected(info.error());
    }
    return std::make_unique<GuardedKey>(guard_, std::string(key_name), std::move(*info));
  }

  KeyResult<std::unique_ptr<KeyHandle>> create_persisted_key(std::string_view algorithm,
                                                             std::string_view key_name) override {
    if (!is_valid_key_name(key_name)) return unexpected(KeyStorageError::InvalidKeyName);
    if (algorithm != kAlgorithmEcdsaP256 && algorithm != kAlgorithmRsa)
      return unexpected(KeyStorageError::UnsupportedAlgorithm);
    if (left_outside(key_name)) return unexpected(KeyStorageError::KeyOutsideGuard);
    return std::make_unique<GuardedKey>(guard_, std::string(key_name), std::string(algorithm));
  }

  KeyResult<void> delete_key(std::string_view key_name, std::string_view purpose) override {
    if (!is_valid_key_name(key_name)) return unexpected(KeyStorageError::InvalidKeyName);
    wire::Request request;
    request.op = wire::Op::Delete;
    request.name = std::string(key_name);
    request.purpose = std::string(purpose);
    auto answer = ask_guard_in_turn(guard_, request);
    if (!answer) return unexpected(answer.error());
    return wire::answer_status(answer->span());
  }

 private:
  // A key file of this name from before the guard. Such a key was made with
  // an empty authorization, so any process of the user can use it with the
  // TPM alone: taken into the guard it would still be open to them, and a
  // new key over it would silently orphan what it protects (a vault wrapped
  // under it). It is left where it lies and the use is refused in words.
  bool left_outside(std::string_view key_name) const {
    if (legacy_folder_.empty()) return false;
    struct stat st {};
    return ::lstat((legacy_folder_ / (std::string(key_name) + ".key")).c_str(), &st) == 0;
  }

  std::string name_{kPlatformCryptoProvider};
  GuardAddress guard_;
  std::filesystem::path legacy_folder_;
};

std::optional<uid_t> uid_of_user(const std::string& name) {
  if (name.empty()) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

// The uids the system gives people who log in: login.defs' UID_MIN to
// UID_MAX (1000 to 60000 where it names none).
std::pair<uid_t, uid_t> login_user_range() {
  std::pair<uid_t, uid_t> range{1000, 60000};
  std::ifstream defs("/etc/login.defs");
  for (std::string line; std::getline(defs, line);) {
    std::istringstream words(line);
    std::string name;
    unsigned long value = 0;
    if (!(words >> name >> value)) continue;
    if (name == "UID_MIN") range.first = static_cast<uid_t>(value);
    if (name == "UID_MAX") range.second = static_cast<uid_t>(value);
  }
  return range;
}

// The guard runs as a system user of its own, or as root. A guard of the
// caller's own uid could be any process of the user (which is what the guard
// keeps the keys from), and one of a person who logs in here could be that
// person's: neither is asked, whatever the installation names.
bool may_be_the_guard(uid_t uid) {
  if (uid == 0) return true;
  if (uid == ::geteuid()) return false;
  const auto [first, last] = login_user_range();
  return uid < first || uid > last;
}

}  // namespace

KeyResult<std::unique_ptr<KeyStorageProvider>> open_guarded_tpm_provider(const std::string& socket_path,
                                                                         const std::string& guard_user,
                                                                         std::filesystem::path legacy_folder,
                                                                         std::string authority) {
  // A guard user the system does not know is no guard that can be checked.
  auto uid = uid_of_user(guard_user);
  if (!uid || !may_be_the_guard(*uid)) return unexpected(KeyStorageError::GuardNotTrusted);
  if (!authority.empty() && !wire::is_unique_bus_name(authority)) return unexpected(KeyStorageError::InvalidArgument);
  GuardAddress guard{socket_path, *uid, std::move(authority)};
  wire::Request probe;
  probe.op = wire::Op::Probe;
  auto answer = ask_guard_in_turn(guard, probe);
  if (!answer) return unexpected(answer.error());
  if (auto ok = wire::answer_status(answer->span()); !ok) return unexpected(ok.error());
  return std::make_unique<GuardedProvider>(std::move(guard), std::move(legacy_folder));
}

}  // namespace quillmarsh::platform::detail
