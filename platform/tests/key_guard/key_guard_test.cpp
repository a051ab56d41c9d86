// The key guard as a real process: swtpm behind it, and the stand-in
// authority on a private system bus in front of it.

#include "quillmarsh/platform/key_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/internal.hpp"
#include "platform/linux/key_guard_protocol.hpp"
#include "platform/linux/key_storage_internal.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/openssl_p256.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace quillmarsh::platform {
namespace {

using testing::KeyGuardProcess;
using testing::Swtpm;
using testing::TempDir;
using testing::TestPolkitAuthority;
using Answer = TestPolkitAuthority::Answer;

const UiPolicy kProtectPolicy{1, kUiProtectKeyFlag | kUiForceHighProtectionFlag, "Quillmarsh Keystead approval",
                              "Quillmarsh protected Keystead key", "Approve this exact Quillmarsh Keystead operation."};

// The action's message as polkit shows it for one check: every "$(name)"
// of the installed policy file replaced by that detail (nothing for a
// missing one), as the authority does before any agent sees it.
std::string shown_message(const std::map<std::string, std::string>& details) {
  std::ifstream file(std::string(QM_SOURCE_DIR) +
                     "/platform/key_guard/com.tarnwick.desktop.quillmarsh.use-protected-key.policy");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto open = text.find("<message>"), close = text.find("</message>");
  if (open == std::string::npos || close == std::string::npos) return {};
  const std::string message = text.substr(open + 9, close - open - 9);
  std::string out;
  for (std::size_t at = 0; at < message.size();) {
    const auto start = message.find("$(", at);
    const auto end = start == std::string::npos ? start : message.find(')', start);
    if (end == std::string::npos) {
      out += message.substr(at);
      break;
    }
    out += message.substr(at, start - at);
    const auto found = details.find(message.substr(start + 2, end - start - 2));
    if (found != details.end()) out += found->second;
    at = end + 1;
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// A Unix stream socket bound at `path`, not yet listening, or -1; and one
// connected to `path`, or -1. Both through the platform's address, which
// reaches a path of any length.
int listening_socket(const std::string& path) {
  const auto address = linux_impl::UnixSocketAddress::of(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !address || ::bind(fd, address->get(), address->size()) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Stands between the guard and swtpm and keeps every byte that crosses the
// TPM's command socket, both ways: what a person with a probe on the TPM bus
// would see.
class RecordingTpmProxy {
 public:
  // Listens on a command socket and its control socket (the same path with
  // ".ctrl" after it, as the TCTI expects) in front of the swtpm whose
  // command socket is `upstream`; the guard's user reaches them.
  static std::unique_ptr<RecordingTpmProxy> start(const std::filesystem::path& upstream) {
    std::unique_ptr<RecordingTpmProxy> proxy(new RecordingTpmProxy());
    proxy->upstream_ = {upstream, std::filesystem::path(upstream.string() + ".ctrl")};
    const auto folder = testing::make_socket_folder("qm-tpm-proxy-");
    if (folder.empty()) return nullptr;
    proxy->folder_ = folder;
    proxy->socket_ = folder / "tpm";
    for (const auto& path : {proxy->socket_, std::filesystem::path(proxy->socket_.string() + ".ctrl")}) {
      const int fd = listen_on(path);
      if (fd < 0) return nullptr;
      proxy->listeners_.push_back(fd);
    }
    for (int i = 0; i < 2; ++i) proxy->threads_.emplace_back([p = proxy.get(), i] { p->serve(i); });
    return proxy;
  }
  ~RecordingTpmProxy() {
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard hold(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : listeners_) ::close(fd);
    for (int fd : open_) ::close(fd);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  std::string tcti() const { return "swtpm:path=" + socket_.string(); }
  std::vector<std::uint8_t> recorded() const {
    std::lock_guard hold(lock_);
    return recorded_;
  }
  void forget() {
    std::lock_guard hold(lock_);
    recorded_.clear();
  }
  // The next command sent after a TPM2_StartAuthSession is kept back (the
  // session is then loaded in the TPM and in use), and the connection
  // passes nothing more: what a process killed mid-use leaves.
  void hold_after_session_start() {
    std::lock_guard hold(lock_);
    hold_armed_ = true;
    held_ = false;
  }
  // Whether a command is being kept back, waiting for it up to `wait`.
  bool wait_held(std::chrono::milliseconds wait) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, wait, [&] { return held_; });
  }
  // The next command of this code never reaches the TPM: its connection is
  // cut there, both ways, as a TPM that goes away at that command cuts it.
  // The commands after it pass again.
  void cut_at(std::uint32_t code) {
    std::lock_guard hold(lock_);
    cut_code_ = code;
    cut_ = false;
  }
  bool was_cut() const {
    std::lock_guard hold(lock_);
    return cut_;
  }

 private:
  RecordingTpmProxy() = default;
  static int listen_on(const std::filesystem::path& path) {
    const int fd = listening_socket(path.string());
    if (fd >= 0 && (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void serve(int which) {
    std::vector<std::thread> pumps;
    for (;;) {
      const int client = ::accept4(listeners_[which], nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      const int server = testing::connect_unix(upstream_[which]);
      if (server < 0) {
        ::close(client);
        continue;
      }
      {
        std::lock_guard hold(lock_);
        open_.push_back(client);
        open_.push_back(server);
      }
      const bool record = which == 0;
      pumps.emplace_back([this, client, server, record] { pump(client, server, record, record); });
      pumps.emplace_back([this, client, server, record] { pump(server, client, record, false); });
    }
    for (auto& t : pumps) t.join();
  }
  // `commands`: the bytes are the TPM commands (tag, size, command code,
  // ...), passed on whole, so that one can be kept back.
  void pump(int from, int to, bool record, bool commands) {
    std::uint8_t buffer[4096];
    std::vector<std::uint8_t> pending;
    bool holding = false;
    for (;;) {
      const auto n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (record) {
        std::lock_guard hold(lock_);
        recorded_.insert(recorded_.end(), buffer, buffer + n);
      }
      if (holding) continue;
      if (!commands) {
        if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        continue;
      }
      pending.insert(pending.end(), buffer, buffer + n);
      bool failed = false;
      while (!holding && pending.size() >= 10) {
        const std::size_t size = static_cast<std::size_t>(pending[2]) << 24 | static_cast<std::size_t>(pending[3]) << 16 |
                                 static_cast<std::size_t>(pending[4]) << 8 | pending[5];
        if (size < 10 || pending.size() < size) break;
        const std::uint32_t code = static_cast<std::uint32_t>(pending[6]) << 24 |
                                   static_cast<std::uint32_t>(pending[7]) << 16 |
                                   static_cast<std::uint32_t>(pending[8]) << 8 | pending[9];
        {
          std::lock_guard hold(lock_);
          if (cut_code_ && *cut_code_ == code) {
            cut_code_.reset();
            cut_ = failed = true;
            break;
          }
          if (after_session_start_ && hold_armed_) {
            hold_armed_ = false;
            held_ = holding = true;
            changed_.notify_all();
            break;
          }
          after_session_start_ = code == TPM2_CC_StartAuthSession;
        }
        if (::send(to, pending.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) failed = true;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        if (failed) break;
      }
      if (failed) {
        ::shutdown(from, SHUT_RDWR);
        break;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::array<std::filesystem::path, 2> upstream_;  // command and control sockets
  std::filesystem::path folder_, socket_;
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::vector<std::uint8_t> recorded_;
  bool hold_armed_ = false;
  bool held_ = false;
  std::optional<std::uint32_t> cut_code_;
  bool cut_ = false;
  // The TCTI connects anew for every command: what came before is the
  // proxy's to remember.
  bool after_session_start_ = false;
};

bool holds(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class KeyGuardTest : public ::testing::Test {
 protected:
  static constexpr uid_t kOtherUid = 65533;

  void SetUp() override {
    tpm_ = Swtpm::start(dir_.path() / "tpm-state");
    ASSERT_NE(tpm_, nullptr) << "swtpm did not start";
    authority_ = TestPolkitAuthority::start(dir_.path() / "bus");
    ASSERT_NE(authority_, nullptr) << "the private bus or the authority did not start";
    guard_ = start_guard();
    ASSERT_NE(guard_, nullptr) << "the key guard did not start serving";
  }

  // The guard as SetUp starts it, with these settings instead: the approval
  // bound in seconds, further arguments, another TPM. Null when it does not
  // start serving.
  std::unique_ptr<KeyGuardProcess> start_guard(int approval_timeout = 2, std::vector<std::string> extra = {},
                                               std::optional<std::string> tcti = std::nullopt) const {
    return KeyGuardProcess::start(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir_.path() / "guard",
                                  tcti ? *tcti : tpm_->tcti(), authority_->bus_address(), approval_timeout,
                                  std::move(extra));
  }

  std::filesystem::path state() const { return guard_->state(); }
  std::string socket() const { return guard_->socket(); }
  std::filesystem::path user_folder(uid_t uid) const { return guard_->user_folder(uid); }

  // The guard's user as the installation names it (taken while the test is
  // still itself: a forked caller under another uid uses the same).
  std::unique_ptr<KeyStorage> storage(std::optional<std::string> guard_user = std::nullopt) const {
    KeyStorageSettings settings;
    settings.tpm_tcti = "swtpm:host=127.0.0.1,port=1";  // never used: the guard holds the keys
    settings.key_folder = dir_.path() / "client-keys";
    settings.key_guard_socket = socket();
    settings.key_guard_user = guard_user ? std::move(*guard_user) : guard_user_;
    return make_key_storage(settings);
  }

  std::unique_ptr<KeyStorageProvider> provider() const {
    auto opened = storage()->open_provider(kPlatformCryptoProvider);
    EXPECT_TRUE(opened) << sentence(opened.error());
    return opened ? std::move(*opened) : nullptr;
  }

  KeyResult<std::unique_ptr<KeyHandle>> create(KeyStorageProvider& p, std::string_view name,
                                               std::string_view algorithm, std::optional<UiPolicy> ui) {
    auto key = p.create_persisted_key(algorithm, name);
    if (!key) return key;
    EXPECT_TRUE((*key)->set_property(kExportPolicyProperty, encode_u32_property(0)));
    if (algorithm == kAlgorithmRsa) {
      EXPECT_TRUE((*key)->set_property(kLengthProperty, encode_u32_property(2048)));
    }
    if (ui) {
      EXPECT_TRUE((*key)->set_property(kUiPolicyProperty, encode_ui_policy(*ui)));
    }
    if (auto done = (*key)->finalize(); !done) return unexpected(done.error());
    return key;
  }

  // A process of kOtherUid running `body`, which gets the write end of a pipe
  // to the test and whose answer is the process's exit code (10: the uid
  // could not be taken). The pipe's read end is in `from_child`.
  pid_t as_other_user(const std::function<int(int)>& body, int& from_child) const {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_ends[0]);
      if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
      ::_exit(body(pipe_ends[1]));
    }
    ::close(pipe_ends[1]);
    from_child = pipe_ends[0];
    return child;
  }

  // The exit code of a child, or -1 when it did not exit by itself.
  static int exit_code_of(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  TempDir dir_;
  const std::string guard_user_ = KeyGuardProcess::user_name(KeyGuardProcess::guard_uid());
  std::unique_ptr<Swtpm> tpm_;
  std::unique_ptr<TestPolkitAuthority> authority_;
  std::unique_ptr<KeyGuardProcess> guard_;
};

TEST_F(KeyGuardTest, ApprovedUseSignsAndTheAuthorityIsAskedForTheCallingProcess) {
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = create(*p, "presence", kAlgorithmEcdsaP256, kProtectPolicy);
  ASSERT_TRUE(key) << sentence(key.error());
  EXPECT_TRUE(authority_->checks().empty()) << "making a key asks nobody";

  // What a program sees of the key is what it set, read back from the guard.
  auto reopened = p->open_key("presence");
  ASSERT_TRUE(reopened) << sentence(reopened.error());
  EXPECT_EQ(*(*reopened)->get_property(kUiPolicyProperty), encode_ui_policy(kProtectPolicy));
  EXPECT_EQ(*(*reopened)->get_property(kAlgorithmProperty),
            std::vector<std::uint8_t>(kAlgorithmEcdsaP256.begin(), kAlgorithmEcdsaP256.end()));
  EXPECT_EQ(*(*reopened)->get_property(kLengthProperty), encode_u32_property(256));
  EXPECT_EQ(*p->get_property(kImplTypeProperty), encode_u32_property(kImplHardwareFlag));
  const auto blob = (*reopened)->export_public(kEccPublicBlob);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, *(*key)->export_public(kEccPublicBlob));

  authority_->script({Answer::authorize});
  const auto digest = random_bytes(32);
  auto sig = (*reopened)->sign_hash(digest);
  ASSERT_TRUE(sig) << sentence(sig.error());
  EXPECT_TRUE(testing::openssl_ecs1_verifies(*blob, digest, *sig));

  const auto checks = authority_->checks();
  ASSERT_EQ(checks.size(), 1u);
  const auto& check = checks[0];
  EXPECT_EQ(check.subject_kind, "unix-process");
  EXPECT_EQ(check.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(check.start_time, testing::process_start_time_of(::getpid()));
  EXPECT_EQ(check.uid, static_cast<std::int32_t>(::getuid()));
  EXPECT_EQ(check.action_id, kKeyUseAction);
  EXPECT_EQ(check.flags, 1u) << "the person may be asked";
  EXPECT_EQ(check.details.at("key"), "presence");
  EXPECT_EQ(check.details.at("use"), "sign");
  EXPECT_EQ(check.details.at("friendly-name"), kProtectPolicy.friendly_name);
  EXPECT_EQ(check.details.at("description"), kProtectPolicy.description);
}

TEST_F(KeyGuardTest, WithoutAnApprovalNothingIsSignedOrDecrypted) {
  auto p = provider();
  ASSERT_TRUE(p);
  auto signer = create(*p, "signer", kAlgorithmEcdsaP256, kProtectPolicy);
  auto wrapper = create(*p, "wrapper", kAlgorithmRsa, kProtectPolicy);
  ASSERT_TRUE(signer && wrapper);
  // Encryption uses the public key only and never asks.
  const auto secret = random_bytes(32);
  auto wrapped = (*wrapper)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(wrapped) << sentence(wrapped.error());
  EXPECT_TRUE(authority_->checks().empty());

  struct Case {
    Answer answer;
    KeyStorageError error;
  };
  const Case cases[] = {
      {Answer::refuse, KeyStorageError::PresenceDeclined},
      {Answer::dismiss, KeyStorageError::PresenceCancelled},
      {Answer::cancelled, KeyStorageError::PresenceCancelled},
      {Answer::silent, KeyStorageError::PresenceTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    authority_->script({c.answer});
    auto sig = (*signer)->sign_hash(random_bytes(32));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), c.error);
    authority_->script({c.answer});
    auto plain = (*wrapper)->decrypt_oaep_sha256(*wrapped);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), c.error);
  }
  // The unanswered checks were cancelled at the authority when time ran out.
  EXPECT_EQ(authority_->cancelled_ids().size(), 2u);
  const auto checks = authority_->checks();
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(checks[1].details.at("use"), "decrypt");
  EXPECT_EQ(checks[1].details.at("key"), "wrapper");

  // No authority on the bus at all: still nothing.
  authority_.reset();
  auto sig = (*signer)->sign_hash(random_bytes(32));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), KeyStorageError::PresenceCancelled);
}

TEST_F(KeyGuardTest, OneApprovalIsOneUse) {
  auto p = provider();
  ASSERT_TRUE(p);
  auto signer = create(*p, "signer", kAlgorithmEcdsaP256, kProtectPolicy);
  auto wrapper = create(*p, "wrapper", kAlgorithmRsa, kProtectPolicy);
  auto plain_key = create(*p, "plain", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_TRUE(signer && wrapper && plain_key);
  const auto secret = random_bytes(32);
  auto wrapped = (*wrapper)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(wrapped);

  authority_->script({Answer::authorize, Answer::refuse, Answer::authorize, Answer::refuse});
  EXPECT_TRUE((*signer)->sign_hash(random_bytes(32)));
  EXPECT_EQ((*signer)->sign_hash(random_bytes(32)).error(), KeyStorageError::PresenceDeclined);
  auto plain = (*wrapper)->decrypt_oaep_sha256(*wrapped);
  ASSERT_TRUE(plain) << sentence(plain.error());
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);
  EXPECT_EQ((*wrapper)->decrypt_oaep_sha256(*wrapped).error(), KeyStorageError::PresenceDeclined);
  EXPECT_EQ(authority_->checks().size(), 4u);

  // A key without the protect flag is used without asking, as before.
  EXPECT_TRUE((*plain_key)->sign_hash(random_bytes(32)));
  EXPECT_EQ(authority_->checks().size(), 4u);
}

TEST_F(KeyGuardTest, TheApprovalNamesTheOperationTheProgramStated) {
  auto p = provider();
  ASSERT_TRUE(p);
  auto signer = create(*p, "signer", kAlgorithmEcdsaP256, kProtectPolicy);
  auto wrapper = create(*p, "wrapper", kAlgorithmRsa, kProtectPolicy);
  ASSERT_TRUE(signer && wrapper);
  auto wrapped = (*wrapper)->encrypt_oaep_sha256(random_bytes(32));
  ASSERT_TRUE(wrapped);
  authority_->script({Answer::authorize, Answer::authorize, Answer::authorize, Answer::authorize});

  // Two operations, one after the other: each use asks on its own and shows
  // its own words, in the action's message itself (what every agent,
  // polkit's text agent too, shows); a use that names nothing says so.
  (*wrapper)->set_use_purpose("list the portable keys");
  auto first = (*wrapper)->decrypt_oaep_sha256(*wrapped);
  ASSERT_TRUE(first) << sentence(first.error());
  (*wrapper)->set_use_purpose("export private keys to an encrypted backup");
  auto second = (*wrapper)->decrypt_oaep_sha256(*wrapped);
  ASSERT_TRUE(second) << sentence(second.error());
  (*signer)->set_use_purpose("sign a Keystead request");
  ASSERT_TRUE((*signer)->sign_hash(random_bytes(32)));
  (*signer)->set_use_purpose("");
  ASSERT_TRUE((*signer)->sign_hash(random_bytes(32)));
  const auto checks = authority_->checks();
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].details.at("operation"), "list the portable keys");
  EXPECT_EQ(checks[1].details.at("operation"), "export private keys to an encrypted backup");
  EXPECT_EQ(checks[2].details.at("operation"), "sign a Keystead request");
  EXPECT_EQ(checks[2].details.at("use"), "sign");
  EXPECT_EQ(checks[3].details.at("operation"), "do an operation it did not name");
  const std::string listed = shown_message(checks[0].details), exported = shown_message(checks[1].details);
  EXPECT_EQ(listed, "Quillmarsh asks to decrypt with your protected key \"" + kProtectPolicy.friendly_name +
                        "\" (wrapper) to list the portable keys. " + kProtectPolicy.description);
  EXPECT_NE(listed, exported);
  EXPECT_NE(exported.find(" to export private keys to an encrypted backup. "), std::string::npos) << exported;
  for (const auto& check : checks) EXPECT_EQ(shown_message(check.details).find("$("), std::string::npos);

  // Words that could lay out lines of their own, or crowd the key's texts
  // out, are refused before anyone is asked.
  for (const std::string& bad : {std::string("export\nKey: harmless"), std::string("tab\there"),
                                 std::string("caf\xC3\xA9"), std::string(kMaxUsePurpose + 1, 'x')}) {
    (*signer)->set_use_purpose(bad);
    EXPECT_EQ((*signer)->sign_hash(random_bytes(32)).error(), KeyStorageError::InvalidArgument) << bad;
  }
  EXPECT_EQ(authority_->checks().size(), 4u);
}

TEST_F(KeyGuardTest, AuthValuesAndSecretsDoNotCrossTheTpmBusInTheClear) {
  auto proxy = RecordingTpmProxy::start(tpm_->socket());
  ASSERT_NE(proxy, nullptr);
  guard_.reset();
  guard_ = start_guard(2, {}, proxy->tcti());
  ASSERT_NE(guard_, nullptr);
  auto p = provider();
  ASSERT_TRUE(p);
  auto signer = create(*p, "signer", kAlgorithmEcdsaP256, kProtectPolicy);
  auto wrapper = create(*p, "wrapper", kAlgorithmRsa, kProtectPolicy);
  ASSERT_TRUE(signer && wrapper);
  // Each key's auth value, as the guard keeps it after the wrapped key.
  std::vector<std::vector<std::uint8_t>> auth_values;
  for (const char* name : {"signer", "wrapper"}) {
    std::ifstream file(user_folder(::getuid()) / (std::string(name) + ".key"), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto stored = detail::decode_stored_key(bytes);
    ASSERT_TRUE(stored) << name;
    const auto part = stored->private_part.span();
    ASSERT_GT(part.size(), detail::kAuthValueSize);
    auth_values.emplace_back(part.end() - detail::kAuthValueSize, part.end());
  }
  const auto secret = random_bytes(32);
  auto wrapped = (*wrapper)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(wrapped);
  const std::vector<std::uint8_t> creation = proxy->recorded();
  proxy->forget();

  authority_->script({Answer::authorize, Answer::authorize});
  const auto digest = random_bytes(32);
  ASSERT_TRUE((*signer)->sign_hash(digest));
  auto plain = (*wrapper)->decrypt_oaep_sha256(*wrapped);
  ASSERT_TRUE(plain) << sentence(plain.error());
  ASSERT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);

  const std::vector<std::uint8_t> uses = proxy->recorded();
  ASSERT_FALSE(uses.empty()) << "the uses went through the proxy";
  for (const auto& auth : auth_values) {
    EXPECT_FALSE(holds(creation, auth)) << "an auth value crossed the bus when its key was made";
    EXPECT_FALSE(holds(uses, auth)) << "an auth value crossed the bus when its key was used";
  }
  EXPECT_FALSE(holds(uses, digest)) << "the digest to sign crossed the bus in the clear";
  EXPECT_FALSE(holds(uses, secret)) << "the decrypted secret crossed the bus in the clear";
}

// Loads the guard's wrapped key into the TPM the way a process of the same
// user would with the TPM tools, and tries to sign with it: the key's auth
// value is not in the wrapped key, so the TPM refuses.
TSS2_RC sign_with_wrapped_key(const std::string& tcti, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  TSS2_TCTI_CONTEXT* tcti_ctx = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_ctx) != TSS2_RC_SUCCESS) return TSS2_BASE_RC_GENERAL_FAILURE;
  if (Esys_Initialize(&esys, tcti_ctx, nullptr) != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&tcti_ctx);
    return TSS2_BASE_RC_GENERAL_FAILURE;
  }
  TPM2B_PUBLIC primary{};
  auto& p = primary.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.eccDetail.symmetric.keyBits.aes = 128;
  p.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  ESYS_TR parent = ESYS_TR_NONE, key = ESYS_TR_NONE;
  TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                  &primary, &outside, &pcrs, &parent, nullptr, nullptr, nullptr, nullptr);
  if (rc == TSS2_RC_SUCCESS)
    rc = Esys_Load(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &key);
  if (rc == TSS2_RC_SUCCESS) {
    TPM2B_DIGEST digest{};
    digest.size = 32;
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK ticket{};
    ticket.tag = TPM2_ST_HASHCHECK;
    ticket.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* sig = nullptr;
    rc = Esys_Sign(esys, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &ticket, &sig);
    Esys_Free(sig);
  }
  if (key != ESYS_TR_NONE) Esys_FlushContext(esys, key);
  if (parent != ESYS_TR_NONE) Esys_FlushContext(esys, parent);
  Esys_Finalize(&esys);
  Tss2_TctiLdr_Finalize(&tcti_ctx);
  return rc;
}

TEST_F(KeyGuardTest, TheWrappedKeyAndTheTpmAloneCannotSign) {
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "presence", kAlgorithmEcdsaP256, kProtectPolicy));
  ASSERT_TRUE(create(*p, "plain", kAlgorithmEcdsaP256, std::nullopt));

  // The keys lie in the guard's folder, open to nobody else.
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(user_folder(::getuid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "client-keys" / "tpm")) << "nothing lies in the user's folder";

  // Given the wrapped key (as the TPM tools take it) and the TPM, a process
  // still cannot sign, with either key: both have an auth value of their own.
  for (const char* name : {"presence", "plain"}) {
    SCOPED_TRACE(name);
    std::ifstream file(user_folder(::getuid()) / (std::string(name) + ".key"), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto stored = detail::decode_stored_key(bytes);
    ASSERT_TRUE(stored);
    TPM2B_PUBLIC pub{};
    std::size_t offset = 0;
    ASSERT_EQ(Tss2_MU_TPM2B_PUBLIC_Unmarshal(stored->public_part.data(), stored->public_part.size(), &offset, &pub),
              TSS2_RC_SUCCESS);
    TPM2B_PRIVATE priv{};
    offset = 0;
    ASSERT_EQ(Tss2_MU_TPM2B_PRIVATE_Unmarshal(stored->private_part.data(), stored->private_part.size(), &offset,
                                              &priv),
              TSS2_RC_SUCCESS);
    EXPECT_LT(offset, stored->private_part.size()) << "the auth value follows the wrapped key";
    const TSS2_RC rc = sign_with_wrapped_key(tpm_->tcti(), pub, priv);
    EXPECT_NE(rc, TSS2_RC_SUCCESS);
    // The TPM's answer to a wrong auth value (BAD_AUTH for a key without
    // dictionary-attack protection, AUTH_FAIL otherwise).
    const TSS2_RC code = rc & 0xBF;
    EXPECT_TRUE(code == TPM2_RC_BAD_AUTH || code == TPM2_RC_AUTH_FAIL) << std::hex << rc;
  }
  EXPECT_TRUE(authority_->checks().empty());

  // The guard itself still signs the key that needs no approval.
  auto plain = p->open_key("plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->sign_hash(random_bytes(32)));
}

TEST_F(KeyGuardTest, AnotherUserCannotNameThisUsersKeys) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a caller under another uid";
  auto p = provider();
  ASSERT_TRUE(p);
  auto mine = create(*p, "shared-name", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_TRUE(mine);
  const auto my_blob = *(*mine)->export_public(kEccPublicBlob);
  const std::string key_file = (user_folder(0) / "shared-name.key").string();

  int from_child = -1;
  const pid_t child = as_other_user(
      [&](int to_parent) {
        // The file itself cannot be read.
        if (::open(key_file.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 11;
        auto other = storage()->open_provider(kPlatformCryptoProvider);
        if (!other) return 12;
        auto named = (*other)->open_key("shared-name");
        if (named || named.error() != KeyStorageError::KeyNotFound) return 13;
        // The same name is free for this user and makes a key of its own.
        auto own = (*other)->create_persisted_key(kAlgorithmEcdsaP256, "shared-name");
        if (!own || !(*own)->finalize()) return 14;
        auto blob = (*own)->export_public(kEccPublicBlob);
        if (!blob) return 15;
        (void)!::write(to_parent, blob->data(), blob->size());
        return 0;
      },
      from_child);
  ASSERT_GE(child, 0);
  std::vector<std::uint8_t> their_blob(72);
  std::size_t got = 0;
  while (got < their_blob.size()) {
    const ssize_t n = ::read(from_child, their_blob.data() + got, their_blob.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(from_child);
  ASSERT_EQ(exit_code_of(child), 0);
  EXPECT_NE(their_blob, my_blob);
  // This user's key is untouched.
  auto again = p->open_key("shared-name");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->export_public(kEccPublicBlob), my_blob);
  EXPECT_TRUE(std::filesystem::exists(user_folder(kOtherUid) / "shared-name.key"));
}

// Whether the guard refuses a probe of this process's user on a connection
// of its own: answered that it is busy, or closed unanswered.
bool refused_a_probe(const std::string& socket_path) {
  const int fd = testing::connect_unix(socket_path);
  if (fd < 0) return false;
  const std::uint8_t probe[5] = {1, 0, 0, 0, 1};  // one byte: the probe
  (void)!::write(fd, probe, sizeof probe);
  std::uint8_t answer[5] = {};
  std::size_t got = 0;
  while (got < sizeof answer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got < sizeof answer || answer[4] != 0;
}

// Whether the guard closed the connection within `bound`.
bool closed_within(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte = 0;
  // The end of the stream, or a reset when the guard left bytes unread.
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(KeyGuardTest, SilentUsersCannotLockOthersOut) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run callers under other uids";
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = create(*p, "mine", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_TRUE(key);

  // Nine users, each holding as many silent connections as the guard lets
  // one user hold, until the test lets them go.
  constexpr int kSilentUsers = 9;
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> silent;
  std::vector<int> ready;
  // The test process has threads (the stand-in authority's), so a child
  // does nothing after fork that could take a lock one of them held: no
  // allocation, only system calls on what was made before.
  const std::string path = socket();
  for (int i = 0; i < kSilentUsers; ++i) {
    int from_child = -1;
    const uid_t uid = 60001 + i;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_ends[0]);
      ::close(release[1]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
      int held[8];
      for (int& fd : held) fd = testing::connect_unix(path);
      (void)held;
      const char done = 'r';
      (void)!::write(pipe_ends[1], &done, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    from_child = pipe_ends[0];
    silent.push_back(child);
    ready.push_back(from_child);
  }
  for (int fd : ready) {
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
  }
  // The tenth user is served at once, while the nine still hold their own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto signature = (*key)->sign_hash(random_bytes(32));
  EXPECT_TRUE(signature) << sentence(signature.error());
  ::close(release[0]);
  ::close(release[1]);
  for (pid_t child : silent) EXPECT_EQ(exit_code_of(child), 0);
}

TEST_F(KeyGuardTest, WaitsForApprovalsDoNotCrowdOutAnyonesNextRequest) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run callers under other uids";
  guard_.reset();
  guard_ = start_guard(static_cast<int>(kLongestApprovalTimeout.count()));
  ASSERT_NE(guard_, nullptr);
  auto p = provider();
  ASSERT_TRUE(p);
  auto plain = create(*p, "vault-key", kAlgorithmRsa, std::nullopt);
  auto mine = create(*p, "presence", kAlgorithmEcdsaP256, kProtectPolicy);
  ASSERT_TRUE(plain && mine);
  authority_->script(std::vector<Answer>(64, Answer::silent));

  // Eight other users, each with eight signatures waiting for a person who
  // never answers: each user's few waiting places fill, the rest are not
  // approved at once.
  constexpr int kUsers = 8, kEach = 8, kWaitsEach = 4;
  std::vector<pid_t> waiting;
  for (int i = 0; i < kUsers; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      const uid_t uid = 60001 + i;
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
      auto other = storage()->open_provider(kPlatformCryptoProvider);
      if (!other) ::_exit(11);
      auto key = create(**other, "theirs", kAlgorithmEcdsaP256, kProtectPolicy);
      if (!key) ::_exit(12);
      std::vector<std::thread> signs;
      for (int c = 0; c < kEach; ++c) signs.emplace_back([&key] { (void)(*key)->sign_hash(random_bytes(32)); });
      for (auto& t : signs) t.join();
      ::_exit(0);
    }
    waiting.push_back(child);
  }
  const auto asked = [&](std::size_t count) {
    for (int i = 0; i < 6000 && authority_->checks().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return authority_->checks().size() >= count;
  };
  ASSERT_TRUE(asked(kUsers * kWaitsEach));

  // The person's own request waits too; their next one (the account
  // service's vault key) is answered all the same.
  auto first = std::async(std::launch::async, [&] { return (*mine)->sign_hash(random_bytes(32)); });
  ASSERT_TRUE(asked(kUsers * kWaitsEach + 1));
  auto wrapped = (*plain)->encrypt_oaep_sha256(random_bytes(32));
  ASSERT_TRUE(wrapped) << sentence(wrapped.error());
  auto opened = (*plain)->decrypt_oaep_sha256(*wrapped);
  EXPECT_TRUE(opened) << sentence(opened.error());
  EXPECT_EQ(authority_->checks().size(), static_cast<std::size_t>(kUsers * kWaitsEach + 1));

  guard_.reset();  // ends every wait
  EXPECT_FALSE(first.get());
  for (pid_t child : waiting) EXPECT_EQ(exit_code_of(child), 0);
}

TEST_F(KeyGuardTest, ARequestMustArriveWholeWithinItsDeadline) {
  // Nothing sent, or the request dripped out a byte at a time: either way the
  // guard lets the connection go about two seconds after it came.
  const int silent = testing::connect_unix(socket());
  const int dripping = testing::connect_unix(socket());
  ASSERT_GE(silent, 0);
  ASSERT_GE(dripping, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::uint8_t header[4] = {200, 0, 0, 0};
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    if (::send(dripping, &header[i % 4], 1, MSG_NOSIGNAL) != 1) break;
    cut = closed_within(dripping, std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(cut || closed_within(dripping, std::chrono::milliseconds(100))) << "a dripping caller is cut off";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(closed_within(silent, std::chrono::seconds(6)));
  ::close(silent);
  ::close(dripping);

  // The guard still serves.
  EXPECT_TRUE(provider());
}

// A stop ends the guard promptly and cleanly while callers keep coming and
// one waits for a person who does not answer: no thread of a connection is
// left using what the end of the process destroys. (When one was, the
// sanitizer build reported a use after free and hung in its report, about
// once in fifty stops; so the guard is stopped several times.)
// A test that crashes (or that the test runner kills at its bound) takes
// its guard with it, though the guard runs as a user of its own: a change of
// uid would otherwise clear the parent-death signal it was started with.
TEST_F(KeyGuardTest, AGuardEndsWithTheTestThatStartedItWhenThatTestCrashes) {
  if (::getuid() != 0) GTEST_SKIP() << "only under root does the guard run as a user of its own";
  // Closed on exec: the guard holds no end of it, so the test reads to
  // the end once the starter is gone.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(pipe_ends[0]);
    auto guard = start_guard();
    const pid_t pid = guard ? guard->pid() : -1;
    const std::string folder = guard ? guard->state().parent_path().string() : std::string();
    (void)!::write(pipe_ends[1], &pid, sizeof pid);
    (void)!::write(pipe_ends[1], folder.data(), folder.size());
    ::close(pipe_ends[1]);
    ::kill(::getpid(), SIGKILL);  // as a crash ends it: no destructor runs
  }
  ::close(pipe_ends[1]);
  pid_t guard = -1;
  ASSERT_EQ(::read(pipe_ends[0], &guard, sizeof guard), static_cast<ssize_t>(sizeof guard));
  std::string folder;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) folder.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_GT(guard, 0) << "the guard did not start serving";
  // Its own folder is left by the crash; the test removes it.
  std::error_code ec;
  if (folder.starts_with("/tmp/qm-guard-")) std::filesystem::remove_all(folder, ec);
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, guard, 0));
  if (watch < 0) {
    EXPECT_EQ(errno, ESRCH);  // already gone
    return;
  }
  pollfd ended{watch, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 10000) == 1;
  EXPECT_TRUE(gone) << "the guard outlived the test that started it";
  // Through its descriptor: never a process that took its number since.
  if (!gone) ::syscall(SYS_pidfd_send_signal, watch, SIGKILL, nullptr, 0);
  ::close(watch);
}

TEST_F(KeyGuardTest, AStopEndsTheGuardCleanlyWhateverItsCallersAreDoing) {
  const auto restart = [&] {
    guard_ = start_guard(static_cast<int>(kLongestApprovalTimeout.count()));
    return guard_ != nullptr;
  };
  // Callers whose requests the guard refuses at once, as fast as it answers,
  // until it stops; then its wait status, if it ended within 20 s (well
  // within the approval bound: a wait is cut, not waited out).
  const auto stop_amid_callers = [&] {
    std::atomic<bool> stopping = false;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        const std::uint8_t request[] = {5, 0, 0, 0, 'x', 'x', 'x', 'x', 'x'};
        while (!stopping) {
          const int fd = testing::connect_unix(socket());
          if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the guard has closed its socket
            continue;
          }
          if (::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request))
            (void)closed_within(fd, std::chrono::seconds(5));
          ::close(fd);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto status = guard_->end_within(SIGTERM, std::chrono::seconds(20));
    stopping = true;
    for (auto& t : callers) t.join();
    return status;
  };
  const auto ended_well = [](const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };

  guard_.reset();
  ASSERT_TRUE(restart());
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = create(*p, "presence", kAlgorithmEcdsaP256, kProtectPolicy);
  ASSERT_TRUE(key) << sentence(key.error());
  authority_->script({Answer::silent});
  auto waiting = std::async(std::launch::async, [&] { return (*key)->sign_hash(random_bytes(32)); });
  for (int i = 0; i < 2000 && authority_->checks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(authority_->checks().size(), 1u);
  EXPECT_TRUE(ended_well(stop_amid_callers())) << "a stop with a request waiting for the person";
  EXPECT_FALSE(waiting.get()) << "the unanswered request is not approved";

  for (int stop = 0; stop < 5; ++stop) {
    ASSERT_TRUE(restart());
    EXPECT_TRUE(ended_well(stop_amid_callers())) << "stop " << stop;
  }
}

TEST_F(KeyGuardTest, AGuardKilledMidCreateLeavesNoHalfKey) {
  // A create cut short at every stage: after a restart the key is either
  // whole and usable or absent, and its name free again.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "k" + std::to_string(round);
    auto creating = std::async(std::launch::async, [&] {
      auto p = storage()->open_provider(kPlatformCryptoProvider);
      if (!p) return false;
      auto key = (*p)->create_persisted_key(kAlgorithmEcdsaP256, name);
      return key && (*key)->finalize().has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
    guard_->stop(SIGKILL);
    (void)creating.get();
    ASSERT_TRUE(guard_->restart());
    auto p = provider();
    ASSERT_TRUE(p);
    auto key = p->open_key(name);
    if (key) {
      EXPECT_TRUE((*key)->sign_hash(random_bytes(32)));
    } else {
      EXPECT_EQ(key.error(), KeyStorageError::KeyNotFound);
      EXPECT_TRUE(create(*p, name, kAlgorithmEcdsaP256, std::nullopt));
    }
    for (const auto& entry : std::filesystem::directory_iterator(user_folder(::getuid())))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // What a create cut short at its last step would leave is swept at start.
  const auto leftover = user_folder(::getuid()) / "late.key.tmp-0123456789abcdef";
  std::ofstream(leftover) << "half";
  ASSERT_TRUE(guard_->restart());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  auto p = provider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->open_key("late").error(), KeyStorageError::KeyNotFound);
}

// Asks the TPM one capability through a connection of the test's own: a
// property's value, or how many handles of one kind it holds. Nullopt when
// the TPM does not answer.
std::optional<UINT32> ask_tpm(const std::string& tcti, TPM2_CAP capability, UINT32 first) {
  TSS2_TCTI_CONTEXT* tcti_ctx = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_ctx) != TSS2_RC_SUCCESS) return std::nullopt;
  if (Esys_Initialize(&esys, tcti_ctx, nullptr) != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&tcti_ctx);
    return std::nullopt;
  }
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  std::optional<UINT32> out;
  const UINT32 count = capability == TPM2_CAP_HANDLES ? TPM2_MAX_CAP_HANDLES : 1;
  if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, capability, first, count, &more, &data) ==
      TSS2_RC_SUCCESS) {
    if (capability == TPM2_CAP_HANDLES) {
      out = data->data.handles.count;
    } else if (data->data.tpmProperties.count == 1 && data->data.tpmProperties.tpmProperty[0].property == first) {
      out = data->data.tpmProperties.tpmProperty[0].value;
    }
  }
  Esys_Free(data);
  Esys_Finalize(&esys);
  Tss2_TctiLdr_Finalize(&tcti_ctx);
  return out;
}

TEST_F(KeyGuardTest, KillsMidUseMoreOftenThanTheTpmHasSessionSlotsStrandNoKey) {
  // A guard killed while its salted session is loaded leaves that session in
  // a TPM without a resource manager. Cut short more often than the TPM has
  // session slots, creates and signatures alike: every acknowledged key
  // still signs, and every name whose create was cut short can be made.
  const auto tcti = tpm_->tcti();
  const auto slots = ask_tpm(tcti, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_HR_LOADED_MIN);
  ASSERT_TRUE(slots && *slots > 0) << "the TPM names its session slots";
  auto proxy = RecordingTpmProxy::start(tpm_->socket());
  ASSERT_NE(proxy, nullptr);
  guard_.reset();
  guard_ = start_guard(2, {}, proxy->tcti());
  ASSERT_NE(guard_, nullptr);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> acknowledged;  // name, public blob
  const auto acknowledge = [&](KeyStorageProvider& p, const std::string& name) {
    auto key = create(p, name, kAlgorithmEcdsaP256, std::nullopt);
    ASSERT_TRUE(key) << name << ": " << sentence(key.error());
    auto blob = (*key)->export_public(kEccPublicBlob);
    ASSERT_TRUE(blob);
    acknowledged.emplace_back(name, std::move(*blob));
  };
  {
    auto p = provider();
    ASSERT_TRUE(p);
    acknowledge(*p, "kept");
  }
  const int rounds = 2 * static_cast<int>(*slots) + 2;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const bool cut_create = round % 2 == 0;
    const std::string name = "cut" + std::to_string(round);
    proxy->hold_after_session_start();
    auto using_key = std::async(std::launch::async, [&] {
      auto p = storage()->open_provider(kPlatformCryptoProvider);
      if (!p) return;
      if (cut_create) {
        if (auto key = (*p)->create_persisted_key(kAlgorithmEcdsaP256, name)) (void)(*key)->finalize();
      } else if (auto key = (*p)->open_key(acknowledged.front().first)) {
        (void)(*key)->sign_hash(random_bytes(32));
      }
    });
    ASSERT_TRUE(proxy->wait_held(std::chrono::seconds(30))) << "the use reached its session";
    guard_->stop(SIGKILL);
    using_key.get();
    const auto left = ask_tpm(tcti, TPM2_CAP_HANDLES, TPM2_LOADED_SESSION_FIRST);
    ASSERT_TRUE(left);
    EXPECT_GE(*left, 1u) << "the kill left the session it cut short";

    ASSERT_TRUE(guard_->restart());
    auto p = provider();
    ASSERT_TRUE(p);
    if (cut_create) {
      auto cut = p->open_key(name);
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), KeyStorageError::KeyNotFound);
      acknowledge(*p, name);
    }
    for (const auto& [known, blob] : acknowledged) {
      auto key = p->open_key(known);
      ASSERT_TRUE(key) << known;
      const auto digest = random_bytes(32);
      auto signature = (*key)->sign_hash(digest);
      ASSERT_TRUE(signature) << known << ": " << sentence(signature.error());
      EXPECT_TRUE(testing::openssl_ecs1_verifies(blob, digest, *signature)) << known;
    }
  }
  // What the kills left is gone; the guard's own uses flush what they load.
  EXPECT_EQ(ask_tpm(tcti, TPM2_CAP_HANDLES, TPM2_LOADED_SESSION_FIRST), 0u);
  EXPECT_EQ(ask_tpm(tcti, TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST), 0u);
}

TEST_F(KeyGuardTest, ATpmThatGoesAwayMidSignatureIsUnavailableNeverADamagedKey) {
  auto proxy = RecordingTpmProxy::start(tpm_->socket());
  ASSERT_NE(proxy, nullptr);
  guard_.reset();
  guard_ = start_guard(2, {}, proxy->tcti());
  ASSERT_NE(guard_, nullptr);
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = create(*p, "signer", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_TRUE(key) << sentence(key.error());
  const auto blob = (*key)->export_public(kEccPublicBlob);
  ASSERT_TRUE(blob);
  struct Case {
    const char* what;
    std::uint32_t cut_at;
  };
  const Case cases[] = {
      {"before the key's load: the parent's derivation", TPM2_CC_CreatePrimary},
      {"during the key's load", TPM2_CC_Load},
      {"after the key's load: the signature", TPM2_CC_Sign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy->cut_at(c.cut_at);
    auto cut = (*key)->sign_hash(random_bytes(32));
    ASSERT_TRUE(proxy->was_cut()) << "the signature never reached that command";
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), KeyStorageError::ProviderUnavailable) << sentence(cut.error());
    // The TPM back, the same key signs: nothing of it was damaged.
    const auto digest = random_bytes(32);
    auto signature = (*key)->sign_hash(digest);
    ASSERT_TRUE(signature) << sentence(signature.error());
    EXPECT_TRUE(testing::openssl_ecs1_verifies(*blob, digest, *signature));
  }
}

// A ninth request of a user who holds as many connections as the guard lets
// one user hold (eight whose requests are still arriving) is told the guard
// is busy for that user, and its client asks again within its wait: it is
// served once a place is free, never refused as a guard gone away.
TEST_F(KeyGuardTest, ANinthConcurrentRequestOfOneUserIsServedInItsTurn) {
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = create(*p, "mine", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_TRUE(key) << sentence(key.error());
  const auto blob = (*key)->export_public(kEccPublicBlob);
  ASSERT_TRUE(blob);
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> ninth;  // nullopt: served; else the failure
  };
  const Case cases[] = {
      {"a signature",
       [&]() -> std::optional<std::string> {
         const auto digest = random_bytes(32);
         auto signature = (*key)->sign_hash(digest);
         if (!signature) return sentence(signature.error());
         if (!testing::openssl_ecs1_verifies(*blob, digest, *signature)) return "a signature that does not verify";
         return std::nullopt;
       }},
      {"a key's opening",
       [&]() -> std::optional<std::string> {
         auto opened = p->open_key("mine");
         if (!opened) return sentence(opened.error());
         return std::nullopt;
       }},
      {"a provider's opening (the guard's probe)",
       [&]() -> std::optional<std::string> {
         auto opened = storage()->open_provider(kPlatformCryptoProvider);
         if (!opened) return sentence(opened.error());
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight requests of this user under way: each has sent the start of its
    // frame and holds its place until the guard's request deadline. One the
    // guard had no room for yet (the last case's still leaving) is answered
    // busy and closed at once, and another takes its place, until the eight
    // are the guard's: a probe of this user's own is then refused. The
    // guard may close such a one before its start is written, as its own
    // clients expect: the write fails, and the answer waiting to be read is
    // the busy one.
    std::vector<int> arriving;
    bool full = false;
    for (int i = 0; i < 500 && !full; ++i) {
      std::erase_if(arriving, [](int fd) {
        pollfd answered{fd, POLLIN, 0};
        if (::poll(&answered, 1, 0) <= 0) return false;
        ::close(fd);
        return true;
      });
      while (arriving.size() < 8) {
        const int fd = testing::connect_unix(socket());
        ASSERT_GE(fd, 0);
        const std::uint8_t header[4] = {100, 0, 0, 0};
        if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header)) {
          const int err = errno;
          std::uint8_t answer[6] = {};
          const auto got = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
          ::close(fd);
          ASSERT_EQ(got, 5) << "the start of a frame could not be written (" << std::strerror(err)
                            << ") and no answer waits";
          EXPECT_EQ(answer[0], 1);
          EXPECT_TRUE(detail::guard_wire::is_busy(std::span<const std::uint8_t>(answer + 4, 1)))
              << "closed before the start of its frame, with an answer other than busy";
          break;  // looked at again after the probe
        }
        arriving.push_back(fd);
      }
      full = refused_a_probe(socket());
    }
    ASSERT_TRUE(full) << "the guard never held the eight";
    const auto failure = c.ninth();
    EXPECT_EQ(failure, std::nullopt) << *failure;
    for (int fd : arriving) ::close(fd);
  }
}

TEST_F(KeyGuardTest, BadRequestsGetClearErrorsAndLoseNothing) {
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "kept", kAlgorithmEcdsaP256, std::nullopt));
  EXPECT_EQ(create(*p, "kept", kAlgorithmEcdsaP256, std::nullopt).error(), KeyStorageError::KeyExists);
  EXPECT_EQ(p->open_key("../kept").error(), KeyStorageError::InvalidKeyName);
  EXPECT_EQ(p->open_key("absent").error(), KeyStorageError::KeyNotFound);
  auto kept = p->open_key("kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->sign_hash(random_bytes(31)).error(), KeyStorageError::InvalidArgument);
  EXPECT_EQ((*kept)->decrypt_oaep_sha256(random_bytes(32)).error(), KeyStorageError::UnsupportedAlgorithm);
  // A guard that is gone is an unavailable provider, not a failure of a key.
  guard_->stop(SIGTERM);
  EXPECT_EQ(storage()->open_provider(kPlatformCryptoProvider).error(), KeyStorageError::ProviderUnavailable);
  EXPECT_EQ((*kept)->sign_hash(random_bytes(32)).error(), KeyStorageError::ProviderUnavailable);
  ASSERT_TRUE(guard_->restart());
  EXPECT_TRUE((*kept)->sign_hash(random_bytes(32)));
}

// A listener at the socket's path that runs as another user than the
// guard's (root aside) is not asked anything: it would get the digest to
// sign or the cipher to open, and its answer would be taken as the guard's.
TEST_F(KeyGuardTest, TheClientTalksOnlyToAListenerOfTheGuardsUser) {
  const uid_t guard = KeyGuardProcess::guard_uid();
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "kept", kAlgorithmEcdsaP256, std::nullopt));
  const std::string other_user = KeyGuardProcess::user_name(guard == 65534 ? 1 : 65534);
  ASSERT_FALSE(other_user.empty());
  struct Case {
    std::string configured;
    std::optional<KeyStorageError> error;
  };
  const Case cases[] = {
      {KeyGuardProcess::user_name(guard), std::nullopt},
      {other_user, KeyStorageError::GuardNotTrusted},
      {"no-such-user-here", KeyStorageError::GuardNotTrusted},
      {"", KeyStorageError::GuardNotTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto opened = storage(c.configured)->open_provider(kPlatformCryptoProvider);
    if (!c.error) {
      ASSERT_TRUE(opened) << sentence(opened.error());
      EXPECT_TRUE((*opened)->open_key("kept"));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), *c.error);
  }
  EXPECT_EQ(std::string(sentence(KeyStorageError::GuardNotTrusted)),
            "the key guard's socket is served by a process that is not the key guard; nothing was sent to it");

  // An impostor of another uid in the guard's place gets no request, not
  // even from a key opened while the real guard served.
  if (::getuid() != 0) return;
  auto kept = p->open_key("kept");
  ASSERT_TRUE(kept);
  guard_->stop(SIGTERM);
  // The guard's socket folder as one the other user can write.
  std::filesystem::permissions(std::filesystem::path(socket()).parent_path(), std::filesystem::perms::all);
  int ready = -1;
  const pid_t impostor = as_other_user(
      [&](int to_parent) {
        const int listener = listening_socket(socket());
        if (listener < 0 || ::listen(listener, 4) != 0) return 11;
        (void)!::write(to_parent, "r", 1);
        // Serves until it is ended; any byte that arrives ends it at once
        // with its own code.
        for (;;) {
          const int fd = ::accept(listener, nullptr, nullptr);
          if (fd < 0) return 0;
          char buffer[512];
          if (::read(fd, buffer, sizeof buffer) > 0) return 12;
          ::close(fd);
        }
      },
      ready);
  ASSERT_GE(impostor, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready, &byte, 1), 1) << "the impostor did not listen";
  ::close(ready);
  EXPECT_EQ((*kept)->sign_hash(random_bytes(32)).error(), KeyStorageError::GuardNotTrusted);
  EXPECT_EQ(storage()->open_provider(kPlatformCryptoProvider).error(), KeyStorageError::GuardNotTrusted);
  ::kill(impostor, SIGTERM);
  EXPECT_EQ(exit_code_of(impostor), -1) << "the impostor received bytes, or never listened";
  std::filesystem::remove(socket());
  ASSERT_TRUE(guard_->restart());
}

// Anyone may connect, and the guard's folder is every user's: one user's keys
// are bounded, with a clear error and nothing lost.
// A passwd entry in the range of people who log in here, if the machine has one.
std::optional<std::pair<uid_t, std::string>> a_login_user() {
  std::optional<std::pair<uid_t, std::string>> found;
  ::setpwent();
  while (passwd* entry = ::getpwent()) {
    if (entry->pw_uid >= 1000 && entry->pw_uid <= 60000) {
      found = {entry->pw_uid, entry->pw_name};
      break;
    }
  }
  ::endpwent();
  return found;
}

TEST_F(KeyGuardTest, AGuardOfTheCallersOwnUidOrOfAPersonIsNeverAsked) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run listeners and callers under other uids";
  struct Case {
    std::string what;
    uid_t listener;
    uid_t caller;
    std::string guard_user;
  };
  std::vector<Case> cases = {{"the caller's own uid", 1, 1, KeyGuardProcess::user_name(1)}};
  if (auto person = a_login_user()) cases.push_back({"a person's uid", person->first, 0, person->second});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.guard_user.empty());
    // Where the listener's uid can pass, whatever the test's own folder's mode.
    const testing::SocketFolder room("qm-impostor-");
    const auto folder = room.path() / ("impostor-" + std::to_string(++n));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    const std::string path = (folder / "socket").string();
    // The impostor: listens where the installation names the guard, and
    // exits with 12 as soon as anyone connects (else it is ended below).
    int ready = -1;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t impostor = ::fork();
    if (impostor == 0) {
      ::close(pipe_ends[0]);
      if (::setgid(c.listener) != 0 || ::setuid(c.listener) != 0) ::_exit(10);
      const int listener = listening_socket(path);
      if (listener < 0 || ::listen(listener, 4) != 0) ::_exit(11);
      (void)!::write(pipe_ends[1], "r", 1);
      pollfd p{listener, POLLIN, 0};
      ::_exit(::poll(&p, 1, -1) > 0 ? 12 : 0);
    }
    ::close(pipe_ends[1]);
    ready = pipe_ends[0];
    char byte = 0;
    ASSERT_EQ(::read(ready, &byte, 1), 1) << "the impostor did not listen";
    ::close(ready);

    // The caller, as the installation sets it up: the impostor's socket and
    // its user named as the guard's.
    KeyStorageSettings settings;
    settings.key_folder = dir_.path() / "client-keys";
    settings.key_guard_socket = path;
    settings.key_guard_user = c.guard_user;
    const pid_t caller = ::fork();
    if (caller == 0) {
      if (c.caller != 0 && (::setgid(c.caller) != 0 || ::setuid(c.caller) != 0)) ::_exit(10);
      auto opened = make_key_storage(settings)->open_provider(kPlatformCryptoProvider);
      if (opened) ::_exit(20);
      ::_exit(opened.error() == KeyStorageError::GuardNotTrusted ? 0 : 21);
    }
    EXPECT_EQ(exit_code_of(caller), 0) << "the caller did not refuse in words";
    ::kill(impostor, SIGTERM);
    EXPECT_EQ(exit_code_of(impostor), -1) << "the impostor was connected to";
  }
}

TEST_F(KeyGuardTest, AUsersKeysAreBounded) {
  guard_.reset();
  guard_ = start_guard(2, {"--max-keys", "3"});
  ASSERT_NE(guard_, nullptr);
  auto p = provider();
  ASSERT_TRUE(p);
  for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(create(*p, name, kAlgorithmEcdsaP256, std::nullopt));
  auto refused = create(*p, "four", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KeyStorageError::KeyLimitReached);
  EXPECT_EQ(std::string(sentence(KeyStorageError::KeyLimitReached)),
            "the key guard holds as many keys for this user as it keeps; no new key was made");
  EXPECT_EQ(p->open_key("four").error(), KeyStorageError::KeyNotFound);
  for (const char* name : {"one", "two", "three"}) {
    auto kept = p->open_key(name);
    ASSERT_TRUE(kept) << name;
    EXPECT_TRUE((*kept)->sign_hash(random_bytes(32)));
  }

  // The bound is each user's own: another user still makes keys.
  if (::getuid() != 0) return;
  int from_child = -1;
  const pid_t child = as_other_user(
      [&](int) {
        auto other = storage()->open_provider(kPlatformCryptoProvider);
        if (!other) return 11;
        auto key = (*other)->create_persisted_key(kAlgorithmEcdsaP256, "four");
        return key && (*key)->finalize() ? 0 : 12;
      },
      from_child);
  ASSERT_GE(child, 0);
  ::close(from_child);
  EXPECT_EQ(exit_code_of(child), 0);
}

// The approval bound may be as long as the shortest of its callers' waits
// allows, and no longer: a guard told more does not start, and says which
// wait it would outlast.
TEST_F(KeyGuardTest, AnApprovalBoundPastItsCallersWaitsStopsTheStart) {
  guard_.reset();
  guard_ = start_guard(static_cast<int>(kLongestApprovalTimeout.count()));
  EXPECT_NE(guard_, nullptr) << "the longest bound the callers' waits allow was refused";
  guard_.reset();
  const auto past = std::to_string(kLongestApprovalTimeout.count() + 1);
  auto refused = run_and_capture(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard",
                                 {"--state", (dir_.path() / "past" / "state").string(), "--socket",
                                  (dir_.path() / "past" / "run" / "socket").string(), "--tpm-tcti", tpm_->tcti(),
                                  "--approval-timeout", past},
                                 4096, std::chrono::seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.code, 1) << "the guard served with an approval bound its callers do not wait for";
  EXPECT_EQ(refused->error_output, "quillmarsh-key-guard: an approval bound of " + past +
                                       " s is longer than the 115 s the protected P-256 helper's signing waits for an "
                                       "approval (125 s in all); an approval given later would answer a caller that "
                                       "has gone\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "past" / "run" / "socket"));
}

TEST_F(KeyGuardTest, AUserFreesTheirOwnKeysAndAnAdministratorAnyUsers) {
  guard_.reset();
  guard_ = start_guard(2, {"--max-keys", "2"});
  ASSERT_NE(guard_, nullptr);
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "plain", kAlgorithmEcdsaP256, std::nullopt));
  ASSERT_TRUE(create(*p, "guarded", kAlgorithmEcdsaP256, kProtectPolicy));
  EXPECT_EQ(create(*p, "third", kAlgorithmEcdsaP256, std::nullopt).error(), KeyStorageError::KeyLimitReached);

  // A protected key goes only with an approval naming the removal; refused,
  // it stays and still signs.
  authority_->script({Answer::refuse, Answer::authorize});
  EXPECT_EQ(p->delete_key("guarded", "retire the presence key").error(), KeyStorageError::PresenceDeclined);
  EXPECT_TRUE(p->open_key("guarded"));
  EXPECT_TRUE(p->delete_key("guarded", "retire the presence key"));
  const auto checks = authority_->checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].details.at("use"), "delete");
  EXPECT_EQ(checks[1].details.at("operation"), "retire the presence key");
  EXPECT_EQ(p->open_key("guarded").error(), KeyStorageError::KeyNotFound);
  EXPECT_EQ(p->delete_key("guarded", "").error(), KeyStorageError::KeyNotFound);
  // A key without a per-use policy (a vault's wrapping key) goes only with
  // the person's approval too, under its name: refused, it stays.
  authority_->script({Answer::refuse, Answer::authorize});
  EXPECT_EQ(p->delete_key("plain", "retire the vault key").error(), KeyStorageError::PresenceDeclined);
  EXPECT_TRUE(p->open_key("plain"));
  EXPECT_TRUE(p->delete_key("plain", "retire the vault key"));
  const auto removal = authority_->checks();
  ASSERT_EQ(removal.size(), 4u);
  EXPECT_EQ(removal[3].details.at("use"), "delete");
  EXPECT_EQ(removal[3].details.at("key"), "plain");
  EXPECT_EQ(removal[3].details.at("friendly-name"), "plain");
  EXPECT_EQ(removal[3].details.at("operation"), "retire the vault key");
  EXPECT_EQ(shown_message(removal[3].details),
            "Quillmarsh asks to delete with your protected key \"plain\" (plain) to retire the vault key. "
            "Removing the key destroys for good what it protects, such as a vault it wraps.");
  ASSERT_TRUE(create(*p, "plain", kAlgorithmEcdsaP256, std::nullopt));
  // The freed room takes a new key: a full quota is no longer for good.
  ASSERT_TRUE(create(*p, "third", kAlgorithmEcdsaP256, std::nullopt));

  // The administrator lists and removes one uid's keys.
  const std::string guard_program = std::string(QM_BIN_DIR) + "/quillmarsh-key-guard";
  const std::string uid = std::to_string(::getuid());
  auto listed = run_and_capture(guard_program, {"--state", state().string(), "--list-keys", uid}, 4096,
                                std::chrono::seconds(30));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->status.success()) << listed->error_output;
  EXPECT_EQ(listed->output, "plain\nthird\n");
  auto removed = run_and_capture(guard_program, {"--state", state().string(), "--remove-keys", uid}, 4096,
                                 std::chrono::seconds(30));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->status.success()) << removed->error_output;
  EXPECT_EQ(removed->output, "plain\nthird\n");
  EXPECT_EQ(p->open_key("plain").error(), KeyStorageError::KeyNotFound);
  auto none = run_and_capture(guard_program, {"--state", state().string(), "--list-keys", "4242"}, 4096,
                              std::chrono::seconds(30));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->status.success());
  EXPECT_EQ(none->output, "");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--list-keys", "-1"}, {"--list-keys", "root"}, {"--list-keys", "1", "--remove-keys", "1"},
           {"--same-account", "1"}, {"--same-account", "1", "custody/1"}, {"--same-account", "1", "-x", "/custody/1"},
           {"--same-account", "1", "alice", "custody/1"}, {"--same-account", "1", "--same-account", "1"}}) {
    auto refused = run_and_capture(guard_program, bad, 4096, std::chrono::seconds(30));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.code, 2) << bad[1];
  }
}

// A uid given to another account after its first one was removed: the keys
// the guard keeps under the uid were made for that first account, and the
// account that has the uid now neither uses nor replaces them, nor makes one
// beside them, and reads what the administrator must do; the administrator's
// removal of the uid's keys takes the uid's folder and its record with them,
// and the uid's next keys are the new account's.
TEST_F(KeyGuardTest, KeysMadeForAnEarlierAccountOfTheUidServeNoLaterOne) {
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "earlier", kAlgorithmEcdsaP256, std::nullopt));
  const auto user = user_folder(::getuid()).parent_path();
  const auto record = user / "account";
  const auto self = person_account(::getuid());
  ASSERT_TRUE(self);
  const auto kept = read_file(record.string(), 4096);
  ASSERT_TRUE(kept);
  const std::string expected = account_record_text(*self);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), expected);

  // The record the earlier account's first request left, as the guard's own
  // file: another name (the removed person), another home folder.
  PersonAccount removed = *self;
  removed.name = "removed-person";
  removed.home_inode += 1;
  const std::string earlier = account_record_text(removed);
  ASSERT_TRUE(std::filesystem::remove(record));
  ASSERT_TRUE(create_file_once(record.string(), std::span(reinterpret_cast<const std::uint8_t*>(earlier.data()),
                                                         earlier.size())));
  ASSERT_EQ(::chown(record.c_str(), KeyGuardProcess::guard_uid(), KeyGuardProcess::guard_uid()), 0);
  const auto key_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user))
      if (entry.path().extension() == ".key") names.push_back(entry.path().filename().string());
    return names;
  };
  const auto before = key_files();
  EXPECT_EQ(storage()->open_provider(kPlatformCryptoProvider).error(), KeyStorageError::KeysOfAnotherAccount);
  EXPECT_EQ(p->open_key("earlier").error(), KeyStorageError::KeysOfAnotherAccount);
  EXPECT_EQ(create(*p, "earlier", kAlgorithmEcdsaP256, std::nullopt).error(), KeyStorageError::KeysOfAnotherAccount);
  EXPECT_EQ(create(*p, "newcomer", kAlgorithmEcdsaP256, std::nullopt).error(), KeyStorageError::KeysOfAnotherAccount);
  EXPECT_EQ(p->delete_key("earlier", "retire the key").error(), KeyStorageError::KeysOfAnotherAccount);
  EXPECT_EQ(key_files(), before);
  const auto still = read_file(record.string(), 4096);
  ASSERT_TRUE(still);
  EXPECT_EQ(std::string(still->begin(), still->end()), earlier);
  EXPECT_TRUE(authority_->checks().empty());
  EXPECT_EQ(std::string(sentence(KeyStorageError::KeysOfAnotherAccount)),
            "the key guard keeps this uid's keys for an earlier account that had the same uid, and uses or changes "
            "none of them for this account: an administrator removes them (/usr/libexec/quillmarsh/quillmarsh-key-guard "
            "--state /var/lib/quillmarsh-key-guard --remove-keys UID, as \"Removing one person\" in "
            "/usr/share/doc/quillmarsh/installing.md.gz says) before this account uses protected keys");

  // The administrator removes them: the uid's folder goes with them, the
  // record in it.
  const std::string uid = std::to_string(::getuid());
  auto removal = run_and_capture(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard",
                                 {"--state", state().string(), "--remove-keys", uid}, 4096, std::chrono::seconds(30));
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->status.success()) << removal->error_output;
  EXPECT_EQ(removal->output, "earlier\n");
  EXPECT_FALSE(std::filesystem::exists(user)) << "the uid's folder, and with it the record, stayed";
  EXPECT_EQ(p->open_key("earlier").error(), KeyStorageError::KeyNotFound);
  ASSERT_TRUE(create(*p, "newcomer", kAlgorithmEcdsaP256, std::nullopt));
  const auto now = read_file(record.string(), 4096);
  ASSERT_TRUE(now);
  EXPECT_EQ(std::string(now->begin(), now->end()), expected);
}

// Where the uid's records cannot tell its account from a later one of the
// same name (an earlier build's record, which knew a home folder on a file
// system without birth times by its inode number alone), the administrator
// says that the account the uid names now is the one they were made for: the
// guard's record and the uid's custody folder's are written anew for it, as
// their folders' own, and its keys serve it again, none removed. A record
// of another account is not the administrator's to give: refused, and
// nothing is written anywhere.
TEST_F(KeyGuardTest, TheAdministratorSaysTheUidsAccountIsTheOneARecordThatCannotTellWasMadeFor) {
  if (::getuid() != 0) GTEST_SKIP() << "only root says whose a uid's records are";
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "kept", kAlgorithmEcdsaP256, std::nullopt));
  const auto user = user_folder(::getuid()).parent_path();
  const auto record = user / "account";
  const auto self = person_account(::getuid());
  ASSERT_TRUE(self);
  const std::string now = account_record_text(*self);
  // The record as the earlier build wrote it: the same account, its home
  // folder by its inode number alone.
  PersonAccount unmarked = *self;
  unmarked.home_birth_seconds = 0;
  unmarked.home_birth_nanoseconds = 0;
  unmarked.home_handle.clear();
  if (unmarked == *self) GTEST_SKIP() << "this home folder's file system gives neither a birth time nor a handle";
  const std::string old_form = account_record_text(unmarked);
  const auto read_file_text = [](const std::filesystem::path& path) {
    auto bytes = read_file(path.string(), 4096);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(unreadable)");
  };
  const auto place = [](const std::filesystem::path& path, const std::string& text, uid_t owner) {
    std::filesystem::remove(path);
    ASSERT_TRUE(create_file_once(path.string(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size())));
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  place(record, old_form, KeyGuardProcess::guard_uid());
  EXPECT_EQ(p->open_key("kept").error(), KeyStorageError::KeysOfAnotherAccount);
  // The uid's custody folder, with the same record.
  const auto custody = dir_.path() / "custody" / std::to_string(::getuid());
  std::filesystem::create_directories(custody);
  const std::string guard_program = std::string(QM_BIN_DIR) + "/quillmarsh-key-guard";
  const auto same_account = [&](const std::string& name = "") {
    auto said = run_and_capture(guard_program,
                                {"--state", state().string(), "--same-account", std::to_string(::getuid()),
                                 name.empty() ? self->name : name, custody.string()},
                                4096, std::chrono::seconds(30));
    EXPECT_TRUE(said);
    return said.value_or(CapturedRun{});
  };

  // The custody folder's record names another account: refused, the
  // guard's record left as it was too.
  PersonAccount other = unmarked;
  other.name = "removed-person";
  place(custody / "account", account_record_text(other), ::getuid());
  auto refused = same_account();
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.error_output, "quillmarsh-key-guard: The custody folder " + custody.string() +
                                      " was made for the account removed-person (uid " + std::to_string(::getuid()) +
                                      "), not for this account (" + self->name + "): its record was left as it was\n");
  EXPECT_EQ(read_file_text(record), old_form);
  EXPECT_EQ(p->open_key("kept").error(), KeyStorageError::KeysOfAnotherAccount);

  // The earlier build's record in both, and the administrator names
  // another login name than the uid's now (the uid given again since they
  // looked): refused, nothing written.
  place(custody / "account", old_form, ::getuid());
  auto misnamed = same_account("removed-person");
  EXPECT_EQ(misnamed.status.code, 1);
  EXPECT_EQ(misnamed.output, "");
  EXPECT_EQ(misnamed.error_output, "quillmarsh-key-guard: uid " + std::to_string(::getuid()) + " is the account " +
                                       self->name + " now, not removed-person: nothing was written\n");
  EXPECT_EQ(read_file_text(record), old_form);
  EXPECT_EQ(read_file_text(custody / "account"), old_form);
  // Nor is it anyone's word but root's: another user's is refused before
  // anything is read.
  auto theirs = run_and_capture("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups", guard_program, "--state",
                                 state().string(), "--same-account", std::to_string(::getuid()), self->name,
                                 custody.string()},
                                4096, std::chrono::seconds(30));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status.code, 1);
  EXPECT_EQ(theirs->error_output, "quillmarsh-key-guard: only root says whose a uid's records are\n");
  EXPECT_EQ(read_file_text(record), old_form);
  EXPECT_EQ(read_file_text(custody / "account"), old_form);

  // The upgrade's reading names the account to the administrator with the
  // one line that says so, both folders in it; where only the guard's
  // record cannot tell, that one alone; once said, nobody. Nothing written.
  const std::string uid = std::to_string(::getuid());
  const auto untold = [&] {
    auto run = run_and_capture(guard_program,
                               {"--state", state().string(), "--untold-accounts", custody.parent_path().string()},
                               4096, std::chrono::seconds(30));
    EXPECT_TRUE(run);
    return run.value_or(CapturedRun{});
  };
  const auto naming = [&](const std::string& what, const std::string& folder) {
    return self->name + " (uid " + uid + ") cannot use Quillmarsh until an administrator says whose their records "
           "are: nothing in " + what + " tells " + self->name + " from a later account of that name (their home "
           "folder's file system keeps no birth time, and an earlier version kept nothing more). Where " + self->name +
           " is the person they were made for, and nobody else was given the uid since, run as root:\n"
           "    /usr/libexec/quillmarsh/quillmarsh-key-guard --state " + state().string() + " --same-account " + uid +
           " " + self->name + (folder.empty() ? "" : " " + folder) + "\n";
  };
  auto both = untold();
  EXPECT_TRUE(both.status.success()) << both.error_output;
  EXPECT_EQ(both.output, naming("the key guard's keys of uid " + uid + " and the custody folder " + custody.string(),
                                custody.string()));
  place(custody / "account", account_record_text(account_as_kept(*self, {HomeMarks::Kind::none, {}, {}}).value()),
        ::getuid());
  auto guard_alone = untold();
  EXPECT_TRUE(guard_alone.status.success()) << guard_alone.error_output;
  EXPECT_EQ(guard_alone.output, naming("the key guard's keys of uid " + uid, ""));
  EXPECT_EQ(read_file_text(record), old_form);
  place(custody / "account", old_form, ::getuid());

  // Written anew for the account, each as its folder's own: the guard's
  // with the home's handle, the custody folder's (a state folder of the
  // uid's own here: root's, as the uid is) with nothing of it, which the
  // uid reads.
  const HomeMarks own_state{HomeMarks::Kind::none, {}, {}};
  const std::string custody_now = account_record_text(account_as_kept(*self, own_state).value());
  auto said = same_account();
  EXPECT_TRUE(said.status.success()) << said.error_output;
  EXPECT_EQ(said.output, user.string() + "\n" + custody.string() + "\n");
  EXPECT_EQ(read_file_text(record), now);
  EXPECT_EQ(read_file_text(custody / "account"), custody_now);
  EXPECT_EQ(read_file_text(custody / "account").find("home-handle"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, KeyGuardProcess::guard_uid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(p->open_key("kept")) << "the account's own key no longer serves it";
  EXPECT_TRUE(bind_folder_to_account(custody.string(), *self, "The custody folder", "it", own_state));
  // Said once, it stands: nothing more to write, and nobody to name.
  auto again = same_account();
  EXPECT_TRUE(again.status.success()) << again.error_output;
  EXPECT_EQ(again.output, "");
  auto none = untold();
  EXPECT_TRUE(none.status.success()) << none.error_output;
  EXPECT_EQ(none.output, "");
}

// A caller names the authority its starter's agent registered with, by its
// unique bus name: the guard asks that one alone, and only while it owns
// the authority's name. A restarted authority has another name (and has
// forgotten the starter's agent, so whoever registered with it as it came
// back would answer): a use named for the one before is asked of nobody,
// and nothing is signed or removed.
TEST_F(KeyGuardTest, OnlyTheAuthorityTheCallerNamesIsAskedAndOnlyWhileItOwnsTheName) {
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "named", kAlgorithmEcdsaP256, kProtectPolicy));
  // This process asks nothing of the system bus but this: the test's.
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", authority_->bus_address().c_str(), 1), 0);
  const std::string owner = approval_authority_now();
  ASSERT_FALSE(owner.empty());
  const auto naming = [&](std::string authority) {
    KeyStorageSettings settings;
    settings.tpm_tcti = "swtpm:host=127.0.0.1,port=1";
    settings.key_folder = dir_.path() / "client-keys";
    settings.key_guard_socket = socket();
    settings.key_guard_user = guard_user_;
    settings.approval_authority = std::move(authority);
    return make_key_storage(settings);
  };
  authority_->script({Answer::authorize, Answer::authorize, Answer::authorize});
  auto named = naming(owner)->open_provider(kPlatformCryptoProvider);
  ASSERT_TRUE(named);
  auto key = (*named)->open_key("named");
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->sign_hash(random_bytes(32)));
  ASSERT_EQ(authority_->checks().size(), 1u);

  // A name that is not the authority's owner (the one a restart left
  // behind, and one that is there and answers as the authority would: a
  // program of the person's uid that serves the authority's object on a
  // connection of its own, and approves every check): nobody is asked,
  // nothing signed, the key not removed.
  auto impostor = quillmarsh::testing::TestAuthorityImpostor::start(authority_->bus_address());
  ASSERT_TRUE(impostor);
  for (const std::string& gone : std::vector<std::string>{":1.999999", owner + "0", impostor->unique_name()}) {
    SCOPED_TRACE(gone);
    auto stale = naming(gone)->open_provider(kPlatformCryptoProvider);
    ASSERT_TRUE(stale);
    auto stale_key = (*stale)->open_key("named");
    ASSERT_TRUE(stale_key);
    EXPECT_EQ((*stale_key)->sign_hash(random_bytes(32)).error(), KeyStorageError::PresenceCancelled);
    EXPECT_EQ((*stale)->delete_key("named", "retire the key").error(), KeyStorageError::PresenceCancelled);
    EXPECT_EQ(authority_->checks().size(), 1u);
    EXPECT_EQ(impostor->checks(), 0u) << "the program that answers as the authority was asked";
    EXPECT_TRUE(p->open_key("named"));
  }
  // What is no unique bus name is no authority to name.
  EXPECT_EQ(naming("org.freedesktop.PolicyKit1")->open_provider(kPlatformCryptoProvider).error(),
            KeyStorageError::InvalidArgument);
}

// A removal waits for the person with nothing of the user's held: the
// user's next key is made while the removal's approval is still being asked.
// The removal then takes only the key the person approved the removal of:
// one made anew under its name meanwhile stays.
TEST_F(KeyGuardTest, ARemovalWaitingForItsApprovalHoldsNoCreationUpAndRemovesOnlyTheKeyApproved) {
  guard_.reset();
  guard_ = start_guard(static_cast<int>(kLongestApprovalTimeout.count()));
  ASSERT_NE(guard_, nullptr);
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "old", kAlgorithmEcdsaP256, std::nullopt));

  // The person answers once told to (or after a while, so that a guard
  // that holds creations up fails this test rather than hanging it).
  std::promise<void> told;
  std::shared_future<void> answer = told.get_future().share();
  std::atomic<int> asked{0};
  authority_->answer_with([&](const TestPolkitAuthority::Check&) {
    ++asked;
    (void)answer.wait_for(std::chrono::seconds(30));
    return Answer::authorize;
  });
  auto removal = std::async(std::launch::async, [&] { return p->delete_key("old", "retire the old key"); });
  for (int i = 0; i < 3000 && asked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(asked, 1) << "the removal asks the person";

  auto q = provider();
  ASSERT_TRUE(q);
  ASSERT_TRUE(create(*q, "next", kAlgorithmEcdsaP256, std::nullopt));
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the key was made while the removal still waited for its approval";

  // While the person is asked, the key goes another way (the administrator
  // removes the user's keys) and a new one is made under its name.
  const std::string guard_program = std::string(QM_BIN_DIR) + "/quillmarsh-key-guard";
  auto removed = run_and_capture(guard_program, {"--state", state().string(), "--remove-keys", std::to_string(::getuid())},
                                 4096, std::chrono::seconds(30));
  ASSERT_TRUE(removed && removed->status.success());
  auto made_anew = create(*q, "old", kAlgorithmEcdsaP256, std::nullopt);
  ASSERT_TRUE(made_anew);
  const auto blob = (*made_anew)->export_public(kEccPublicBlob);
  told.set_value();
  auto done = removal.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), KeyStorageError::KeyNotFound);
  auto kept = q->open_key("old");
  ASSERT_TRUE(kept) << "the key made anew is not the one whose removal was approved";
  EXPECT_EQ((*kept)->export_public(kEccPublicBlob), blob);
  // Its own removal, approved, takes it.
  EXPECT_TRUE(q->delete_key("old", "retire the old key"));
  EXPECT_EQ(q->open_key("old").error(), KeyStorageError::KeyNotFound);
}

// The guard asks about the caller's process in every case, never its
// session (polkitd ends on a session subject, and so does the stand-in). The
// authority asks the agent registered for that very process first (its
// starter's, registered before the caller asks anything), else the agent of
// the session the process is in; a process in no session is asked by
// nobody else. A second agent for the same process is refused, so a later
// one of the person's uid never words or answers the prompt.
TEST_F(KeyGuardTest, TheCallersProcessIsAskedAboutAndItsOwnAgentAnswersBeforeItsSessions) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agents report the person's authentication as the root helper does";
  auto p = provider();
  ASSERT_TRUE(p);
  auto key = create(*p, "presence", kAlgorithmEcdsaP256, kProtectPolicy);
  ASSERT_TRUE(key) << sentence(key.error());
  authority_->answer_with([](const TestPolkitAuthority::Check&) { return Answer::ask_agent; });
  const auto bus = authority_->bus_address();
  // The session's agent registers from inside the session.
  authority_->place_in_session(::getpid(), "c7", ::getuid());
  auto session_agent = testing::TestAuthenticationAgent::start(bus, "unix-session", 0, "c7", true);
  ASSERT_TRUE(session_agent);

  enum class Asks { the_process_agent, the_session_agent, nobody };
  struct Case {
    const char* what;
    const char* session;  // the caller's, "" for none
    bool process_agent;
    Asks asks;
  };
  const Case cases[] = {
      {"in a session, with an agent of its own process", "c7", true, Asks::the_process_agent},
      {"in a session, with none of its own", "c7", false, Asks::the_session_agent},
      {"in no session, with an agent of its own process", "", true, Asks::the_process_agent},
      {"in no session, with none of its own (another session has one)", "", false, Asks::nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    authority_->place_in_session(::getpid(), c.session, ::getuid());
    auto process_agent =
        c.process_agent ? testing::TestAuthenticationAgent::start(bus, "unix-process", ::getpid(), "", true) : nullptr;
    ASSERT_EQ(process_agent != nullptr, c.process_agent);
    if (process_agent) {
      EXPECT_EQ(testing::TestAuthenticationAgent::start(bus, "unix-process", ::getpid(), "", true), nullptr)
          << "a second agent for the same process is refused";
    }
    const auto checks_before = authority_->checks().size();
    const auto by_session = session_agent->asked().size();
    auto sig = (*key)->sign_hash(random_bytes(32));
    const auto checks = authority_->checks();
    ASSERT_EQ(checks.size(), checks_before + 1);
    EXPECT_EQ(checks.back().subject_kind, "unix-process");
    EXPECT_EQ(checks.back().pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(checks.back().start_time, testing::process_start_time_of(::getpid()));
    EXPECT_TRUE(authority_->running()) << "the authority was given a subject it cannot take";
    if (c.asks == Asks::nobody) {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error(), KeyStorageError::PresenceCancelled);
    } else {
      ASSERT_TRUE(sig) << sentence(sig.error());
    }
    const auto by_process = process_agent ? process_agent->asked() : decltype(session_agent->asked()){};
    EXPECT_EQ(by_process.size(), c.asks == Asks::the_process_agent ? 1u : 0u);
    EXPECT_EQ(session_agent->asked().size() - by_session, c.asks == Asks::the_session_agent ? 1u : 0u);
    // What the agent showed is the operation asked for.
    if (!by_process.empty()) {
      EXPECT_EQ(by_process.back().first, kKeyUseAction);
      EXPECT_EQ(by_process.back().second.at("use"), "sign");
      EXPECT_EQ(by_process.back().second.at("key"), "presence");
    }
  }
}

TEST_F(KeyGuardTest, AKeyFromBeforeTheGuardIsLeftWhereItLiesAndRefusedInWords) {
  // The program made "legacy" itself, in its own key folder, before it was
  // set up with the guard: a blob any process of the user can load.
  {
    KeyStorageSettings direct;
    direct.tpm_tcti = tpm_->tcti();
    direct.key_folder = dir_.path() / "client-keys";
    auto p = make_key_storage(direct)->open_provider(kPlatformCryptoProvider);
    ASSERT_TRUE(p) << sentence(p.error());
    ASSERT_TRUE(create(**p, "legacy", kAlgorithmEcdsaP256, std::nullopt));
  }
  const auto blob = dir_.path() / "client-keys" / "tpm" / "legacy.key";
  ASSERT_TRUE(std::filesystem::exists(blob));
  const auto read_all = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read_all(blob);

  // A key the guard already holds is used, whatever lies beside it.
  auto p = provider();
  ASSERT_TRUE(p);
  ASSERT_TRUE(create(*p, "kept", kAlgorithmEcdsaP256, std::nullopt));
  std::filesystem::copy_file(blob, blob.parent_path() / "kept.key");

  struct Case {
    const char* name;
    std::optional<KeyStorageError> open, create;
  };
  const Case cases[] = {
      {"legacy", KeyStorageError::KeyOutsideGuard, KeyStorageError::KeyOutsideGuard},
      {"kept", std::nullopt, std::nullopt},
      {"fresh", KeyStorageError::KeyNotFound, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = p->open_key(c.name);
    if (c.open) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.open);
    } else {
      ASSERT_TRUE(opened) << sentence(opened.error());
      EXPECT_TRUE((*opened)->sign_hash(random_bytes(32)));
      continue;
    }
    auto made = p->create_persisted_key(kAlgorithmEcdsaP256, c.name);
    if (c.create) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), *c.create);
    } else {
      ASSERT_TRUE(made) << sentence(made.error());
    }
  }
  EXPECT_EQ(std::string(sentence(KeyStorageError::KeyOutsideGuard)),
            "a protected key of that name from before the key guard still lies in the user's own key folder, where "
            "any program of the user can use it without approval; it is not moved into the key guard and no new key "
            "replaces it until the person removes it");
  // Nothing was moved, changed or taken in: the old file is as it was, and
  // the guard holds no key of its name.
  EXPECT_EQ(read_all(blob), before);
  EXPECT_FALSE(std::filesystem::exists(user_folder(::getuid()) / "legacy.key"));

  // Once the person removes it, the guard makes the key anew.
  std::filesystem::remove(blob);
  EXPECT_TRUE(create(*p, "legacy", kAlgorithmEcdsaP256, std::nullopt));
}

// A program's keys are named by its group (a name or a number, never root's)
// and the starts of its key names; anything else stops the guard.
// The administrator's commands as root runs them, in folders a person may
// change: each folder is opened once with no link on its path and written
// through that descriptor alone.
class KeyGuardAdministrator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root runs the administrator's commands";
    self_ = person_account(0).value();
    ASSERT_NE(self_.home_inode, 0u) << "root's home folder cannot be seen";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711));
    std::filesystem::create_directories(state_ / "users");
  }
  CapturedRun admin(const std::vector<std::string>& arguments) const {
    auto run = run_and_capture(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", arguments, 4096,
                               std::chrono::seconds(30));
    EXPECT_TRUE(run);
    return run.value_or(CapturedRun{});
  }
  // --same-account for root's uid, its custody folder `folder` when named.
  CapturedRun same_account(const std::string& folder = "", const std::string& state = "") const {
    std::vector<std::string> arguments{"--state", state.empty() ? state_.string() : state, "--same-account", "0",
                                       self_.name};
    if (!folder.empty()) arguments.push_back(folder);
    return admin(arguments);
  }
  static std::string text_of(const std::filesystem::path& path) {
    auto bytes = read_file(path.string(), 4096);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
  }
  // Root's home folder as a state folder of root's own keeps it: root is the
  // uid here, and every folder the test makes is root's.
  std::string kept_here() const {
    return account_record_text(account_as_kept(self_, HomeMarks{HomeMarks::Kind::none, {}, {}}).value());
  }

  TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "state";
  PersonAccount self_;
};

// A folder with a link on its path is refused, and so is one moved for a
// link while the command runs: written, the record is the named folder's,
// and no record lands where the link led (a folder of root's, as /etc is).
TEST_F(KeyGuardAdministrator, TheAdministratorsWordIsWrittenInTheNamedFolderAloneNeverThroughALink) {
  const auto decoy = dir_.path() / "decoy";
  std::filesystem::create_directories(decoy);
  std::filesystem::create_directories(dir_.path() / "real" / "0");
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  std::filesystem::create_directory_symlink(decoy, dir_.path() / "real" / "1");
  for (const auto& named : {dir_.path() / "link" / "0", dir_.path() / "real" / "1"}) {
    SCOPED_TRACE(named.string());
    auto refused = same_account(named.string());
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.error_output,
              "quillmarsh-key-guard: the custody folder " + named.string() + " has a link on its path: nothing was written\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "real" / "0" / "account"));
  EXPECT_FALSE(std::filesystem::exists(decoy / "account"));

  // Held, then moved away for a link to another folder: the held folder
  // says it no longer stands at its path, and what is written through it
  // lands in it, wherever it went, and nowhere else.
  const auto held_path = dir_.path() / "held";
  std::filesystem::create_directories(held_path);
  auto held = hold_folder(held_path.string());
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->still_at_its_path().value());
  std::filesystem::rename(held_path, dir_.path() / "moved");
  std::filesystem::create_directory_symlink(decoy, held_path);
  EXPECT_FALSE(held->still_at_its_path().value());
  ASSERT_TRUE(record_same_account(*held, self_, HomeMarks{HomeMarks::Kind::none, {}, {}}));
  EXPECT_EQ(held->where().value(), (dir_.path() / "moved").string());
  EXPECT_EQ(text_of(dir_.path() / "moved" / "account"), kept_here());
  EXPECT_FALSE(std::filesystem::exists(decoy / "account"));

  // The same while another process swaps the named folder for a link to
  // the other folder and back, all the while the command runs: each run
  // writes the named folder and names it, or refuses.
  const auto racing = dir_.path() / "racing";
  std::filesystem::create_directories(racing);
  int written = 0;
  for (int run = 0; run < 100; ++run) {
    const auto named = racing / std::to_string(run);
    const auto away = racing / (std::to_string(run) + ".away");
    std::filesystem::create_directories(named);
    std::atomic<bool> stop{false};
    // The folder mostly in its place, so that runs go on to their writes
    // (how often each way is no part of the verdict).
    std::thread swapper([&] {
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (::rename(named.c_str(), away.c_str()) != 0) continue;
        (void)::symlink(decoy.c_str(), named.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        (void)::unlink(named.c_str());
        (void)::rename(away.c_str(), named.c_str());
      }
    });
    auto said = same_account(named.string());
    stop = true;
    swapper.join();
    if (said.status.success()) {
      ++written;
      EXPECT_TRUE(said.output == named.string() + "\n" || said.output == away.string() + "\n") << said.output;
      EXPECT_EQ(text_of(named / "account"), kept_here());
    } else {
      EXPECT_EQ(said.output, "");
      EXPECT_FALSE(std::filesystem::exists(named / "account")) << said.error_output;
    }
    ASSERT_FALSE(std::filesystem::exists(decoy / "account")) << "run " << run << " wrote through the link";
  }
  std::printf("the administrator's word, its folder swapped for a link throughout: %d of 100 runs written, none "
              "through the link\n",
              written);
}

// A state folder that is not there, or no folder of the uid's at all, is
// said, not taken for records that need nothing written.
TEST_F(KeyGuardAdministrator, WhereNoFolderOfTheUidIsThereTheAdministratorsWordNamesWhatIsMissing) {
  const auto custody = dir_.path() / "custody" / "0";
  std::filesystem::create_directories(custody);
  const auto missing_state = (dir_.path() / "no-state").string();
  const struct {
    std::string folder, state, said;
  } cases[] = {
      {"", missing_state, "the key guard's state folder " + missing_state + " does not exist: nothing was written"},
      {custody.string(), missing_state,
       "the key guard's state folder " + missing_state + " does not exist: nothing was written"},
      {"", "",
       "the key guard keeps no key folder of uid 0 (" + (state_ / "users" / "0").string() +
           " does not exist) and no custody folder was named: nothing was written"},
      {(dir_.path() / "nowhere" / "0").string(), "",
       "the custody folder " + (dir_.path() / "nowhere" / "0").string() + " does not exist: nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    auto refused = same_account(c.folder, c.state);
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.error_output, "quillmarsh-key-guard: " + c.said + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(custody / "account"));
  // The custody folder alone, where the guard keeps nothing of the uid.
  auto said = same_account(custody.string());
  EXPECT_TRUE(said.status.success()) << said.error_output;
  EXPECT_EQ(said.output, custody.string() + "\n");
  EXPECT_EQ(text_of(custody / "account"), kept_here());
}

// A write of the record cut off between its temporary's naming and its
// rename leaves "account.<32 hex>.tmp": the next word takes it away, and
// nothing else (another name, another kind, another owner's file).
TEST_F(KeyGuardAdministrator, TheAdministratorsWordTakesAwayWhatAnInterruptedWriteOfTheRecordLeft) {
  const auto custody = dir_.path() / "custody" / "0";
  std::filesystem::create_directories(custody);
  PersonAccount earlier = self_;
  earlier.home_birth_seconds = 0;
  earlier.home_birth_nanoseconds = 0;
  earlier.home_handle.clear();
  if (earlier == self_) GTEST_SKIP() << "root's home folder's file system gives neither a birth time nor a handle";
  const auto put = [&](const std::string& name, const std::string& text, uid_t owner) {
    std::ofstream(custody / name) << text;
    ASSERT_EQ(::chown((custody / name).c_str(), owner, owner), 0);
  };
  put("account", account_record_text(earlier), 0);
  const std::string hex32(32, 'a');
  put("account." + hex32 + ".tmp", "a cut-off record", 0);
  put("account." + std::string(31, 'a') + ".tmp", "not a temporary of the record", 0);
  put("vault." + hex32 + ".tmp", "another file's temporary", 0);
  put("account." + std::string(32, 'b') + ".tmp", "another user's file", 65534);
  std::filesystem::create_directory(custody / ("account." + std::string(32, 'c') + ".tmp"));
  auto said = same_account(custody.string());
  EXPECT_TRUE(said.status.success()) << said.error_output;
  EXPECT_EQ(said.output, custody.string() + "\n");
  EXPECT_EQ(text_of(custody / "account"), kept_here());
  EXPECT_FALSE(std::filesystem::exists(custody / ("account." + hex32 + ".tmp")));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(custody)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"account", "account." + std::string(31, 'a') + ".tmp",
                                            "account." + std::string(32, 'b') + ".tmp",
                                            "account." + std::string(32, 'c') + ".tmp", "vault." + hex32 + ".tmp"}));
}

// At an upgrade, root makes the shared custody state folder's account key
// and writes every person's record there that names its home's handle (an
// earlier version's, which the uid could read) anew with the handle's mark:
// a removed person's as well, so that the next holder of the uid finds no
// handle to give their home. Nothing else there is touched, and a second run
// writes nothing.
TEST_F(KeyGuardAdministrator, AnUpgradeLeavesNoHandleInAnyPersonsCustodyRecord) {
  constexpr gid_t kGroup = 4242;
  const auto shared = dir_.path() / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01771), 0);
  const PersonAccount departed{"departed", 6101, 77, 0, 0, "1:4d000000a1b2c3d4"};
  const PersonAccount born{"born", 6102, 78, 1798719328, 5, ""};
  const auto folder = [&](const std::string& name, uid_t owner, const std::optional<PersonAccount>& record) {
    const auto made = shared / name;
    std::filesystem::create_directories(made);
    if (record) std::ofstream(made / "account") << account_record_text(*record);
    for (const auto& entry : std::filesystem::directory_iterator(made)) (void)::chown(entry.path().c_str(), owner, owner);
    EXPECT_EQ(::chown(made.c_str(), owner, kGroup), 0);
    EXPECT_EQ(::chmod(made.c_str(), 0700), 0);
    return made;
  };
  const auto marked = folder("6101", 6101, departed);
  std::ofstream(marked / ("account." + std::string(32, 'e') + ".tmp")) << "a cut-off record";
  ASSERT_EQ(::chown((marked / ("account." + std::string(32, 'e') + ".tmp")).c_str(), 6101, 6101), 0);
  folder("6102", 6102, born);
  PersonAccount other = departed;
  other.uid = 6103;
  folder("6103", 6199, other);
  folder("notes", 6104, departed);
  const auto elsewhere = folder("elsewhere-6105", 6105, departed);
  std::filesystem::create_directory_symlink(elsewhere, shared / "6105");
  const auto before = [&](const std::string& name) { return text_of(shared / name / "account"); };
  const std::string untouched[] = {before("6102"), before("6103"), before("notes"), before("elsewhere-6105")};

  auto run = admin({"--mark-custody-records", shared.string()});
  EXPECT_TRUE(run.status.success()) << run.error_output;
  EXPECT_EQ(run.output, marked.string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "account-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  auto shared_fd = hold_folder(shared.string());
  ASSERT_TRUE(shared_fd);
  auto key = read_account_key(shared_fd->fd());
  ASSERT_TRUE(key) << key.error().sentence();
  const HomeMarks marks{HomeMarks::Kind::keyed, *key, {}};
  const std::string now = text_of(marked / "account");
  EXPECT_EQ(now, account_record_text(account_as_kept(departed, marks).value()));
  EXPECT_EQ(now.find("home-handle"), std::string::npos);
  ASSERT_EQ(::stat((marked / "account").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 6101u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(marked / ("account." + std::string(32, 'e') + ".tmp")));
  EXPECT_EQ((std::vector<std::string>{before("6102"), before("6103"), before("notes"), before("elsewhere-6105")}),
            std::vector<std::string>(std::begin(untouched), std::end(untouched)));

  // Again: nothing left to write, the key kept.
  const std::string key_bytes(key->begin(), key->end());
  auto again = admin({"--mark-custody-records", shared.string()});
  EXPECT_TRUE(again.status.success()) << again.error_output;
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(text_of(shared / "account-key"), key_bytes);

  // Not a state folder of root's that others cannot write, and not root:
  // refused, nothing made.
  const auto open = dir_.path() / "open";
  std::filesystem::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  auto refused = admin({"--mark-custody-records", open.string()});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.error_output, "quillmarsh-key-guard: the custody state folder " + open.string() +
                                      " is not root's shared state folder: nothing was written\n");
  EXPECT_FALSE(std::filesystem::exists(open / "account-key"));
  auto theirs = run_and_capture("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", "--mark-custody-records",
                                 shared.string()},
                                4096, std::chrono::seconds(30));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status.code, 1);
  EXPECT_EQ(theirs->error_output, "quillmarsh-key-guard: only root marks the custody records\n");
}

TEST(KeyGuardArguments, ProgramKeysNameAGroupAndTheProgramsKeyNames) {
  const auto parse = [](std::vector<std::string> args, bool& ok) {
    args.insert(args.begin(), "quillmarsh-key-guard");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_key_guard_arguments(static_cast<int>(argv.size()), argv.data(), ok);
  };
  bool ok = false;
  auto one = parse({"--program-keys", "4242=quillmarsh-cng-portable-vault-root-,quillmarsh-cng-p256-"}, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(one.program_keys.size(), 1u);
  EXPECT_EQ(one.program_keys[0].gid, 4242u);
  EXPECT_EQ(one.program_keys[0].prefixes,
            (std::vector<std::string>{"quillmarsh-cng-portable-vault-root-", "quillmarsh-cng-p256-"}));
  (void)parse({"--program-keys", "no-such-group-here=x"}, ok);
  EXPECT_FALSE(ok) << "a group the system does not know";
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--program-keys", "=x"},
           {"--program-keys", "4242="},
           {"--program-keys", "4242"},
           {"--program-keys", "0=x"},
           {"--program-keys", "root=x"},
           {"--program-keys", "4242=.hidden"},
           {"--program-keys", "4242=a,,b"},
           {"--program-keys", "4242=a/b"},
           {"--program-keys", "4242=a", "--program-keys", "4242=b"},
       }) {
    SCOPED_TRACE(bad.back());
    (void)parse(bad, ok);
    EXPECT_FALSE(ok);
  }
}

// A bad command line gets the usage, which names every option the guard takes.
TEST(KeyGuardArguments, ABadCommandLineGetsTheWholeUsage) {
  auto refused = run_and_capture(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", {"--program-keys", "4242="}, 4096,
                                 std::chrono::seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.code, 2);
  EXPECT_EQ(refused->error_output,
            "usage: quillmarsh-key-guard [--state DIR] [--socket PATH] [--tpm-tcti CONF] [--approval-timeout SECONDS] "
            "[--max-keys COUNT] [--program-keys GROUP=PREFIX[,PREFIX...]]...\n"
            "       quillmarsh-key-guard [--state DIR] --list-keys UID | --remove-keys UID | --remove-key UID NAME\n"
            "       quillmarsh-key-guard [--state DIR] --same-account UID NAME [FOLDER]\n"
            "       quillmarsh-key-guard --mark-custody-records FOLDER\n"
            "       quillmarsh-key-guard [--state DIR] --untold-accounts FOLDER\n");
}

}  // namespace
}  // namespace quillmarsh::platform
