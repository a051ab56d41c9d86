// The real account service over its pipe, driven by the desktop's own
// client, the way a person's desktop waits on it, in one run:
//
// - Requests: "describe_caller" (the service verifies the caller and
//   answers from what it verified; no vault work) against a bare echo of
//   the same request bytes over a Unix socket in the same folder, with no
//   checks at either end ("request_vs_bare_echo": no goal, since the
//   caller checks alone cost a large share of a request, as large as the
//   machine's kernel makes its answers to them: "checked_echo_vs_bare_echo",
//   measured in the same run, says how much), and against the floor the
//   checks set: the same echo over the pipe layer with the identity checks
//   both ends make, served by a thread of this process
//   ("request_vs_checked_echo", no goal: the request crosses to another
//   process, the thread's echo does not) and, like the service, by a process
//   of its own ("request_vs_checked_echo_process": the request's floor; goal
//   at most 1.1). Beside them the service's own processor time per request,
//   all its threads ("request_service_cpu_us").
// - Requests together: eight callers at once, each sending its next request
//   as soon as the last is answered, against the same process-served echo
//   with a thread for each caller ("request_vs_checked_echo_process" of
//   RequestsTogether; goal at most 1.2): the service's workers check and
//   read the callers' requests side by side and its operations take turns,
//   and what the turns cost shows only with callers at once.
// - Vault changes: "select_account" (verified, checked, audited, sealed,
//   the backup and the vault written durably) against its floor, the two
//   flushed writes of the vault file's own bytes beside it and the
//   process-served checked echo a request crosses ("vault_change_vs_floor":
//   floor, those two writes and that echo; goal at most 1.3), and one
//   durable write
//   ("floor_vs_durable_write", what the floor is in those). Beside them the
//   service's own processor time per change, all its threads, user and
//   kernel ("vault_change_service_cpu_ms"): set against the floor's
//   ("floor_cpu_ms", this thread's), it is the work the service's road does
//   above the two writes, which the clock's ratio mixes with waiting.
// - The first change after a start, against a floor met in the same state:
//   the service started again before each timed road, the floor alone after
//   one start and the change alone after the next, each the median of its
//   own ("first_vault_change_vs_floor"; goal at most 1.3), with where the
//   first change's time goes beside it (FirstVaultChanges below).
// - Both changes on a vault of 8 accounts and on one at the service's
//   bounds (the benchmark's argument, 32): as many accounts as it takes, as
//   many bootstrap requests and deliveries as it keeps, and a full audit
//   history.
//
// Each goal is printed beside its ratio ("<ratio>_goal").
//
// The service runs from a development installation on a software TPM
// (swtpm), started once for the run; the installation names this benchmark
// program as the desktop, so the service admits it as the desktop. Needs
// swtpm; skipped without it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account-service/src/installation_record.hpp"
#include "account-service/src/vault/cng_vault_key_provider.hpp"
#include "account-service/src/vault/vault_checks.hpp"
#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault_key_store.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "bench/interleaved.hpp"
#include "bench/vault_bounds.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/installation/installation_settings.hpp"
#include "platform/linux/internal.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/desktop_installation.hpp"
#include "tests/support/swtpm_fixture.hpp"

extern char** environ;

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
namespace fs = std::filesystem;
using json::Value;

// The service's vault holds 8 accounts, or as many as it may where a
// benchmark's argument says so.
constexpr int kAccounts = 8;
constexpr int kMostAccounts = static_cast<int>(kMaxAccounts);

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "account service benchmark: %s\n", what.c_str());
  std::abort();
}

fs::path bin_dir() {
  const char* given = std::getenv("QM_BIN_DIR");
  return given != nullptr ? fs::path(given) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

std::string now_text(std::chrono::seconds shift = std::chrono::seconds(0)) {
  return format_rfc3339_seconds(SystemClock().now() + shift);
}

// The stand-in Actor's key, which the installation trusts.
const crypto::Ed25519PrivateKey& actor_key() {
  static const auto key = *crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 7));
  return key;
}

desktop::ActorAccountSyncAssertion signed_assertion(int index, const std::string& me) {
  desktop::DeviceAccountSummary r;
  r.contract = "quillmarsh.device-account.registry-record.v3";
  r.deviceAccountId = "account-" + std::to_string(index);
  r.actorRegistrationId = "registration-" + std::to_string(index);
  r.actorAccountSpaceId = "as_space_" + std::to_string(index);
  r.actorAccountSpaceRevision = 1;
  r.actorEndpointId = "endpoint-" + std::to_string(index);
  r.display = Value(Value::Object{{"label", "Account " + std::to_string(index)}});
  r.deviceFamilyId = "family-1";
  r.appInstances = {AppInstance{me, "com.tarnwick.desktop.quillmarsh", "active", now_text()},
                    AppInstance{"chat-1", "com.tarnwick.desktop.chatterly", "active", now_text()}};
  r.enrollmentHosts = {EnrollmentHost{"enr-me", me, "active", now_text()},
                       EnrollmentHost{"enr-chat", "chat-1", "active", now_text()}};
  r.alignmentState = "aligned";
  r.updatedAt = now_text();
  desktop::ActorAccountSyncAssertion a{"quillmarsh.desktop.device-account-actor-sync.v2",
                                       "assert-" + std::to_string(index),
                                       "bench",
                                       "actor-runtime:bench",
                                       1,
                                       now_text(),
                                       now_text(std::chrono::seconds(120)),
                                       std::move(r),
                                       ""};
  Value::Object o{{"actorRuntimeId", a.actorRuntimeId}, {"actorTrustKeyId", a.actorTrustKeyId},
                  {"assertionId", a.assertionId},       {"contract", a.contract},
                  {"expiresAt", a.expiresAt},           {"issuedAt", a.issuedAt},
                  {"record", json::to_value(desktop::kDeviceAccountSummary, a.record)},
                  {"revision", a.revision}};
  const std::string text = json::write_compact(Value(std::move(o)));
  const auto sig = actor_key().sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  a.actorSignature = "Ed25519:actor-runtime:bench:" + base64_encode(std::span<const std::uint8_t>(sig));
  return a;
}

// A bare echo over a Unix socket: read a frame, write it back, no checks.
class BareEcho {
 public:
  explicit BareEcho(const fs::path& folder) : path_((folder / "bare-echo.sock").string()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = address();
    if (listen_fd_ < 0 || ::bind(listen_fd_, addr.get(), addr.size()) != 0 || ::listen(listen_fd_, 32) != 0) {
      failed("the bare echo cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BareEcho() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

  void round_trip(const std::string& frame) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = address();
    if (fd < 0 || ::connect(fd, addr.get(), addr.size()) != 0) failed("bare connect");
    if (!write_all(fd, frame.data(), frame.size())) failed("bare write");
    std::string reply(frame.size(), '\0');
    if (!read_all(fd, reply.data(), reply.size())) failed("bare read");
    ::close(fd);
  }

 private:
  // Made for each use, as the pipes make theirs: a folder past the
  // kernel's bound costs the echo what it costs them.
  platform::linux_impl::UnixSocketAddress address() const {
    auto addr = platform::linux_impl::UnixSocketAddress::of(path_);
    if (!addr) failed("the bare echo's socket cannot be addressed: " + addr.error().sentence());
    return std::move(*addr);
  }
  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::write(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  static bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      unsigned char header[4];
      if (read_all(fd, reinterpret_cast<char*>(header), 4)) {
        const std::size_t n = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::size_t>(header[3]) << 24;
        std::string body(n, '\0');
        if (read_all(fd, body.data(), n)) {
          (void)write_all(fd, reinterpret_cast<char*>(header), 4);
          (void)write_all(fd, body.data(), n);
        }
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same echo over the pipe layer with the checks both ends of a request
// make of each other on every connection and nothing else: each learns the
// process at the other end (user, session, running image), resolves the
// installed path it expects and takes the image's digest (remembered per
// file identity). What the request costs above this is the service's own
// work; what this costs above the bare echo is the kernel's answers to
// those checks.
class CheckedEcho {
 public:
  // Served by a thread of this process, or, with `in_process` false, by this
  // program started again as a process of its own, as the service is: the
  // request's road crosses between two processes, and so does that echo's.
  // That process serves with `threads` threads, each taking the next
  // connection as it comes and serving it, as the service's workers do, so
  // that as many callers at once are served at once.
  explicit CheckedEcho(bool in_process = true, int threads = 1)
      : name_(in_process ? "quillmarsh-bench-checked-echo"
                         : "quillmarsh-bench-checked-echo-process-" + std::to_string(threads)),
        installed_(fs::canonical("/proc/self/exe").string()) {
    if (in_process) {
      auto server = platform::PipeServer::listen(name_);
      if (!server) failed("the checked echo cannot listen");
      server_.emplace(std::move(*server));
      thread_ = std::thread([this] { serve(); });
      return;
    }
    start_process(threads);
  }
  ~CheckedEcho() {
    stop_ = true;
    if (thread_.joinable()) {
      (void)platform::connect_pipe(name_);  // wakes the accept
      thread_.join();
    }
    if (process_) {
      (void)process_->kill();
      (void)process_->wait(std::chrono::seconds(10));
    }
  }

  // This program as the echo's own process: it serves `name` until it is
  // ended, or until the benchmark that started it ends, however it ends.
  static constexpr const char* kProcessVariable = "QM_BENCH_CHECKED_ECHO";
  static constexpr const char* kParentVariable = "QM_BENCH_CHECKED_ECHO_PARENT";
  static constexpr const char* kThreadsVariable = "QM_BENCH_CHECKED_ECHO_THREADS";
  [[noreturn]] static void serve_as_process(const char* name) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = std::getenv(kParentVariable);
    if (parent == nullptr || std::to_string(::getppid()) != parent) std::_Exit(0);
    const char* threads = std::getenv(kThreadsVariable);
    CheckedEcho echo(name);
    std::vector<std::thread> others;
    for (int i = 1; threads != nullptr && i < std::atoi(threads); ++i) others.emplace_back([&echo] { echo.serve(); });
    echo.serve();
    std::_Exit(0);
  }

  void round_trip(const std::string& frame) const {
    auto connection = platform::connect_pipe(name_);
    if (!connection || !checked(*connection)) failed("checked echo connect");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data()) + 4;
    if (!platform::write_frame(connection->stream(), std::span(bytes, frame.size() - 4), 1 << 20)) {
      failed("checked echo write");
    }
    if (!platform::read_frame(connection->stream(), 1 << 20)) failed("checked echo read");
  }

 private:
  bool checked(const platform::PipeConnection& connection) const {
    auto peer = connection.peer();
    if (!peer || peer->user_identity() != platform::current_user_identity()) {
      return false;
    }
    auto installed = platform::canonical_path(installed_);
    return installed && platform::same_path(peer->executable_path(), *installed) &&
           peer->executable_sha256(std::size_t{1} << 30).has_value();
  }
  void serve() {
    while (!stop_) {
      auto connection = server_->accept();
      if (!connection || stop_) continue;
      if (!checked(*connection)) continue;
      auto request = platform::read_frame(connection->stream(), 1 << 20);
      if (request) (void)platform::write_frame(connection->stream(), *request, 1 << 20);
    }
  }

  explicit CheckedEcho(const char* name) : name_(name), installed_(fs::canonical("/proc/self/exe").string()) {
    auto server = platform::PipeServer::listen(name_);
    if (!server) std::_Exit(3);
    server_.emplace(std::move(*server));
  }
  void start_process(int threads) {
    platform::SpawnRequest request(installed_);
    request.stderr_mode = platform::ChildStdio::inherit;
    request.environment.emplace();
    for (char** e = environ; *e != nullptr; ++e) request.environment->emplace_back(*e);
    request.environment->push_back(std::string(kProcessVariable) + "=" + name_);
    request.environment->push_back(std::string(kParentVariable) + "=" + std::to_string(::getpid()));
    request.environment->push_back(std::string(kThreadsVariable) + "=" + std::to_string(threads));
    auto started = platform::spawn_process(request);
    if (!started) failed("the checked echo's process does not start");
    process_.emplace(std::move(*started));
    // Ready once it takes a connection; one with no request it passes over.
    for (int tries = 0; !platform::connect_pipe(name_); ++tries) {
      if (tries == 1000) failed("the checked echo's process does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string name_;
  std::string installed_;
  std::optional<platform::PipeServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::optional<platform::ChildProcess> process_;
};

[[maybe_unused]] const int checked_echo_process_mode = [] {
  if (const char* name = std::getenv(CheckedEcho::kProcessVariable)) CheckedEcho::serve_as_process(name);
  return 0;
}();

// Callers at once: `count` threads, started once, each of which runs the
// same work a given number of times whenever it is asked to, all of them
// together; `run` returns once every one has done its share.
class Together {
 public:
  explicit Together(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { take_part(); });
  }
  ~Together() {
    {
      std::lock_guard hold(lock_);
      ended_ = true;
    }
    begun_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  int count() const { return static_cast<int>(threads_.size()); }

  void run(int times, const std::function<void()>& work) {
    std::unique_lock hold(lock_);
    work_ = &work;
    times_ = times;
    busy_ = count();
    ++round_;
    begun_.notify_all();
    done_.wait(hold, [&] { return busy_ == 0; });
    work_ = nullptr;
  }

 private:
  void take_part() {
    std::uint64_t seen = 0;
    for (;;) {
      std::unique_lock hold(lock_);
      begun_.wait(hold, [&] { return ended_ || round_ != seen; });
      if (ended_) return;
      seen = round_;
      const auto* work = work_;
      const int times = times_;
      hold.unlock();
      for (int i = 0; i < times; ++i) (*work)();
      hold.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex lock_;
  std::condition_variable begun_, done_;
  const std::function<void()>* work_ = nullptr;
  int times_ = 0;
  int busy_ = 0;
  std::uint64_t round_ = 0;
  bool ended_ = false;
  std::vector<std::thread> threads_;
};

// One installation, its TPM and its running service for the whole run.
struct Stage {
  int accounts = kAccounts;
  testing::TempDir dir;
  std::unique_ptr<testing::Swtpm> tpm;
  std::optional<platform::ChildProcess> service;
  std::optional<AccountServiceClient> client;
  std::optional<BareEcho> echo;
  std::optional<CheckedEcho> checked_echo;
  // The process-served echo with a thread for each of so many callers at
  // once, made when first asked for (the one-thread echo as the stage is
  // made).
  std::map<int, std::unique_ptr<CheckedEcho>> process_echoes;
  std::string request_frame;
  fs::path vault;
  fs::path service_program;
  std::string skipped;

  explicit Stage(int account_count) : accounts(account_count) {
    tpm = testing::Swtpm::start(dir.path() / "tpm");
    if (!tpm) {
      skipped = "swtpm is not available";
      return;
    }
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    testing::DesktopInstallationOptions options;
    options.account_service_tpm_tcti = tpm->tcti();
    options.desktop_program = fs::canonical("/proc/self/exe");
    const std::string actor_public = base64_encode(actor_key().public_key().bytes());
    options.extra_actor_trust_keys = {{"bench", actor_public}, {"actor-runtime:bench", actor_public}};
    options.actor_runtime_id = "bench";
    const auto installation = testing::write_desktop_installation(
        dir.path() / "installation", bin_dir(),
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()),
        options);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const auto& line : installation.environment()) {
      const auto eq = line.find('=');
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    // An installed program was written long before it runs: a digest of a
    // file changed in the last few seconds is not remembered (the clock's
    // granularity could hide a change), so the run waits until the copies
    // the installation just made have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    service_program = installation.account_service;
    start_service();
    auto location = discover_account_service();
    if (!location) failed("no account service: " + location.error().sentence());
    auto made = account_service_client_for(*location);
    if (!made) failed("no client: " + made.error().sentence());
    // The first request waits for the service's start (its vault key).
    client.emplace(made->with_bounds({std::chrono::seconds(60), std::chrono::seconds(30), std::chrono::seconds(60)}));
    auto me = client->describe_caller();
    if (!me) failed("describe_caller: " + me.error().sentence());
    for (int i = 0; i < accounts; ++i) {
      if (auto synced = client->synchronize_actor_account(signed_assertion(i, me->appInstanceId)); !synced) {
        failed("synchronize_actor_account: " + synced.error().sentence());
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(installation.local_app_data)) {
      if (entry.path().filename() == "device-account-vault-v3.enc") vault = entry.path();
    }
    if (vault.empty()) failed("the vault file is not where the installation keeps it");
    if (accounts == kMostAccounts) {
      stop_service();
      fill_to_the_bounds(me->appInstanceId);
      start_service();
      if (auto again = client->describe_caller(); !again) failed("describe_caller: " + again.error().sentence());
    }
    echo.emplace(dir.path());
    checked_echo.emplace();
    (void)process_echo_for(1);
    // The bare echo carries the bytes the client sends for describe_caller:
    // the envelope with its nonces, framed.
    const std::string body =
        R"({"contract":"quillmarsh.desktop.account-service.windows-ipc-envelope.v1","installationIdentity":")" +
        client->installation_identity() + R"(","serverNonce":")" + client->server_nonce() +
        R"(","requestNonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","request":{"operation":"describe_caller"}})";
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int s = 0; s < 32; s += 8) request_frame += static_cast<char>((n >> s) & 0xff);
    request_frame += body;
  }
  ~Stage() { stop_service(); }

  const CheckedEcho& process_echo_for(int callers) {
    auto& made = process_echoes[callers];
    if (!made) made = std::make_unique<CheckedEcho>(false, callers);
    return *made;
  }

  void start_service() {
    platform::SpawnRequest request(service_program.string(), {"--serve-installed"});
    request.stderr_mode = platform::ChildStdio::inherit;
    auto started = platform::spawn_process(request);
    if (!started) failed("the account service does not start");
    service.emplace(std::move(*started));
  }
  void stop_service() {
    if (service) {
      (void)service->kill();
      (void)service->wait(std::chrono::seconds(10));
      service.reset();
    }
  }
  // The vault of as many accounts as the service takes filled to its other
  // bounds too, with the service stopped: as many bootstrap requests and
  // deliveries as it keeps (each request from this desktop's enrollment
  // host for the sibling application, each delivery its grant), and a full
  // audit history. The service makes those only for requests of other
  // applications, so the bench writes them into the vault itself, sealed
  // under the service's own vault key, through the service's own store
  // (which checks them all). Their times are far ahead, so no change prunes
  // them.
  void fill_to_the_bounds(const std::string& me) {
    auto record = load_installation_beside(service_program.string());
    if (!record) failed("the installation record does not read: " + record.error().message);
    auto installed = installation::load_installation_settings(platform::path_parent(record->servicePath));
    if (!installed) failed("the installation settings do not read: " + installed.error().message);
    platform::KeyStorageSettings key_settings = installation::key_storage_settings(*installed);
    auto local = platform::local_app_data_or_default();
    if (!local) failed("no local application data folder");
    key_settings.key_folder = platform::join_path(platform::join_path(*local, "Quillmarsh"), "AccountServiceKeys");
    const auto storage = platform::make_key_storage(std::move(key_settings));
    if (!storage) failed("the service's key storage does not open");
    auto key_store = CngVaultKeyStore::open(*record, *storage, system_random());
    if (!key_store) failed("the service's vault key does not open: " + key_store.error().message());
    CngVaultKeyProvider keys(std::move(*key_store));
    auto lock = acquire_vault_lock(record->vaultPath);
    if (!lock) failed("the vault is busy: " + lock.error().message());
    auto opened = open_vault(record->vaultPath, keys);
    if (!opened) failed("the vault does not open: " + opened.error().message());
    VaultSnapshot& full = *opened;
    const std::string at = "2036-05-04T10:00:00Z";
    bench::fill_bootstrap_bounds(full, "enr-me", me, at, "2036-05-04T10:05:00Z");
    full.revision += kMaxAuditEvents;
    bench::fill_audit_history(full, at);
    if (auto stored = store_vault(VaultLocation{record->vaultPath, std::nullopt}, full, keys, system_random()); !stored) {
      failed("the vault at its bounds does not store: " + stored.error().message());
    }
  }

  // The service ended and started again, its start waited for with a
  // request that does no vault work: what follows is the first change after
  // a start. The installation, and so the client, stays the same.
  void restart_service() {
    stop_service();
    start_service();
    if (auto me = client->describe_caller(); !me) failed("describe_caller after a start: " + me.error().sentence());
  }

  // What the service's process has used so far: the processor time of all
  // its threads, user and kernel, from the scheduler's account of each (to
  // the nanosecond), and the page faults it took that the page cache
  // answered without the disk ("minor": a page of the program or of a file
  // met for the first time, or fresh memory).
  struct Usage {
    double cpu_seconds = 0;
    double minor_faults = 0;
    // The times its threads stopped running, by their own wait or the
    // scheduler's turn for another.
    double switches = 0;
  };
  Usage service_usage() const {
    Usage used;
    const fs::path proc = "/proc/" + std::to_string(service->pid());
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      double nanoseconds = 0;
      if (in >> nanoseconds) used.cpu_seconds += nanoseconds * 1e-9;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
          used.switches += std::stod(line.substr(line.find(':') + 1));
        }
      }
    }
    std::ifstream in(proc / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) failed("the service's usage does not read");
    // After the name: state, then the five fields before minflt.
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int i = 0; i < 8 && fields >> field; ++i) {
      if (i == 7) used.minor_faults = std::stod(field);
    }
    return used;
  }

  // A change's floor: the vault file's bytes written durably twice and the
  // checked echo a request crosses, served by a process of its own.
  void change_floor() {
    durable_writes(2);
    process_echo_for(1).round_trip(request_frame);
  }
  // One vault change as the desktop asks it: the selection of an account.
  void select_account(int turn) {
    const std::string account = "account-" + std::to_string(turn % accounts);
    auto changed = send_account_service_request(*client, SelectAccount{account, now_text()});
    if (!changed) failed("select_account: " + changed.error().sentence());
  }

  // The vault file's bytes written durably `writes` times beside it.
  void durable_writes(int writes) const {
    auto bytes = platform::read_file(vault.string(), std::size_t{16} << 20);
    if (!bytes) failed("the vault file does not read");
    for (int i = 0; i < writes; ++i) {
      const std::string target = (vault.parent_path() / ("floor-" + std::to_string(i))).string();
      if (!platform::write_file_durably(target, *bytes)) failed("durable write");
    }
  }
};

// One stage at a time: a stage sets the process's environment for its
// service, so one of another size takes its place (the benchmarks of one
// size run one after another).
Stage& stage(int accounts = kAccounts) {
  static std::unique_ptr<Stage> made;
  if (!made || made->accounts != accounts) {
    made.reset();
    made = std::make_unique<Stage>(accounts);
  }
  return *made;
}

void Requests(benchmark::State& state) {
  auto& s = stage();
  if (!s.skipped.empty()) return state.SkipWithError(s.skipped.c_str());
  bench::Interleaved roads({"bare_echo", "checked_echo", "request", "checked_echo_process"});
  const CheckedEcho& process_echo = s.process_echo_for(1);
  const double service_cpu_before = s.service_usage().cpu_seconds;
  for (auto _ : state) {
    roads.time(0, [&] { s.echo->round_trip(s.request_frame); });
    roads.time(1, [&] { s.checked_echo->round_trip(s.request_frame); });
    roads.time(2, [&] {
      if (!s.client->describe_caller()) failed("describe_caller");
    });
    roads.time(3, [&] { process_echo.round_trip(s.request_frame); });
  }
  roads.report(state);
  // The service's own processor time per request, all its threads.
  state.counters["request_service_cpu_us"] =
      (s.service_usage().cpu_seconds - service_cpu_before) * 1e6 / static_cast<double>(state.iterations());
  // The floor the checks set and how far the request is above it, served by
  // a thread; and the same floor served by a process of its own, as the
  // service is: the request's floor and its goal.
  state.counters["request_vs_checked_echo"] = roads.seconds(2) / roads.seconds(1);
  state.counters["request_vs_checked_echo_process"] = roads.seconds(2) / roads.seconds(3);
  bench::goal(state, "request_vs_checked_echo_process", 1.1);
}
BENCHMARK(Requests)->Apply(bench::compared)->Unit(benchmark::kMicrosecond);

// Several callers at once (the benchmark's argument: eight, as a person's
// desktop and the other programs that call the service may), each sending
// its next request as soon as the last is answered: the service's requests
// against the checked echo served by a process of its own with a thread for
// each caller, so that it serves them all at once as the service's workers
// do. The service checks and reads each caller's request on a worker of
// its own and runs the operations one at a time, in the order their
// connections came; what that costs the callers together is the ratio
// ("request_vs_checked_echo_process", goal at most 1.2, as one request is
// held to 1.1 of its floor), with the requests each road answered a second
// and the service's own processor time per request beside it.
void RequestsTogether(benchmark::State& state) {
  auto& s = stage();
  if (!s.skipped.empty()) return state.SkipWithError(s.skipped.c_str());
  const int callers = static_cast<int>(state.range(0));
  // Each caller's share of one timed round.
  constexpr int kEach = 16;
  const CheckedEcho& echo = s.process_echo_for(callers);
  Together together(callers);
  const std::function<void()> echo_once = [&] { echo.round_trip(s.request_frame); };
  const std::function<void()> request_once = [&] {
    if (!s.client->describe_caller()) failed("describe_caller");
  };
  bench::Interleaved roads({"checked_echo_process", "request"});
  const auto before = s.service_usage();
  for (auto _ : state) {
    roads.time(0, [&] { together.run(kEach, echo_once); });
    roads.time(1, [&] { together.run(kEach, request_once); });
  }
  const auto after = s.service_usage();
  const double answered = static_cast<double>(state.iterations()) * kEach * callers;
  state.counters["request_service_cpu_us"] = (after.cpu_seconds - before.cpu_seconds) * 1e6 / answered;
  state.counters["request_service_switches"] = (after.switches - before.switches) / answered;
  roads.report(state);
  state.counters["checked_echo_process_per_s"] = answered / roads.seconds(0);
  state.counters["request_per_s"] = answered / roads.seconds(1);
  bench::goal(state, "request_vs_checked_echo_process", 1.2);
}
BENCHMARK(RequestsTogether)->Arg(8)->Apply(bench::compared);

void VaultChanges(benchmark::State& state) {
  auto& s = stage(static_cast<int>(state.range(0)));
  if (!s.skipped.empty()) return state.SkipWithError(s.skipped.c_str());
  bench::Interleaved roads({"durable_write", "floor", "vault_change"});
  const double service_cpu_before = s.service_usage().cpu_seconds;
  int turn = 0;
  for (auto _ : state) {
    roads.time(0, [&] { s.durable_writes(1); });
    roads.time(1, [&] { s.change_floor(); });
    roads.time(2, [&] { s.select_account(turn++); });
  }
  const double service_cpu = s.service_usage().cpu_seconds - service_cpu_before;
  roads.report(state);
  state.counters["vault_change_service_cpu_ms"] = service_cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["vault_change_vs_floor"] = roads.seconds(2) / roads.seconds(1);
  bench::goal(state, "vault_change_vs_floor", 1.3);
  state.counters["floor_vs_durable_write"] = roads.seconds(1) / roads.seconds(0);
  state.counters["vault_bytes"] = static_cast<double>(fs::file_size(s.vault));
}
BENCHMARK(VaultChanges)->Arg(kAccounts)->Arg(kMostAccounts)->Apply(bench::compared);

// The first change after each start of the service, against its floor met
// in the same state. Each turn starts the service again (not timed) and then
// times either the floor alone or the change alone, the two in turn (the
// order swapped every other turn): a start leaves the machine busier for a
// while (its writes still being flushed, its pages still being read), which
// falls on whatever comes first after it, so a floor timed just after the
// start's change, or long after the start, is not the change's floor. Each
// is the median of its own turns: "first_vault_change_vs_floor" (goal at
// most 1.3). The start has opened the vault and placed its text as every
// start does, so this is the change a person's first action after a log-in
// waits on.
//
// Where the first change's time goes beyond the floor: each turn then times
// the same road once more (the second floor, the second change), and the
// service's own processor time and page faults are taken over each change
// ("first_vault_change_service_cpu_ms", "..._minor_faults", and the same for
// the second); the first change over the second ("first_vs_second_vault_
// change") is what the start left undone. A start takes about a second, so
// the turns are counted, not timed.
void FirstVaultChanges(benchmark::State& state) {
  auto& s = stage(static_cast<int>(state.range(0)));
  if (!s.skipped.empty()) return state.SkipWithError(s.skipped.c_str());
  using Clock = std::chrono::steady_clock;
  const auto seconds_of = [](auto&& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> floors, second_floors, changes, second_changes;
  std::vector<double> first_cpu, second_cpu, first_faults, second_faults;
  const auto timed_change = [&](int turn, std::vector<double>& times, std::vector<double>& cpu,
                                std::vector<double>& faults) {
    const auto before = s.service_usage();
    times.push_back(seconds_of([&] { s.select_account(turn); }));
    const auto after = s.service_usage();
    cpu.push_back(after.cpu_seconds - before.cpu_seconds);
    faults.push_back(after.minor_faults - before.minor_faults);
  };
  int turn = 0;
  for (auto _ : state) {
    // Two starts a turn: one for the floor, one for the change.
    for (int half = 0; half < 2; ++half) {
      s.restart_service();
      if ((half == 0) == (turn % 2 == 0)) {
        floors.push_back(seconds_of([&] { s.change_floor(); }));
        second_floors.push_back(seconds_of([&] { s.change_floor(); }));
      } else {
        timed_change(turn, changes, first_cpu, first_faults);
        timed_change(turn + 1, second_changes, second_cpu, second_faults);
      }
    }
    ++turn;
  }
  using bench::median;
  state.counters["floor_after_a_start_ms"] = median(floors) * 1000;
  state.counters["second_floor_ms"] = median(second_floors) * 1000;
  state.counters["first_vault_change_ms"] = median(changes) * 1000;
  state.counters["second_vault_change_ms"] = median(second_changes) * 1000;
  state.counters["first_vault_change_vs_floor"] = median(changes) / median(floors);
  bench::goal(state, "first_vault_change_vs_floor", 1.3);
  state.counters["first_vs_second_vault_change"] = median(changes) / median(second_changes);
  state.counters["first_vault_change_service_cpu_ms"] = median(first_cpu) * 1000;
  state.counters["second_vault_change_service_cpu_ms"] = median(second_cpu) * 1000;
  state.counters["first_vault_change_minor_faults"] = median(first_faults);
  state.counters["second_vault_change_minor_faults"] = median(second_faults);
}
BENCHMARK(FirstVaultChanges)->Arg(kAccounts)->Arg(kMostAccounts)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
