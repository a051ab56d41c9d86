#include "account-service/src/pipe_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "core/account_service/client.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace {

// The files layer flushes through the C library's fsync, which this program
// stands in for. Armed with two pipes, the next flush says on the first
// that it has begun and goes on only once a byte comes on the second, as a
// stalled disk holds a write; every other flush is the system's own.
std::atomic<int> g_flush_begun{-1};
std::atomic<int> g_flush_let_go{-1};

}  // namespace

extern "C" int fsync(int fd) {
  if (const int let_go = g_flush_let_go.exchange(-1); let_go >= 0) {
    (void)!::write(g_flush_begun.load(), "x", 1);
    pollfd go_on{let_go, POLLIN, 0};
    (void)::poll(&go_on, 1, 60000);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quillmarsh::account_service {
namespace {

using K = AccountServiceErrorKind;

const std::string kIdentity = "inst-1";
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kContract = "quillmarsh.desktop.account-service.windows-ipc-envelope.v1";

std::string self_path() { return *platform::canonical_path("/proc/self/exe"); }
std::string self_digest() {
  return lower_hex_encode(*platform::file_sha256(self_path(), std::size_t{1} << 30, platform::Links::follow));
}

// The test executable stands in for the desktop.
PeerPolicy policy_admitting(const std::string& path, const std::string& digest,
                            std::string application = "com.tarnwick.desktop.quillmarsh") {
  auto policy = build_peer_policy(installed_caller_scope(kIdentity),
                                  {WindowsExecutableIdentity{digest, application, kIdentity, std::nullopt, path}});
  EXPECT_TRUE(policy);
  return *policy;
}

// Answers negotiate by the protocol rule, list_accounts with no accounts,
// describe_caller with the caller, and everything else as an unknown
// account; counts what reached it.
struct TestDispatcher {
  int calls = 0;
  Dispatcher fn() {
    return [this](IpcRequest request, const LocalApplicationIdentity& caller) -> Result<IpcResponse, AccountServiceError> {
      ++calls;
      if (auto* n = std::get_if<Negotiate>(&request)) {
        if (n->minimumVersion > 3 || n->maximumVersion < 3) return unexpected<AccountServiceError>(K::IncompatibleProtocol);
        return IpcResponse(describe_account_service_protocol());
      }
      if (std::holds_alternative<ListAccounts>(request)) return IpcResponse(std::vector<DeviceAccountRecord>{});
      if (std::holds_alternative<DescribeCaller>(request)) return IpcResponse(caller);
      return unexpected<AccountServiceError>(K::AccountUnavailable);
    };
  }
};

std::string frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int s = 0; s < 32; s += 8) out += static_cast<char>((n >> s) & 0xff);
  out += body;
  return out;
}

std::string envelope(const std::string& request, const std::string& nonce = "req-1", const std::string& contract = kContract,
                     const std::string& identity = kIdentity, const std::string& server_nonce = kNonce) {
  return R"({"contract":")" + contract + R"(","installationIdentity":")" + identity + R"(","serverNonce":")" +
         server_nonce + R"(","requestNonce":")" + nonce + R"(","request":)" + request + "}";
}

struct Reply {
  json::Value value;
  std::string error() const {
    const auto* e = value.find("error");
    return e ? e->as_string() : std::string();
  }
  std::string nonce() const { return value.find("requestNonce")->as_string(); }
  bool has_response() const { return value.find("response") != nullptr; }
};

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    binding_ = *validate_pipe_binding(std::string(kPipeNamePrefix) + "0123456789abcdef0123456789abcdef", kIdentity,
                                      kNonce);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Sends raw bytes on one connection to a server running serve_connection
  // once, and reads the reply frame.
  Reply exchange(const std::string& bytes, const PeerPolicy& policy, bool close_early = false) {
    auto server = platform::PipeServer::listen(binding_.pipeName);
    EXPECT_TRUE(server);
    std::thread serving([&] {
      auto connection = server->accept(std::chrono::seconds(10), {std::chrono::seconds(5), std::chrono::seconds(5)});
      if (connection) serve_connection(*connection, binding_, policy, dispatcher_fn_);
    });
    auto client = platform::connect_pipe(binding_.pipeName);
    EXPECT_TRUE(client);
    (void)client->stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (close_early) client->stream().close_write();
    auto frame = platform::read_frame(client->stream(), kMaxRequestBody);
    serving.join();
    EXPECT_TRUE(frame);
    if (!frame) return {};
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    EXPECT_TRUE(value);
    EXPECT_EQ(value->find("installationIdentity")->as_string(), kIdentity);
    EXPECT_EQ(value->find("serverNonce")->as_string(), kNonce);
    Reply r{std::move(*value)};
    EXPECT_NE(r.has_response(), !r.error().empty());
    return r;
  }

  testing::TempDir runtime_;
  std::optional<std::string> saved_;
  PipeBinding binding_;
  TestDispatcher dispatcher_;
  Dispatcher dispatcher_fn_ = dispatcher_.fn();
};

TEST_F(PipeServerTest, FrameTable) {
  const auto policy = policy_admitting(self_path(), self_digest());
  const std::string list = R"({"operation":"list_accounts"})";
  const std::string nested_grant = [] {
    return R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"l","delivery":{"localRequestId":"l",)"
           R"("grantId":"g","deviceAccountId":"d","audienceApplicationId":"a","audienceAppInstanceId":"i",)"
           R"("audienceSignerIdentity":"s","actorGrantRef":"r","actorGrant":)";
  }();
  auto deep = [&](std::size_t arrays) {
    return nested_grant + std::string(arrays, '[') + std::string(arrays, ']') +
           R"(,"issuedAt":"t1","expiresAt":"t2","state":"issued"}}})";
  };
  std::string max_body = envelope(list);
  max_body += std::string(kMaxRequestBody - max_body.size(), ' ');

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: a response
    std::string nonce;
  } cases[] = {
      {"object, desktop order", frame_of(envelope(list)), "", "req-1"},
      {"members reversed",
       frame_of(R"({"request":)" + list + R"(,"requestNonce":"req-1","serverNonce":")" + kNonce +
                R"(","installationIdentity":")" + kIdentity + R"(","contract":")" + kContract + R"("})"),
       "", "req-1"},
      {"payload first", frame_of(envelope(R"({"payload":null,"operation":"list_accounts"})")), "", "req-1"},
      {"array envelope",
       frame_of(R"([")" + kContract + R"(",")" + kIdentity + R"(",")" + kNonce + R"(","req-1",["list_accounts",null]])"),
       "", "req-1"},
      {"duplicate member",
       frame_of(R"({"contract":")" + kContract + R"(",)" + envelope(list).substr(1)), "invalid_request", ""},
      {"extra member", frame_of(envelope(list).substr(0, envelope(list).size() - 1) + R"(,"x":1})"), "invalid_request",
       ""},
      {"unknown operation", frame_of(envelope(R"({"operation":"nope"})")), "invalid_request", ""},
      {"depth 127", frame_of(envelope(deep(123))), "account_unavailable", "req-1"},
      {"depth 128", frame_of(envelope(deep(124))), "invalid_request", ""},
      {"trailing blanks", frame_of(envelope(list) + " \r\n\t"), "", "req-1"},
      {"trailing byte", frame_of(envelope(list) + "x"), "invalid_request", ""},
      {"length 0", std::string(4, '\0'), "invalid_request", ""},
      {"length 1 MiB + 1", frame_of(std::string()).replace(0, 4, std::string("\x01\x00\x10\x00", 4)), "invalid_request",
       ""},
      {"length 1 MiB", frame_of(max_body), "", "req-1"},
      {"body cut short", frame_of(envelope(list)).substr(0, 20), "invalid_request", ""},
      {"contract case", frame_of(envelope(list, "req-1", "Quillmarsh.desktop.account-service.windows-ipc-envelope.v1")),
       "unauthorized", ""},
      {"other installation", frame_of(envelope(list, "req-1", kContract, "inst-2")), "unauthorized", ""},
      {"other server nonce",
       frame_of(envelope(list, "req-1", kContract, kIdentity, "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")),
       "unauthorized", ""},
      {"nonce of 96", frame_of(envelope(list, std::string(96, 'n'))), "", std::string(96, 'n')},
      {"nonce of 97", frame_of(envelope(list, std::string(97, 'n'))), "unauthorized", ""},
      {"empty nonce", frame_of(envelope(list, "")), "unauthorized", ""},
      {"nonce with slash", frame_of(envelope(list, "a/b")), "unauthorized", ""},
      {"negotiate 0..65535",
       frame_of(envelope(R"({"operation":"negotiate","payload":{"minimumVersion":0,"maximumVersion":65535}})")), "",
       "req-1"},
      {"negotiate 4..9",
       frame_of(envelope(R"({"operation":"negotiate","payload":{"minimumVersion":4,"maximumVersion":9}})")),
       "incompatible_protocol", "req-1"},
      {"negotiate 65536",
       frame_of(envelope(R"({"operation":"negotiate","payload":{"minimumVersion":0,"maximumVersion":65536}})")),
       "invalid_request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = dispatcher_.calls;
    Reply r = exchange(c.bytes, policy, c.error == "invalid_request");
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.nonce(), c.nonce);
    // Only requests that pass every check reach the dispatcher.
    const bool dispatched = c.error.empty() || c.error == "account_unavailable" || c.error == "incompatible_protocol";
    EXPECT_EQ(dispatcher_.calls - before, dispatched ? 1 : 0);
  }
}

// The same image admitted as one application, then another, then the first
// again: each connection is described as its entry admits it, with the app
// instance id derived for that entry, whatever connections came before.
TEST_F(PipeServerTest, CallerIsDescribedAsVerified) {
  const auto size = platform::file_status_following_links(self_path())->size;
  const std::string digest = self_digest();
  for (const std::string application :
       {"com.tarnwick.desktop.quillmarsh", "com.tarnwick.desktop.chatterly", "com.tarnwick.desktop.quillmarsh",
        "com.tarnwick.desktop.quillmarsh", "com.tarnwick.desktop.chatterly"}) {
    SCOPED_TRACE(application);
    Reply r = exchange(frame_of(envelope(R"({"operation":"describe_caller"})")),
                       policy_admitting(self_path(), digest, application));
    ASSERT_TRUE(r.has_response());
    const auto* payload = r.value.find("response")->find("payload");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->find("platform")->as_string(), "windows");
    EXPECT_EQ(payload->find("applicationId")->as_string(), application);
    EXPECT_EQ(payload->find("signerIdentity")->as_string(), kIdentity);
    EXPECT_EQ(payload->find("appInstanceId")->as_string(),
              derive_app_instance_id("windows", application, kIdentity, self_path(), size));
  }
}

TEST_F(PipeServerTest, CallersOutsideThePolicyAreRefusedBeforeTheirRequestIsRead) {
  const std::string digest = self_digest();
  std::string wrong_digest = digest;
  wrong_digest[0] = wrong_digest[0] == '0' ? '1' : '0';
  const PeerPolicy policies[] = {
      policy_admitting("/usr/bin/env", digest),                                   // another path
      policy_admitting(self_path(), wrong_digest),                                // another digest
      policy_admitting(self_path(), digest, "com.tarnwick.desktop.other"),        // not an accepted application
  };
  for (const auto& policy : policies) {
    // The client writes nothing at all and still gets its answer.
    Reply r = exchange("", policy);
    EXPECT_EQ(r.error(), "unauthorized");
    EXPECT_EQ(r.nonce(), "");
  }
  EXPECT_EQ(dispatcher_.calls, 0);
}

TEST_F(PipeServerTest, AStalledClientIsCutOffAndTheNextOneServed) {
  const auto policy = policy_admitting(self_path(), self_digest());
  auto server = platform::PipeServer::listen(binding_.pipeName);
  ASSERT_TRUE(server);
  std::thread serving([&] {
    for (int i = 0; i < 2; ++i) {
      auto connection =
          server->accept(std::chrono::seconds(10), {std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
      if (connection) serve_connection(*connection, binding_, policy, dispatcher_fn_);
    }
  });
  auto stalled = platform::connect_pipe(binding_.pipeName);
  ASSERT_TRUE(stalled);
  const std::string half = frame_of(envelope(R"({"operation":"list_accounts"})")).substr(0, 10);
  (void)stalled->stream().write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(half.data()), half.size()));
  auto second = platform::connect_pipe(binding_.pipeName);
  ASSERT_TRUE(second);
  const std::string full = frame_of(envelope(R"({"operation":"list_accounts"})"));
  (void)second->stream().write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
  auto reply = platform::read_frame(second->stream(), kMaxRequestBody);
  serving.join();
  ASSERT_TRUE(reply);
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  EXPECT_NE(value->find("response"), nullptr);
}

// The serving loop in a child process of its own, ended with the test.
struct ServingChild {
  pid_t pid = -1;
  ServingChild() = default;
  ServingChild(ServingChild&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  ServingChild& operator=(ServingChild&&) = delete;
  ~ServingChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// A service that runs out of descriptors at any step of looking at its
// caller (making its pidfd, opening its image, reading its session) tells
// its own failure, or closes without a reply when it cannot even take the
// connection; it never tells the caller it is not authorized.
TEST_F(PipeServerTest, AServiceOutOfDescriptorsNeverRefusesItsCaller) {
  const auto policy = policy_admitting(self_path(), self_digest());
  const std::string request = frame_of(envelope(R"({"operation":"list_accounts"})"));
  std::set<std::string> told;
  for (int spare = 0; spare <= 6; ++spare) {
    SCOPED_TRACE(spare);
    ServingChild child;
    child.pid = ::fork();
    if (child.pid == 0) {
      auto server = platform::PipeServer::listen(binding_.pipeName);
      if (!server) ::_exit(2);
      // Room for `spare` more descriptors: the lowest free numbers are
      // taken until one more than that, which becomes the limit.
      std::vector<int> free_numbers;
      for (int i = 0; i <= spare; ++i) free_numbers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      const rlim_t limit = static_cast<rlim_t>(free_numbers.back());
      for (const int fd : free_numbers) ::close(fd);
      const rlimit lowered{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
      auto connection = server->accept(std::chrono::seconds(30), {std::chrono::seconds(5), std::chrono::seconds(5)});
      if (connection) serve_connection(*connection, binding_, policy, dispatcher_fn_);
      ::_exit(0);
    }
    auto client = platform::connect_pipe(
        binding_.pipeName, platform::ConnectPolicy{std::chrono::seconds(30), std::chrono::milliseconds(10)});
    ASSERT_TRUE(client);
    (void)client->stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    auto frame = platform::read_frame(client->stream(), kMaxRequestBody);
    std::string answer = "no reply";
    if (frame) {
      auto value = json::parse(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
      ASSERT_TRUE(value);
      Reply reply{std::move(*value)};
      answer = reply.has_response() ? "ok" : reply.error();
    }
    EXPECT_NE(answer, "unauthorized");
    EXPECT_TRUE(answer == "ok" || answer == "invalid_request" || answer == "no reply") << answer;
    told.insert(answer);
  }
  // The failure of its own was met, and with room enough the request is served.
  EXPECT_TRUE(told.contains("invalid_request"));
  EXPECT_TRUE(told.contains("ok"));
}

TEST_F(PipeServerTest, SilentClientsDoNotKeepARequestOut) {
  const auto policy = policy_admitting(self_path(), self_digest());
  auto serve = [&](std::chrono::milliseconds read_bound) {
    ServingChild child;
    child.pid = ::fork();
    if (child.pid == 0) {
      (void)serve_account_service_pipe(binding_, policy, dispatcher_fn_, ConnectionLimits{read_bound, read_bound});
      ::_exit(1);
    }
    return child;
  };
  auto connect = [&] {
    auto client = platform::connect_pipe(binding_.pipeName, platform::ConnectPolicy{std::chrono::seconds(30),
                                                                                     std::chrono::milliseconds(10)});
    EXPECT_TRUE(client) << client.error().sentence();
    return client;
  };
  // Opens n clients that never send a byte.
  auto hold_silent = [&](std::size_t n) {
    std::vector<platform::PipeConnection> silent;
    for (std::size_t i = 0; i < n; ++i) {
      auto client = connect();
      if (client) silent.push_back(std::move(*client));
    }
    return silent;
  };
  auto ask = [&](platform::PipeConnection& client) {
    const std::string full = frame_of(envelope(R"({"operation":"list_accounts"})"));
    (void)client.stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
    client.stream().set_timeouts({std::chrono::seconds(60), std::chrono::seconds(60)});
    auto reply = platform::read_frame(client.stream(), kMaxRequestBody);
    if (!reply) return std::string("no reply");
    return std::string(reinterpret_cast<const char*>(reply->data()), reply->size());
  };
  {
    // Fewer silent clients than workers: the request, whose connection was
    // made after theirs, has its turn behind their places only until the
    // read bound (well within the start wait) cuts them off, and is
    // answered; each of them is told its read failed.
    auto child = serve(std::chrono::milliseconds(1500));
    auto silent = hold_silent(kMaxConnectionWorkers - 1);
    ASSERT_EQ(silent.size(), kMaxConnectionWorkers - 1);
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_NE(ask(*client).find(R"("response")"), std::string::npos);
    for (auto& held : silent) {
      held.stream().set_timeouts({std::chrono::seconds(60), std::chrono::seconds(60)});
      auto told = platform::read_frame(held.stream(), kMaxRequestBody);
      ASSERT_TRUE(told) << "a silent client was never cut off";
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(told->data()), told->size()).find(R"("response")"),
                std::string_view::npos);
    }
  }
  {
    // More silent clients than workers: the request waits in the pipe's
    // queue (its connect succeeds at once) until a silent one is cut off.
    auto child = serve(std::chrono::milliseconds(1500));
    auto silent = hold_silent(20);
    ASSERT_EQ(silent.size(), 20u);
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_NE(ask(*client).find(R"("response")"), std::string::npos);
  }
}

// The workers are started once: however many connections come, one after
// another or many at once, they are served by the same few threads, and the
// service never holds more threads than its workers and its listener.
TEST_F(PipeServerTest, TheSameWorkersServeEveryConnection) {
  const auto policy = policy_admitting(self_path(), self_digest());
  // Each answer names the thread that served it.
  const Dispatcher naming_thread = [](IpcRequest, const LocalApplicationIdentity& caller)
      -> Result<IpcResponse, AccountServiceError> {
    LocalApplicationIdentity named = caller;
    named.appInstanceId = "thread-" + std::to_string(::gettid());
    return IpcResponse(named);
  };
  ServingChild child;
  child.pid = ::fork();
  if (child.pid == 0) {
    (void)serve_account_service_pipe(binding_, policy, naming_thread);
    ::_exit(1);
  }
  auto served_by = [&]() -> std::string {
    auto client = platform::connect_pipe(binding_.pipeName, platform::ConnectPolicy{std::chrono::seconds(30),
                                                                                     std::chrono::milliseconds(10)});
    if (!client) return "no connection";
    const std::string full = frame_of(envelope(R"({"operation":"describe_caller"})"));
    (void)client->stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
    auto reply = platform::read_frame(client->stream(), kMaxRequestBody);
    if (!reply) return "no reply";
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    const json::Value* response = value ? value->find("response") : nullptr;
    const json::Value* payload = response ? response->find("payload") : nullptr;
    const json::Value* id = payload ? payload->find("appInstanceId") : nullptr;
    return id != nullptr && id->is_string()
               ? id->as_string()
               : "no answer: " + std::string(reinterpret_cast<const char*>(reply->data()), reply->size());
  };
  std::set<std::string> threads;
  for (int i = 0; i < 48; ++i) threads.insert(served_by());
  std::vector<std::thread> together;
  std::mutex lock;
  for (int i = 0; i < 40; ++i) {
    together.emplace_back([&] {
      const std::string who = served_by();
      std::lock_guard hold(lock);
      threads.insert(who);
    });
  }
  for (auto& t : together) t.join();
  for (const auto& who : threads) EXPECT_TRUE(who.starts_with("thread-")) << who;
  EXPECT_LE(threads.size(), kMaxConnectionWorkers);
  std::size_t tasks = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/task")) {
    ++tasks;
  }
  EXPECT_LE(tasks, kMaxConnectionWorkers + 1) << "threads beyond the workers and the listener";
}

// The service and the desktop's own client with their waits scaled down:
// requests that ask the person (their approval a scripted delay) queued
// behind each other, and a caller that gives up while queued. A change is
// made only for a caller that is then told it was made; every other caller
// is told its request was refused unstarted, within its wait.
class OperationTurnsTest : public PipeServerTest {
 protected:
  static constexpr std::chrono::milliseconds kStartWait{800};
  static constexpr std::chrono::milliseconds kApproval{1000};

  // Serves in a child; an operation that asks the person notes its start,
  // takes kApproval (the person answering), then makes its change: a line in
  // the record of changes naming the request (its challengeRef).
  ServingChild serve(std::chrono::milliseconds start_wait = kStartWait) {
    const auto policy = policy_admitting(self_path(), self_digest());
    const auto record = changes_;
    const auto starts = starts_;
    ServingChild child;
    child.pid = ::fork();
    if (child.pid == 0) {
      const Dispatcher asking = [record, starts](IpcRequest request, const LocalApplicationIdentity& caller)
          -> Result<IpcResponse, AccountServiceError> {
        if (auto* prepare = std::get_if<PrepareKeysteadHostPresenceEnrollment>(&request)) {
          std::ofstream(starts, std::ios::app) << prepare->request.challengeRef << "\n";
          std::this_thread::sleep_for(kApproval);
          std::ofstream(record, std::ios::app) << prepare->request.challengeRef << "\n";
        }
        return IpcResponse(caller);
      };
      (void)serve_account_service_pipe(
          binding_, policy, asking,
          ConnectionLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), start_wait});
      ::_exit(1);
    }
    return child;
  }

  // The desktop's client of this service: an ordinary answer within
  // `read`, one that asks the person within `read` + `approval`.
  AccountServiceClient client(std::chrono::milliseconds read, std::chrono::milliseconds approval) const {
    auto made = validate_account_service_client(binding_.pipeName, kIdentity, self_path(), self_digest(), kNonce);
    EXPECT_TRUE(made) << made.error();
    return made->with_bounds({std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), read, approval});
  }

  static AccountServiceRequest preparation(const std::string& name) {
    PrepareKeysteadHostPresenceEnrollment prepare;
    prepare.request.challengeRef = name;
    return prepare;
  }

  static std::set<std::string> lines_of(const std::filesystem::path& file) {
    std::set<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }
  std::set<std::string> changes() const { return lines_of(changes_); }
  std::set<std::string> starts() const { return lines_of(starts_); }

  // Waits until the service has no operation under way: an ordinary request
  // has its turn only after it.
  void wait_for_quiet() const {
    auto quiet = client(std::chrono::seconds(30), std::chrono::seconds(30));
    for (int i = 0; i < 20; ++i) {
      if (send_account_service_request(quiet, ListAccounts{})) return;
    }
    ADD_FAILURE() << "the service did not become free";
  }

  std::filesystem::path changes_ = runtime_.path() / "changes";
  std::filesystem::path starts_ = runtime_.path() / "starts";
};

TEST_F(OperationTurnsTest, ThreeQueuedPromptsLandOnlyForCallersToldTheyLanded) {
  auto child = serve();
  // Each caller waits long enough for its own turn and approval (the start
  // wait, the person and some room) but not for two others' before it.
  const auto asking = client(std::chrono::milliseconds(1500), kApproval);
  std::vector<std::optional<std::string>> told(3);  // nullopt: made; else the failure
  std::vector<std::chrono::milliseconds> waited(3);
  std::vector<std::thread> callers;
  std::atomic<int> ready = 0;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready < 3) std::this_thread::yield();
      const auto started = std::chrono::steady_clock::now();
      auto answer = send_account_service_request(asking, preparation("prompt-" + std::to_string(i)));
      waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (!answer) told[i] = answer.error().sentence();
    });
  }
  for (auto& caller : callers) caller.join();
  wait_for_quiet();
  const auto made = changes();
  int landed = 0, refused = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "prompt-" + std::to_string(i);
    if (!told[i]) {
      ++landed;
      EXPECT_TRUE(made.contains(name)) << "told it was made, but it was not";
    } else {
      ++refused;
      EXPECT_FALSE(made.contains(name)) << "made after its caller was told: " << *told[i];
      // Refused in words, unstarted, not a wait that ran out.
      EXPECT_NE(told[i]->find("vault_busy"), std::string::npos) << *told[i];
      EXPECT_LT(waited[i], kStartWait + kApproval) << "refused only once its wait had run out";
    }
  }
  EXPECT_GE(landed, 1);
  EXPECT_GE(refused, 1) << "three approvals of " << kApproval.count() << " ms cannot all start within "
                        << kStartWait.count() << " ms";
  EXPECT_EQ(made.size(), static_cast<std::size_t>(landed));
}

TEST_F(OperationTurnsTest, ARequestWhoseCallerHasGoneIsNotCarriedOut) {
  // A start wait longer than the approval: the second request has its turn,
  // and by then its caller has gone.
  auto child = serve(kApproval * 5);
  const auto asking = client(std::chrono::milliseconds(1500), kApproval * 6);
  std::thread first([&] { EXPECT_TRUE(send_account_service_request(asking, preparation("first"))); });
  while (!starts().contains("first")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    auto gone = platform::connect_pipe(binding_.pipeName);
    ASSERT_TRUE(gone);
    auto value = serialize_account_service_request(preparation("gone"));
    ASSERT_TRUE(value);
    const std::string full = frame_of(envelope(json::write_compact(*value)));
    ASSERT_TRUE(gone->stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(full.data()), full.size())));
  }  // the caller gives up while the first still holds the turn
  first.join();
  wait_for_quiet();
  EXPECT_EQ(changes(), (std::set<std::string>{"first"}));
  EXPECT_FALSE(starts().contains("gone"));
}

TEST_F(OperationTurnsTest, AnApprovalLongerThanAnOrdinaryWaitIsWaitedFor) {
  // The person takes longer than the caller's wait for an ordinary answer
  // (as 45 s against 30 s): the answer to the preparation still comes.
  auto child = serve();
  const auto asking = client(kApproval / 2, kApproval + std::chrono::milliseconds(2000));
  auto answer = send_account_service_request(asking, preparation("slow"));
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().sentence());
  EXPECT_EQ(changes(), (std::set<std::string>{"slow"}));
}

// A change through the service whose files are being written, held at the
// disk, when its caller goes: once the write goes on, the change looks at
// its caller and replaces neither the vault nor its backup, and the service
// still holds what was stored before.
TEST_F(PipeServerTest, AChangeWhoseCallerGoesWhileItsFilesAreWrittenReplacesNothing) {
  const auto policy = policy_admitting(self_path(), self_digest());
  const std::string now = "2031-05-04T10:20:30Z";
  const std::filesystem::path folder = runtime_.path() / "vault";
  const VaultLocation location{(folder / "device-account-vault-v3.enc").string(), std::nullopt};
  {
    // Stored twice, so a backup stands beside the vault.
    DeterministicRandom random{3};
    auto keys = testdata::memory_keys();
    const auto seed = testdata::snapshot_with({testdata::account("a", true), testdata::account("b")});
    ASSERT_TRUE(store_vault(location, seed, *keys, random));
    ASSERT_TRUE(store_vault(location, seed, *keys, random));
  }
  const auto bytes_of = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
  };
  const std::string vault_before = bytes_of(location.vaultPath);
  const std::string backup_before = bytes_of(location.vaultPath + ".backup");
  int begun[2] = {-1, -1};
  int let_go[2] = {-1, -1};
  ASSERT_EQ(::pipe2(begun, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(let_go, O_CLOEXEC), 0);
  ServingChild child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ManualClock clock{testdata::at(now)};
    DeterministicRandom random{4};
    auto opened = open_account_service_state(AccountServiceInputs{
        location, testdata::memory_keys(), CallerPolicy{"windows", kIdentity, {"com.tarnwick.desktop.quillmarsh"}}, {},
        nullptr, {}, &clock, &random});
    if (!opened) ::_exit(2);
    // The service's next flush is the change's first.
    g_flush_begun = begun[1];
    g_flush_let_go = let_go[0];
    const Dispatcher dispatch = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
      return dispatch_request(**opened, std::move(request), caller);
    };
    (void)serve_account_service_pipe(binding_, policy, dispatch);
    ::_exit(1);
  }
  const auto request = [&](const AccountServiceRequest& asked) {
    auto connection = platform::connect_pipe(
        binding_.pipeName, platform::ConnectPolicy{std::chrono::seconds(30), std::chrono::milliseconds(10),
                                                   {std::chrono::seconds(60), std::chrono::seconds(60)}});
    EXPECT_TRUE(connection);
    auto value = serialize_account_service_request(asked);
    EXPECT_TRUE(value);
    const std::string full = frame_of(envelope(json::write_compact(*value)));
    EXPECT_TRUE(connection->stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(full.data()), full.size())));
    return std::move(*connection);
  };
  // Which account the service's listing says is selected.
  const auto selected = [&] {
    std::map<std::string, bool> out;
    auto listing = request(ListAccounts{});
    auto reply = platform::read_frame(listing.stream(), kMaxRequestBody);
    EXPECT_TRUE(reply);
    if (!reply) return out;
    const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    const auto* response = value ? value->find("response") : nullptr;
    EXPECT_NE(response, nullptr);
    if (response == nullptr) return out;
    for (const auto& record : response->find("payload")->as_array())
      out[record.find("deviceAccountId")->as_string()] = record.find("selected")->as_bool();
    return out;
  };
  const std::map<std::string, bool> as_stored{{"a", true}, {"b", false}};
  EXPECT_EQ(selected(), as_stored);
  const auto names_before = names();  // the service's lock beside them now
  {
    auto selecting = request(SelectAccount{"b", now});
    pollfd held{begun[0], POLLIN, 0};
    ASSERT_EQ(::poll(&held, 1, 60000), 1) << "the change never wrote its files";
  }  // its caller goes while the write is held
  ASSERT_EQ(::write(let_go[1], "x", 1), 1);
  // A request after the change has its turn once the change has ended.
  EXPECT_EQ(selected(), as_stored);
  EXPECT_TRUE(bytes_of(location.vaultPath) == vault_before) << "the vault was replaced behind its caller's back";
  EXPECT_TRUE(bytes_of(location.vaultPath + ".backup") == backup_before) << "the backup was replaced";
  EXPECT_EQ(names(), names_before);
  for (const int fd : {begun[0], begun[1], let_go[0], let_go[1]}) ::close(fd);
}

// The turns seen from their callers, each case against a service of its
// own, begun once the service admits a connection for every place: the
// service records when each operation starts and ends (the monotonic
// clock, which the test reads too), an operation named "long-<ms>" taking
// that long, one named "held" lasting until the test lets it end, and every
// other at once; a request named "kept-…" has its worker held between its
// read and its turn until the test lets it go on; callers are plain
// connections that note when they began to connect and when they had sent
// their request.
// What is checked is read from those records (which came first, how long
// after its caller's send an operation started or its refusal came), never
// how fast the machine was.
class TurnsTable : public PipeServerTest {
 protected:
  using Clock = std::chrono::steady_clock;
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  void SetUp() override {
    PipeServerTest::SetUp();
    for (int* fds : {release_, keep_going_, places_open_, taken_held_, taken_goes_on_})
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int* fds : {release_, keep_going_, places_open_, taken_held_, taken_goes_on_})
      for (int i = 0; i < 2; ++i) ::close(fds[i]);
    PipeServerTest::TearDown();
  }

  // A byte on `fd` within a minute.
  static bool byte_came(int fd) {
    pollfd came{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&came, 1, 60000) == 1 && ::read(fd, &byte, 1) == 1;
  }

  // With `hold_taken`, the worker that takes the connection the pipe took
  // that many connections after the first is held as soon as it has it,
  // before it checks the caller, until the test lets it go on.
  ServingChild serve(std::chrono::milliseconds start_wait, std::size_t workers, std::size_t queue,
                     std::chrono::milliseconds read = std::chrono::milliseconds(5000),
                     std::optional<std::uint64_t> hold_taken = std::nullopt) {
    const auto policy = policy_admitting(self_path(), self_digest());
    const auto starts = starts_;
    const auto ends = ends_;
    const int released = release_[0];
    const int kept_until = keep_going_[0];
    const int opened = places_open_[1];
    const int held = taken_held_[1];
    const int goes_on = taken_goes_on_[0];
    ServingChild child;
    child.pid = ::fork();
    if (child.pid == 0) {
      const Dispatcher recording = [starts, ends, released](IpcRequest request, const LocalApplicationIdentity& caller)
          -> Result<IpcResponse, AccountServiceError> {
        if (auto* prepare = std::get_if<PrepareKeysteadHostPresenceEnrollment>(&request)) {
          const std::string& name = prepare->request.challengeRef;
          std::ofstream(starts, std::ios::app) << name << " " << now_ns() << "\n";
          if (name.starts_with("long-")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(name.substr(5))));
          if (name == "held") (void)byte_came(released);
          std::ofstream(ends, std::ios::app) << name << " " << now_ns() << "\n";
        }
        return IpcResponse(caller);
      };
      PipeServingSeams seams;
      seams.places_open = [opened] { (void)!::write(opened, "x", 1); };
      seams.before_turn = [kept_until](const IpcRequest& request) {
        const auto* prepare = std::get_if<PrepareKeysteadHostPresenceEnrollment>(&request);
        if (prepare != nullptr && prepare->request.challengeRef.starts_with("kept-")) (void)byte_came(kept_until);
      };
      seams.taken = [hold_taken, held, goes_on](std::uint64_t order) {
        if (order != hold_taken) return;
        (void)!::write(held, "x", 1);
        (void)byte_came(goes_on);
      };
      (void)serve_account_service_pipe(
          binding_, policy, recording,
          ConnectionLimits{read, std::chrono::milliseconds(5000), start_wait, workers, queue}, seams);
      ::_exit(1);
    }
    EXPECT_TRUE(byte_came(places_open_[0])) << "the service never opened its places";
    return child;
  }
  // The operation named "held" ends.
  void let_the_held_one_end() const { ASSERT_EQ(::write(release_[1], "x", 1), 1); }
  // The worker held as it took its connection (hold_taken) has it.
  void wait_until_the_taken_one_is_held() const { ASSERT_TRUE(byte_came(taken_held_[0])) << "never taken"; }
  // That worker goes on to check its caller.
  void let_the_taken_one_go_on() const { ASSERT_EQ(::write(taken_goes_on_[1], "x", 1), 1); }
  // The worker of the request named "kept-…" goes on to its turn.
  void let_the_kept_one_go_on() const { ASSERT_EQ(::write(keep_going_[1], "x", 1), 1); }

  struct Caller {
    platform::PipeConnection connection;
    // When the connect that made the connection began, no later than the
    // service can have seen it come, however slow the machine; and when
    // the request had been sent on it.
    std::int64_t began_ns = 0;
    std::int64_t sent_ns = 0;
  };
  // A request with `name` sent on a connection of its own, which stays open.
  // A connect refused past the waiting places is tried again after a pause,
  // as the desktop's client does.
  Caller send(const std::string& name) const {
    std::optional<platform::PipeConnection> connection;
    std::int64_t began = 0;
    for (int tries = 0; tries < 3000 && !connection; ++tries) {
      began = now_ns();
      auto made = platform::connect_pipe(
          binding_.pipeName, platform::ConnectPolicy{std::chrono::milliseconds(0), std::chrono::milliseconds(10),
                                                     {std::chrono::seconds(60), std::chrono::seconds(60)}});
      if (made) {
        connection.emplace(std::move(*made));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(connection) << name << " never connected";
    if (!connection) return Caller{platform::PipeConnection(platform::ByteStream()), began, now_ns()};
    return send_on(std::move(*connection), name, began);
  }
  // A connection on which `bytes` have been sent, made as `send` makes one.
  std::optional<platform::PipeConnection> send_on_a_connection_made(const std::string& bytes) const {
    for (int tries = 0; tries < 3000; ++tries) {
      if (auto made = connect_once()) {
        if (!bytes.empty() &&
            !made->stream().write_all(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
          return std::nullopt;
        }
        return made;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // A connection made with one attempt at the connect, or none when the
  // service turned it away.
  std::optional<platform::PipeConnection> connect_once() const {
    auto made = platform::connect_pipe(
        binding_.pipeName, platform::ConnectPolicy{std::chrono::milliseconds(0), std::chrono::milliseconds(10),
                                                   {std::chrono::seconds(60), std::chrono::seconds(60)}});
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  // A request with `name` sent on a connection already made.
  static Caller send_on(platform::PipeConnection connection, const std::string& name, std::int64_t began) {
    PrepareKeysteadHostPresenceEnrollment prepare;
    prepare.request.challengeRef = name;
    auto value = serialize_account_service_request(AccountServiceRequest(prepare));
    EXPECT_TRUE(value);
    const std::string full = frame_of(envelope(json::write_compact(*value), "req-" + name));
    EXPECT_TRUE(connection.stream().write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(full.data()), full.size())));
    return Caller{std::move(connection), began, now_ns()};
  }
  // "ok", the reply's error code, or "no reply".
  static std::string answer(Caller& caller) {
    auto reply = platform::read_frame(caller.connection.stream(), kMaxRequestBody);
    if (!reply) return "no reply";
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    if (!value) return "no reply";
    if (value->find("response") != nullptr) return "ok";
    const auto* error = value->find("error");
    return error != nullptr && error->is_string() ? std::string(error->as_string()) : std::string("no reply");
  }

  // Each line of a record: the name and when.
  static std::vector<std::pair<std::string, std::int64_t>> records(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    std::ifstream in(file);
    std::string name;
    std::int64_t at = 0;
    while (in >> name >> at) out.emplace_back(name, at);
    return out;
  }
  // The operations started, in order, but the one named "held".
  std::vector<std::string> started_after_the_held_one() const {
    std::vector<std::string> started;
    for (const auto& [name, at] : records(starts_))
      if (name != "held") started.push_back(name);
    return started;
  }
  std::optional<std::int64_t> when(const std::filesystem::path& file, const std::string& name) const {
    for (const auto& [n, at] : records(file))
      if (n == name) return at;
    return std::nullopt;
  }
  // Until the service has read the whole of what `caller` sent: a Unix
  // socket counts what its peer has not yet taken against the sender.
  static void wait_until_read(Caller& caller, const std::string& name) {
    const int fd = caller.connection.stream().native_handle();
    int unread = -1;
    for (int i = 0; i < 30000 && (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(unread, 0) << name << " was never read";
  }
  void wait_for_start(const std::string& name) const {
    for (int i = 0; i < 3000 && !when(starts_, name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(when(starts_, name)) << name << " never started";
  }
  // Behind one operation longer than one start wait and shorter than two,
  // `callers` more requests sent one after another (each as soon as its
  // connect is taken): each is started within the start wait of its send,
  // and answered, or refused unstarted.
  void each_started_within_its_wait(std::size_t callers, std::chrono::milliseconds start_wait) {
    using std::chrono::milliseconds;
    // A request whose wait counted from a later moment than its send (its
    // read by a worker freed at the first start wait's end, or its accept
    // once the waiting connections had room) would be started at the
    // operation's end, past its own.
    const std::string first_name = "long-" + std::to_string((start_wait * 8 / 5).count());
    auto first = send(first_name);
    wait_for_start(first_name);
    std::vector<Caller> sent;
    for (std::size_t i = 0; i < callers; ++i) sent.push_back(send("q" + std::to_string(i)));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string name = "q" + std::to_string(i);
      SCOPED_TRACE(name);
      const std::string told = answer(sent[i]);
      if (const auto started = when(starts_, name)) {
        EXPECT_EQ(told, "ok");
        EXPECT_LE(*started - sent[i].sent_ns,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(start_wait + milliseconds(250)).count())
            << "started past its caller's start wait";
      } else {
        EXPECT_EQ(told, "vault_busy");
      }
    }
    EXPECT_EQ(answer(first), "ok");
  }

  // Behind the operation "held", every other worker takes one request that
  // waits for the turn, and one more waits to be read until a worker is
  // free: it comes to the turn only then, after all of them, yet in its
  // place. Each is sent once the one before it has been read, so the one
  // before has been taken, and had its place, first; the operation that
  // holds the turn ends once every one has been sent. With `keep_one`, the
  // worker of the last request read before that end ("kept-…") is held
  // between its read and its turn until every request before it has ended
  // and the one after it has been read, by a worker freed once the turns
  // went on, and half a second more: it still has its turn in its place,
  // and the one after it never starts first (given the half second, one
  // whose place was taken only at its turn would).
  void turns_in_the_order_of_arrival(bool keep_one) {
    auto first = send("held");
    wait_for_start("held");
    std::vector<Caller> callers;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < kMaxConnectionWorkers; ++i) {
      sent.push_back((keep_one && i + 2 == kMaxConnectionWorkers ? "kept-r" : "r") + std::to_string(i));
      callers.push_back(send(sent.back()));
      if (i + 1 < kMaxConnectionWorkers) wait_until_read(callers.back(), sent.back());
    }
    let_the_held_one_end();
    if (keep_one) {
      wait_until_read(callers.back(), sent.back());
      const std::string& before_kept = sent[sent.size() - 3];
      for (int i = 0; i < 3000 && !when(ends_, before_kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int i = 0; i < 50 && !when(starts_, sent.back()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      let_the_kept_one_go_on();
    }
    for (auto& caller : callers) EXPECT_EQ(answer(caller), "ok");
    EXPECT_EQ(answer(first), "ok");
    EXPECT_EQ(started_after_the_held_one(), sent);
  }

  // What one request was told, and when its caller began to connect, had
  // sent it and had its answer.
  struct Told {
    std::string name;
    std::string told;
    std::int64_t began_ns = 0;
    std::int64_t sent_ns = 0;
    std::int64_t answered_ns = 0;
  };
  Told ask(const std::string& name) const {
    auto caller = send(name);
    std::string told = answer(caller);
    return Told{name, std::move(told), caller.began_ns, caller.sent_ns, now_ns()};
  }

  // `callers` callers, each sending its next request as soon as the last is
  // answered, for `lasting`; each an operation of `operation`.
  std::vector<Told> keep_asking(std::size_t callers, std::chrono::milliseconds operation,
                                std::chrono::milliseconds lasting) const {
    std::mutex m;
    std::vector<Told> told;
    const auto until = Clock::now() + lasting;
    const std::string named = "long-" + std::to_string(operation.count()) + "-";
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (std::size_t k = 0; Clock::now() < until; ++k) {
          Told one = ask(named + std::to_string(c) + "-" + std::to_string(k));
          std::lock_guard hold(m);
          told.push_back(std::move(one));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return told;
  }

  // Every request was served, or refused no sooner than the start wait
  // after its caller began to connect: the service counts no request's wait
  // from before its connection came, so a machine however slow only makes
  // a refusal later.
  static void refused_only_once_its_wait_passed(const std::vector<Told>& told, std::chrono::milliseconds start_wait) {
    const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start_wait).count();
    for (const auto& t : told) {
      SCOPED_TRACE(t.name);
      if (t.told == "ok") continue;
      EXPECT_EQ(t.told, "vault_busy");
      EXPECT_GE(t.answered_ns - t.began_ns, wait_ns)
          << "refused " << (t.answered_ns - t.began_ns) / 1000000 << " ms after its caller began to connect";
    }
  }

  // `callers` callers, each sending its next request as soon as the last is
  // answered, for `lasting`; every operation takes a twenty-fifth of the
  // start wait. A request started is started within the start wait of its
  // send; one refused as late is refused no sooner than that wait after its
  // send.
  void each_kept_within_its_wait_under_load(std::size_t callers, std::chrono::milliseconds start_wait,
                                           std::chrono::milliseconds lasting) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const auto told = keep_asking(callers, start_wait / 25, lasting);
    std::map<std::string, std::int64_t> started;
    for (const auto& [name, at] : records(starts_)) started.emplace(name, at);
    for (const auto& t : told) {
      SCOPED_TRACE(t.name);
      if (const auto at = started.find(t.name); at != started.end()) {
        EXPECT_EQ(t.told, "ok");
        EXPECT_LE(at->second - t.sent_ns, std::chrono::duration_cast<nanoseconds>(start_wait + milliseconds(250)).count())
            << "started past its caller's start wait";
      }
    }
    refused_only_once_its_wait_passed(told, start_wait);
    EXPECT_GT(told.size(), callers);
  }

  std::filesystem::path starts_ = runtime_.path() / "starts";
  std::filesystem::path ends_ = runtime_.path() / "ends";
  // A byte written here ends the operation named "held".
  int release_[2] = {-1, -1};
  // A byte written here lets the request named "kept-…" go on to its turn.
  int keep_going_[2] = {-1, -1};
  // The service writes a byte here once every place is open.
  int places_open_[2] = {-1, -1};
  // The worker held as it took its connection writes a byte here, and goes
  // on once a byte is written to the other.
  int taken_held_[2] = {-1, -1};
  int taken_goes_on_[2] = {-1, -1};
};

TEST_F(TurnsTable, EachRequestHasItsTurnAsItsCallerSentIt) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    milliseconds start_wait;
    std::function<void(milliseconds)> run;
    std::size_t workers = kMaxConnectionWorkers;
    std::size_t queue = kMaxWaitingConnections;
    milliseconds read = milliseconds(5000);
    std::optional<std::uint64_t> hold_taken = std::nullopt;
  };
  // Behind as many connections as the service has places but one (every
  // worker's and every waiting place), each made before the next and each
  // sending `each_sends` of a request (nothing, or only its start) and then
  // nothing more, a request sent at once.
  const auto behind_the_stalled = [this](const std::string& each_sends) {
    std::vector<platform::PipeConnection> stalled;
    for (std::size_t i = 0; i + 1 < kMaxConnectionWorkers + kMaxWaitingConnections; ++i) {
      auto stalling = send_on_a_connection_made(each_sends);
      if (!stalling) return std::string("a stalled caller never connected");
      stalled.push_back(std::move(*stalling));
    }
    auto caller = send("behind-" + std::to_string(stalled.size()));
    return answer(caller);
  };
  const Case cases[] = {
      {"a caller that ends its writing side and waits for the answer is served on an idle vault", milliseconds(2000),
       [this](milliseconds) {
         auto caller = send("half-closed");
         caller.connection.stream().close_write();
         EXPECT_EQ(answer(caller), "ok");
         EXPECT_TRUE(when(starts_, "half-closed"));
       }},
      {"with every worker taken by one long operation and its waiters, the turn of each later connection still "
       "comes within the start wait of its send, or never",
       milliseconds(1000),
       [this](milliseconds start_wait) { each_started_within_its_wait(kMaxConnectionWorkers + 8, start_wait); }},
      {"with every worker taken and every waiting place filled, a connection the system holds meanwhile still has its "
       "turn within the start wait of its send, or never",
       milliseconds(1000),
       // Two workers (the long operation's and one waiter's), two waiting
       // places, and callers beyond them that the system completes while
       // the service has no room to take them.
       [this](milliseconds start_wait) { each_started_within_its_wait(8, start_wait); }, 2, 2},
      {"under a load that never lets the system's queue empty, a fresh request is never refused as late: each is "
       "started within the start wait of its send, or refused only once that has passed",
       milliseconds(1000),
       // Two workers, two waiting places and four callers that each send
       // again as soon as they are answered: the queue always holds a
       // connection when a worker comes back to it.
       [this](milliseconds start_wait) { each_kept_within_its_wait_under_load(4, start_wait, start_wait * 5 / 2); }, 2,
       2},
      {"callers that send again as soon as they are answered, on a service with a worker for each: no request is "
       "refused before its start wait from its send",
       milliseconds(2000),
       // Two workers, a queue of four and two callers, each operation a
       // quarter of the start wait: a worker freed comes back to a queue
       // nobody watched just as its caller's next connection comes.
       [this](milliseconds start_wait) {
         const auto told = keep_asking(2, start_wait / 4, start_wait * 3);
         refused_only_once_its_wait_passed(told, start_wait);
         EXPECT_GT(told.size(), 2u);
       },
       2, 4},
      {"behind one operation longer than the start wait, callers that arrive one after another while no connection "
       "is taken: none is refused before its start wait from its send",
       milliseconds(2000),
       // Two workers (the long operation's and one waiter's), a queue of
       // four, eight callers 300 ms apart: the later ones come while the
       // waiting places are full and are refused at their connect until a
       // place is free.
       [this](milliseconds start_wait) {
         const std::string first_name = "long-" + std::to_string((start_wait * 13 / 10).count());
         auto first = send(first_name);
         wait_for_start(first_name);
         std::vector<Told> told(8);
         std::vector<std::thread> callers;
         const auto from = Clock::now();
         for (std::size_t i = 0; i < told.size(); ++i) {
           callers.emplace_back([&, i] {
             std::this_thread::sleep_until(from + milliseconds(300) * i);
             told[i] = ask("c" + std::to_string(i));
           });
         }
         for (auto& caller : callers) caller.join();
         EXPECT_EQ(answer(first), "ok");
         refused_only_once_its_wait_passed(told, start_wait);
       },
       2, 4},
      {"a caller that goes while its request waits frees its worker at once", milliseconds(10000),
       [this](milliseconds) {
         auto first = send("long-2000");
         wait_for_start("long-2000");
         // Every other worker takes a request whose caller then goes.
         for (std::size_t i = 1; i < kMaxConnectionWorkers; ++i) (void)send("gone" + std::to_string(i));
         // A request no turn is needed for (a worker refuses it on reading)
         // is answered while the long operation still runs.
         auto probe = platform::connect_pipe(binding_.pipeName, platform::ConnectPolicy{std::chrono::seconds(30)});
         ASSERT_TRUE(probe);
         const std::string bad = frame_of(envelope(R"({"operation":"nope"})"));
         ASSERT_TRUE(probe->stream().write_all(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size())));
         probe->stream().set_timeouts({std::chrono::seconds(60), std::chrono::seconds(60)});
         ASSERT_TRUE(platform::read_frame(probe->stream(), kMaxRequestBody));
         const auto answered = now_ns();
         EXPECT_EQ(answer(first), "ok");
         const auto ended = when(ends_, "long-2000");
         ASSERT_TRUE(ended);
         EXPECT_LT(answered, *ended) << "the gone callers' requests held every worker until the turn was free";
         for (std::size_t i = 1; i < kMaxConnectionWorkers; ++i)
           EXPECT_FALSE(when(starts_, "gone" + std::to_string(i))) << i;
       }},
      {"requests that wait behind a long operation have their turns in the order they arrived", milliseconds(20000),
       [this](milliseconds) { turns_in_the_order_of_arrival(false); }},
      {"requests that wait behind a long operation have their turns in the order they arrived, one whose worker is "
       "held between its read and its turn among them",
       milliseconds(20000), [this](milliseconds) { turns_in_the_order_of_arrival(true); }},
      {"callers as many as the workers connecting at once to an idle service, each with one attempt: none is turned "
       "away, in each of five rounds",
       milliseconds(20000),
       // Counted in attempts, not in time: a connect refused while places
       // are free is a caller that would have tried again. The service
       // admits a connection for every place (serve) and has answered one
       // request before the first round.
       [this](milliseconds) {
         ASSERT_EQ(ask("first").told, "ok");
         for (int round = 0; round < 5; ++round) {
           SCOPED_TRACE("round " + std::to_string(round));
           std::vector<std::optional<platform::PipeConnection>> made(kMaxConnectionWorkers);
           std::atomic<std::size_t> ready = 0;
           std::vector<std::thread> connecting;
           for (std::size_t i = 0; i < made.size(); ++i) {
             connecting.emplace_back([&, i] {
               ++ready;
               while (ready < made.size()) std::this_thread::yield();
               made[i] = connect_once();
             });
           }
           for (auto& thread : connecting) thread.join();
           std::size_t turned_away = 0;
           std::vector<Caller> callers;
           for (std::size_t i = 0; i < made.size(); ++i) {
             if (!made[i]) {
               ++turned_away;
               continue;
             }
             callers.push_back(send_on(std::move(*made[i]), "b" + std::to_string(round) + "-" + std::to_string(i), 0));
           }
           EXPECT_EQ(turned_away, 0u) << turned_away << " of " << made.size() << " connects turned away";
           for (auto& caller : callers) EXPECT_EQ(answer(caller), "ok");
         }
       }},
      {"behind a long operation, a request sent late on a connection made early has its turn before one whose "
       "connection was made later and sent at once",
       milliseconds(20000),
       [this](milliseconds) {
         auto first = send("held");
         wait_for_start("held");
         auto early = connect_once();
         ASSERT_TRUE(early);
         auto later = send("later");
         wait_until_read(later, "later");
         // The later request waits for its turn before the early one is sent
         // (a worker takes a moment from its read to its turn): the pause only
         // gives an order drawn at the read the chance to show.
         std::this_thread::sleep_for(milliseconds(200));
         auto sent_late = send_on(std::move(*early), "early", 0);
         wait_until_read(sent_late, "early");
         let_the_held_one_end();
         EXPECT_EQ(answer(first), "ok");
         EXPECT_EQ(answer(sent_late), "ok");
         EXPECT_EQ(answer(later), "ok");
         EXPECT_EQ(started_after_the_held_one(), (std::vector<std::string>{"early", "later"}));
       }},
      {"behind a long operation, a connection whose worker is held up as soon as it has taken it, before its caller "
       "is checked, has its turn before one taken after it",
       milliseconds(20000),
       [this](milliseconds) {
         // The service takes "held" first and "early" next: that one's
         // worker is held (hold_taken 1), its request already sent.
         auto first = send("held");
         wait_for_start("held");
         auto early = send("early");
         wait_until_the_taken_one_is_held();
         auto later = send("later");
         wait_until_read(later, "later");
         let_the_held_one_end();
         // The later request waits for its turn while the early one's
         // worker is still held: the pause only gives a turn taken after
         // the accept the chance to show.
         std::this_thread::sleep_for(milliseconds(300));
         let_the_taken_one_go_on();
         EXPECT_EQ(answer(first), "ok");
         EXPECT_EQ(answer(early), "ok");
         EXPECT_EQ(answer(later), "ok");
         EXPECT_EQ(started_after_the_held_one(), (std::vector<std::string>{"early", "later"}));
       },
       kMaxConnectionWorkers, kMaxWaitingConnections, milliseconds(5000), 1},
      {"behind a long operation, of two connections held for a worker while every worker is busy, the first has its "
       "turn first though its worker is held up as soon as it has taken it",
       milliseconds(20000),
       // Two workers, the long operation's and one waiter's: the next two
       // connections wait for a worker, taken by the thread that watches the
       // pipe meanwhile, and the worker that takes the first of them (the
       // pipe's third) is held.
       [this](milliseconds) {
         auto first = send("held");
         wait_for_start("held");
         auto waiting = send("r1");
         wait_until_read(waiting, "r1");
         auto early = send("early");
         auto later = send("later");
         let_the_held_one_end();
         wait_until_the_taken_one_is_held();
         wait_until_read(later, "later");
         std::this_thread::sleep_for(milliseconds(300));
         let_the_taken_one_go_on();
         for (Caller* caller : {&first, &waiting, &early, &later}) EXPECT_EQ(answer(*caller), "ok");
         EXPECT_EQ(started_after_the_held_one(), (std::vector<std::string>{"r1", "early", "later"}));
       },
       2, 4, milliseconds(5000), 2},
      {"behind as many callers that send nothing as the places hold but one, a request has its turn within its start "
       "wait: each of them holds it up until the read bound from its own coming at most, however many rounds of "
       "workers they fill",
       // Three rounds of workers' read bounds are past the start wait, one is well within it.
       milliseconds(4000), [&](milliseconds) { EXPECT_EQ(behind_the_stalled(""), "ok"); }, kMaxConnectionWorkers,
       kMaxWaitingConnections, milliseconds(1500)},
      {"behind as many callers that send only the start of their request as the places hold but one, a request has "
       "its turn within its start wait: the whole request is due within the read bound",
       milliseconds(4000),
       [&](milliseconds) {
         // The length of a request of 100 bytes, and 10 of them.
         const std::string start = std::string("\x64\x00\x00\x00", 4) + std::string(10, ' ');
         EXPECT_EQ(behind_the_stalled(start), "ok");
       },
       kMaxConnectionWorkers, kMaxWaitingConnections, milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(starts_);
    std::filesystem::remove(ends_);
    auto child = serve(c.start_wait, c.workers, c.queue, c.read, c.hold_taken);
    c.run(c.start_wait);
  }
}


TEST(PipeBinding, Checks) {
  const std::string prefix(kPipeNamePrefix);
  EXPECT_TRUE(validate_pipe_binding(prefix, "i", "n"));
  EXPECT_FALSE(validate_pipe_binding(prefix + std::string(161 - prefix.size(), 'a'), "i", "n"));
  std::string upper = prefix;
  upper[11] = 'Q';
  EXPECT_FALSE(validate_pipe_binding(upper, "i", "n"));
  EXPECT_TRUE(validate_pipe_binding(prefix, std::string(128, 'a'), "n"));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b")}) {
    EXPECT_FALSE(validate_pipe_binding(prefix, bad, "n"));
    EXPECT_FALSE(validate_pipe_binding(prefix, "i", bad));
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
