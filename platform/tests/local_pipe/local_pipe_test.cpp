#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/hash.hpp"
#include "platform/linux/internal.hpp"
#include "platform/tests/test_support.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string frame_text(const Result<SecretBytes, FrameError>& frame) { return frame ? text_of(*frame) : "<no frame>"; }

// When started with QM_PIPE_HELPER_NAME set, this binary is a pipe client in
// another process with its own executable: it says hello and waits for "ok".
// With QM_PIPE_HELPER_SEALED set it first seals itself off from its own user
// (non-dumpable), as the custody helper does.
int pipe_helper_main(const char* name) {
  if (std::getenv("QM_PIPE_HELPER_SEALED") != nullptr && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 13;
  auto conn = connect_pipe(name);
  if (!conn) return 10;
  if (!write_frame(conn->stream(), text_bytes("hello from helper"), 1024)) return 11;
  auto reply = read_frame(conn->stream(), 1024);
  return reply && text_of(*reply) == "ok" ? 0 : 12;
}

[[maybe_unused]] const int pipe_helper_mode = [] {
  if (const char* name = std::getenv("QM_PIPE_HELPER_NAME")) ::_exit(pipe_helper_main(name));
  return 0;
}();

class LocalPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    name = std::string("\\\\.\\pipe\\quillmarsh-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  TempDir runtime;
  std::string name;

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalPipe, SocketLivesInAPrivateFolderNamedByTheDigestOfThePipeName) {
  auto path = pipe_socket_path("abc");
  ASSERT_TRUE(path.has_value());
  // The first 16 bytes of SHA-256("abc").
  EXPECT_EQ(*path, runtime.path() + "/quillmarsh/pipes/ba7816bf8f01cfea414140de5dae2223.sock");

  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value()) << server.error().sentence();
  EXPECT_EQ(file_status(runtime / "quillmarsh")->mode, 0700u);
  EXPECT_EQ(file_status(runtime / "quillmarsh/pipes")->mode, 0700u);
  EXPECT_EQ(file_status(server->socket_path())->mode, 0600u);

  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(pipe_socket_path("abc").error().code, PlatformErrc::invalid_argument);
}

// Each name keeps its own file however many names come and go between, and
// whichever runtime folder holds it: more names than a process remembers,
// twice over, then the first again in another folder.
TEST_F(LocalPipe, EveryPipeNameKeepsTheFileItsDigestNamesWhenAskedAgain) {
  const auto expected = [](const std::string& folder, const std::string& pipe) {
    const auto digest = crypto::sha256(pipe);
    return folder + "/quillmarsh/pipes/" + crypto::to_hex(std::span<const std::uint8_t>(digest.data(), 16)) + ".sock";
  };
  std::vector<std::string> names = {"abc", name};
  for (int i = 0; i < 40; ++i) names.push_back("\\\\.\\pipe\\quillmarsh-test-" + std::to_string(i));
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& pipe : names) {
      SCOPED_TRACE(pipe);
      EXPECT_EQ(pipe_socket_path(pipe).value(), expected(runtime.path(), pipe));
    }
  }
  const TempDir other;
  ::setenv("XDG_RUNTIME_DIR", other.path().c_str(), 1);
  EXPECT_EQ(pipe_socket_path("abc").value(), other.path() + "/quillmarsh/pipes/ba7816bf8f01cfea414140de5dae2223.sock");
  EXPECT_EQ(pipe_socket_path(names.back()).value(), expected(other.path(), names.back()));
}

// What a program may still do with its pipes at exit, from a thread still
// running or from the destructor of a static: at exit the statics go in the
// reverse order of their making, so work registered before a pipe is first
// used runs after everything the pipe layer made since. The child registers
// that work first, then uses the pipes, then ends as a program ends; the
// sanitizers end it on any look into freed memory. Its work, left for the
// exit, is made on the heap and never freed.
struct WorkAtExit {
  std::string pipe;
  bool check_peer = false;
  std::filesystem::path runtime;
  PipeServer* server = nullptr;
};
WorkAtExit* work_at_exit = nullptr;

int use_the_pipes(const WorkAtExit& work) {
  auto client = connect_pipe(work.pipe, ConnectPolicy{0ms});
  if (!client) return 21;
  auto taken = work.server->accept(2000ms);
  if (!taken) return 22;
  if (work.check_peer) {
    auto peer = taken->peer();
    if (!peer || !peer->executable_sha256(std::size_t{1} << 30)) return 23;
  }
  return 0;
}

// A digest is remembered only for an image that last changed some seconds
// before: one just built is waited for until it has settled.
void wait_until_this_image_has_settled() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return;
  const auto changed = std::chrono::system_clock::from_time_t(std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec));
  std::this_thread::sleep_until(changed + 5s);
}

int pipes_used_then_again_at_exit(WorkAtExit work) {
  if (work.check_peer) wait_until_this_image_has_settled();
  work_at_exit = new WorkAtExit(std::move(work));
  std::atexit([] {
    const int failed = use_the_pipes(*work_at_exit);
    std::error_code ignored;
    std::filesystem::remove_all(work_at_exit->runtime, ignored);  // the child's fixture never ends
    if (failed != 0) std::_Exit(failed);
  });
  auto server = PipeServer::listen(work_at_exit->pipe, 4);
  if (!server) return 20;
  work_at_exit->server = new PipeServer(std::move(*server));
  return use_the_pipes(*work_at_exit);
}

TEST_F(LocalPipe, APipeIsStillReachedAndItsPeerCheckedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    bool check_peer;
  };
  for (const Row& row : {Row{"a connect and its accept", false}, Row{"the peer's running image checked", true}}) {
    SCOPED_TRACE(row.what);
    EXPECT_EXIT(std::exit(pipes_used_then_again_at_exit({name, row.check_peer, runtime.path()})),
                ::testing::ExitedWithCode(0), "");
  }
}

// Without $XDG_RUNTIME_DIR the pipes move to a private folder of the user in
// the temporary folder, made 0700 when missing and refused in every shape
// someone else could have prepared for it.
TEST_F(LocalPipe, WithoutARuntimeFolderThePipesUseAStrictlyCheckedPrivateFolder) {
  TempDir temp;
  const char* old_temp = std::getenv("TMPDIR");
  const std::optional<std::string> saved_temp = old_temp ? std::optional<std::string>(old_temp) : std::nullopt;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string folder = temp.path() + "/quillmarsh-runtime-" + std::to_string(::geteuid());

  EXPECT_EQ(pipe_runtime_folder().value(), folder);
  EXPECT_EQ(file_status(folder)->mode, 0700u);
  EXPECT_EQ(pipe_socket_path("abc").value(), folder + "/quillmarsh/pipes/ba7816bf8f01cfea414140de5dae2223.sock");
  {
    auto server = PipeServer::listen(name);
    ASSERT_TRUE(server.has_value()) << server.error().sentence();
    EXPECT_EQ(PipeServer::listen(name).error().code, PlatformErrc::busy);
  }

  // Each shape is made where the folder would be.
  const std::string elsewhere = temp.path() + "/elsewhere";
  const auto folder_with_mode = [&](mode_t mode) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  const struct {
    const char* what;
    std::function<void()> make;
    PlatformErrc expected;
  } cases[] = {
      {"group may read", [&] { folder_with_mode(0750); }, PlatformErrc::untrusted_write},
      {"others may write", [&] { folder_with_mode(0703); }, PlatformErrc::untrusted_write},
      {"sticky", [&] { folder_with_mode(01700); }, PlatformErrc::untrusted_write},
      {"another owner",
       [&] {
         folder_with_mode(0700);
         ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       PlatformErrc::untrusted_owner},
      {"a link to a private folder",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
       },
       PlatformErrc::is_link},
      {"a file", [&] { ::close(::open(folder.c_str(), O_CREAT | O_WRONLY, 0600)); }, PlatformErrc::not_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(elsewhere);
    if (std::string_view(c.what) == "another owner" && ::geteuid() != 0) continue;  // only root can give it away
    c.make();
    EXPECT_EQ(pipe_runtime_folder().error().code, c.expected);
    EXPECT_EQ(PipeServer::listen(name).error().code, c.expected);
    EXPECT_EQ(connect_pipe(name).error().code, c.expected);
  }
  std::filesystem::remove_all(folder);
  if (saved_temp) {
    ::setenv("TMPDIR", saved_temp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A folder of exactly `length` characters inside `parent`: one name of
// letters, or nested ones where a single name would pass the kernel's bound
// of 255 bytes a name.
std::string folder_of_length(const std::string& parent, std::size_t length) {
  std::string folder = parent;
  while (folder.size() < length) {
    const std::size_t left = length - folder.size() - 1;
    folder += "/" + std::string(std::min<std::size_t>(left, 200), 'r');
    std::filesystem::create_directory(folder);
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

// The kernel takes at most 107 bytes of path in a Unix socket address, less
// than a runtime folder may be long: the pipes listen and connect whatever
// its length, from the session's runtime folder and from the private folder
// made without one, and the folder's checks stay on either road.
TEST_F(LocalPipe, PipesListenAndConnectWhateverTheRuntimeFoldersLength) {
  // The temporary folder each row sets goes with its row.
  struct TemporaryFolderKept {
    std::optional<std::string> saved;
    TemporaryFolderKept() {
      if (const char* old = std::getenv("TMPDIR")) saved = old;
    }
    ~TemporaryFolderKept() {
      if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  };
  // The folder as the test has it, one whose pipes' sockets pass the bound
  // though the folder itself is well within it, and one past the bound
  // itself: rows are built inside a folder as long as the test's, so a row
  // shorter than it is left out (the test's own row then passes the bound).
  std::vector<std::size_t> lengths{runtime.path().size()};
  for (const std::size_t wanted : {std::size_t{80}, std::size_t{200}}) {
    if (wanted > lengths.back()) lengths.push_back(wanted);
  }
  for (const std::size_t length : lengths) {
    for (const bool from_session : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (from_session ? " characters, the session's folder" : " characters, no session folder"));
      TempDir outer;
      const TemporaryFolderKept kept;
      const std::string folder = folder_of_length(length == runtime.path().size() ? runtime.path() : outer.path(), length);
      ASSERT_EQ(folder.size(), length);
      if (from_session) {
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
      } else {
        ::setenv("TMPDIR", folder.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
      }
      std::optional<PipeServer> server;
      if (auto listening = PipeServer::listen(name)) {
        server.emplace(std::move(*listening));
      } else {
        FAIL() << listening.error().sentence();
      }
      EXPECT_EQ(server->socket_path(), pipe_socket_path(name).value());
      EXPECT_EQ(file_status(server->socket_path())->mode, 0600u);
      pid_t client = testing::fork_child([&] {
        auto conn = connect_pipe(name, ConnectPolicy{5s, 10ms});
        if (!conn) return 10;
        if (!write_frame(conn->stream(), text_bytes("ping"), 64)) return 11;
        auto reply = read_frame(conn->stream(), 64);
        return reply && text_of(*reply) == "pong" ? 0 : 12;
      });
      auto conn = server->accept(5s);
      ASSERT_TRUE(conn.has_value()) << conn.error().sentence();
      EXPECT_EQ(conn->peer()->pid(), client);
      EXPECT_EQ(frame_text(read_frame(conn->stream(), 64)), "ping");
      ASSERT_TRUE(write_frame(conn->stream(), text_bytes("pong"), 64));
      EXPECT_EQ(testing::wait_child(client), 0);

      // Opened to others, the pipes' folder is refused on both sides, as a
      // short one is.
      const std::string pipes = std::string(path_parent(server->socket_path()));
      server.reset();
      ASSERT_EQ(::chmod(pipes.c_str(), 0777), 0);
      EXPECT_EQ(connect_pipe(name, ConnectPolicy{100ms, 10ms}).error().code, PlatformErrc::access_denied);
      EXPECT_EQ(PipeServer::listen(name).error().code, PlatformErrc::untrusted_write);
      ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
  }
}

// A path that even its folder's descriptor cannot bring within the bound (a
// socket name far past it) is refused with a sentence naming the folder and
// the bound; a missing folder is a missing server.
TEST_F(LocalPipe, ASocketPathThatCannotBeAddressedIsRefusedNamingItsFolderAndTheBound) {
  using linux_impl::UnixSocketAddress;
  // A path within the bound is addressed as it is: in a short folder of its
  // own, wherever the test's folder lies.
  const quillmarsh::testing::SocketFolder short_folder("qm-pipe-", 0700);
  const auto fits = UnixSocketAddress::of((short_folder.path() / "a.sock").string());
  ASSERT_TRUE(fits.has_value());
  EXPECT_FALSE(fits->through_folder());
  const std::string folder = runtime / "sockets";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string deep = folder_of_length(folder, std::max<std::size_t>(150, folder.size() + 1));
  const auto through = UnixSocketAddress::of(deep + "/a.sock");
  ASSERT_TRUE(through.has_value()) << through.error().sentence();
  EXPECT_TRUE(through->through_folder());
  // The longest name the bound promises in any folder, whatever the
  // descriptor's number; and a socket there takes a connection.
  const std::string longest = deep + "/" + std::string(kUnixSocketNameBound, 'l');
  const auto named = UnixSocketAddress::of(longest);
  ASSERT_TRUE(named.has_value()) << named.error().sentence();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, named->get(), named->size()), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_TRUE(std::filesystem::is_socket(longest));
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto again = UnixSocketAddress::of(longest);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(::connect(client, again->get(), again->size()), 0) << std::strerror(errno);
  ::close(client);
  ::close(listener);

  const auto too_long = UnixSocketAddress::of(folder + "/" + std::string(120, 'n') + ".sock");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().sentence(), "a Unix socket in the folder " + folder +
                                             " cannot be addressed: its path passes the kernel's bound of 107 bytes, "
                                             "even through /proc/self/fd");
  EXPECT_EQ(UnixSocketAddress::of(deep + "/missing/" + std::string(100, 'm') + "/a.sock").error().code,
            PlatformErrc::not_found);
}

TEST_F(LocalPipe, TwoProcessesExchangeFramesAndLearnEachOthersIdentity) {
  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value()) << server.error().sentence();
  const pid_t server_pid = ::getpid();
  const std::string own_exe = canonical_path("/proc/self/exe").value();
  const std::string own_digest = crypto::to_hex(file_sha256(own_exe, 1u << 30).value());

  pid_t client = testing::fork_child([&] {
    auto conn = connect_pipe(name);
    if (!conn) return 10;
    auto peer = conn->peer();
    if (!peer) return 11;
    if (peer->pid() != server_pid || peer->uid() != ::geteuid() || peer->executable_path() != own_exe) return 12;
    if (crypto::to_hex(peer->executable_sha256(1u << 30).value()) != own_digest) return 13;
    if (!write_frame(conn->stream(), text_bytes("ping"), 64)) return 14;
    auto reply = read_frame(conn->stream(), 64);
    return reply && text_of(*reply) == "pong" ? 0 : 15;
  });

  auto conn = server->accept(5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().sentence();
  auto peer = conn->peer();
  ASSERT_TRUE(peer.has_value()) << peer.error().sentence();
  EXPECT_EQ(peer->pid(), client);
  EXPECT_EQ(peer->uid(), ::geteuid());
  EXPECT_EQ(peer->user_identity(), current_user_identity());
  EXPECT_EQ(peer->executable_path(), own_exe);
  auto request = read_frame(conn->stream(), 64);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(text_of(*request), "ping");
  ASSERT_TRUE(write_frame(conn->stream(), text_bytes("pong"), 64));
  EXPECT_EQ(testing::wait_child(client), 0);
}

TEST_F(LocalPipe, PeerRunningAnotherExecutableIsSeenAsThatFileAndAReplacedOneIsRefused) {
  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value());
  TempDir bin;
  const std::string helper = bin / "helper";
  ASSERT_TRUE(write_file_durably(helper, read_file("/proc/self/exe", 1u << 30, Links::follow).value(), 0755));
  const std::string helper_digest = crypto::to_hex(file_sha256(helper, 1u << 30).value());

  auto start_helper = [&] {
    return testing::fork_child([&] {
      ::setenv("QM_PIPE_HELPER_NAME", name.c_str(), 1);
      ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  };

  pid_t first = start_helper();
  auto conn = server->accept(10s);
  ASSERT_TRUE(conn.has_value());
  auto peer = conn->peer();
  ASSERT_TRUE(peer.has_value()) << peer.error().sentence();
  EXPECT_EQ(peer->executable_path(), canonical_path(helper).value());
  EXPECT_EQ(crypto::to_hex(peer->executable_sha256(1u << 30).value()), helper_digest);
  EXPECT_EQ(peer->executable_size().value(), file_status(helper)->size);
  EXPECT_EQ(frame_text(read_frame(conn->stream(), 1024)), "hello from helper");
  ASSERT_TRUE(write_frame(conn->stream(), text_bytes("ok"), 64));
  EXPECT_EQ(testing::wait_child(first), 0);

  // The installed file is replaced while a client still runs the old image:
  // the path no longer names what runs, so no identity is given.
  pid_t second = start_helper();
  auto again = server->accept(10s);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(write_file_durably(helper, testing::bytes_of("#!/bin/sh\n"), 0755));
  auto stale = again->peer();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, PlatformErrc::replaced);
  ASSERT_TRUE(write_frame(again->stream(), text_bytes("ok"), 64));
  EXPECT_EQ(testing::wait_child(second), 0);
}

// A sealed (non-dumpable) child keeps its /proc entry from a process of its
// own user that lacks the privilege to look anyway: started from a checked
// file, it is still known by that file; started by path, it has no
// identity. Run as an unprivileged user (nobody, when the tests run as root).
TEST_F(LocalPipe, ASealedChildIsKnownByTheFileItWasStartedFrom) {
  const auto self = read_file("/proc/self/exe", 1u << 30, Links::follow);
  ASSERT_TRUE(self.has_value());
  const int outcome = testing::run_in_child([&]() -> int {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        return 20;
      }
    }
    char runtime_template[] = "/tmp/quillmarsh-sealed-runtime-XXXXXX";
    char bin_template[] = "/tmp/quillmarsh-sealed-bin-XXXXXX";
    if (::mkdtemp(runtime_template) == nullptr || ::mkdtemp(bin_template) == nullptr) return 21;
    const std::string runtime_dir = runtime_template;
    const std::string bin_dir = bin_template;
    const auto clean = [&](int code) {
      std::error_code ignored;
      std::filesystem::remove_all(runtime_dir, ignored);
      std::filesystem::remove_all(bin_dir, ignored);
      return code;
    };
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    const std::string helper = bin_dir + "/sealed-helper";
    if (!write_file_durably(helper, *self, 0755)) return clean(22);
    auto server = PipeServer::listen(name);
    if (!server) return clean(23);
    const std::vector<std::string> environment{"QM_PIPE_HELPER_NAME=" + name, "QM_PIPE_HELPER_SEALED=1",
                                               "XDG_RUNTIME_DIR=" + runtime_dir};

    // Started by its path: the kernel keeps the sealed child's image from
    // this process, so it has no identity.
    SpawnRequest by_path(helper, {});
    by_path.environment = environment;
    auto unknown = spawn_process(by_path);
    if (!unknown) return clean(24);
    auto first = server->accept(10s);
    if (!first) return clean(25);
    auto refused = first->peer();
    if (refused) return clean(26);
    if (!write_frame(first->stream(), text_bytes("ok"), 64)) return clean(27);
    if (auto ended = unknown->wait(); !ended || !ended->success()) return clean(28);

    // Started from the opened file: known as that file, digest included.
    auto file = open_program_file(helper);
    if (!file) return clean(29);
    SpawnRequest from_file(helper, {});
    from_file.environment = environment;
    auto child = spawn_program_file(*file, from_file);
    if (!child) return clean(30);
    auto second = server->accept(10s);
    if (!second) return clean(31);
    auto peer = second->peer();
    if (!peer) return clean(32);
    const bool same = peer->pid() == child->pid() && peer->executable_path() == canonical_path(helper).value() &&
                      peer->executable_sha256(1u << 30).value() == file_sha256(helper, 1u << 30).value();
    if (!same) return clean(33);
    if (frame_text(read_frame(second->stream(), 1024)) != "hello from helper") return clean(34);
    if (!write_frame(second->stream(), text_bytes("ok"), 64)) return clean(35);
    if (auto ended = child->wait(); !ended || !ended->success()) return clean(36);
    return clean(0);
  });
  EXPECT_EQ(outcome, 0);
}

TEST_F(LocalPipe, APeerThatHasLeftStillHasItsUserButNoLongerAnIdentity) {
  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(testing::run_in_child([&] {
              auto conn = connect_pipe(name);
              return conn && write_frame(conn->stream(), text_bytes("args"), 64) ? 0 : 1;
            }),
            0);
  auto conn = server->accept(5s);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->peer().error().code, PlatformErrc::not_found);
  EXPECT_EQ(conn->peer_user_identity().value(), current_user_identity());
  EXPECT_EQ(frame_text(read_frame(conn->stream(), 64)), "args");
}

TEST_F(LocalPipe, ASecondServerIsRefusedAndADeadServersSocketIsReplaced) {
  {
    auto first = PipeServer::listen(name);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(PipeServer::listen(name).error().code, PlatformErrc::busy);
    EXPECT_EQ(testing::run_in_child([&] {
                auto second = PipeServer::listen(name);
                return !second && second.error().code == PlatformErrc::busy ? 0 : 1;
              }),
              0);
  }
  // A server killed outright leaves its socket file behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t dying = testing::fork_child([&] {
    auto server = PipeServer::listen(name);
    char c = server ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) return 1;
    for (;;) ::pause();
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::kill(dying, SIGKILL);
  testing::wait_child(dying);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(file_status(pipe_socket_path(name).value()).has_value());
  auto client = connect_pipe(name, ConnectPolicy{100ms, 10ms});
  EXPECT_EQ(client.error().code, PlatformErrc::not_found);

  auto revived = PipeServer::listen(name);
  ASSERT_TRUE(revived.has_value()) << revived.error().sentence();
  EXPECT_TRUE(connect_pipe(name).has_value());
}

TEST_F(LocalPipe, ConnectWaitsForAServerUntilTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto none = connect_pipe(name, ConnectPolicy{250ms, 10ms});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, PlatformErrc::not_found);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // A server that appears within the deadline is reached.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    auto server = PipeServer::listen(name);
    if (server) {
      auto conn = server->accept(3s);
      if (conn) (void)write_frame(conn->stream(), text_bytes("late"), 64);
    }
  });
  auto conn = connect_pipe(name, ConnectPolicy{3s, 10ms});
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(frame_text(read_frame(conn->stream(), 64)), "late");
  late.join();
}

TEST_F(LocalPipe, AServerThatNeverTakesConnectionsEndsInBusyThenTimedOut) {
  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value());
  std::vector<PipeConnection> queued;
  std::optional<PlatformError> refused;
  for (int i = 0; i < 64 && !refused; ++i) {  // past the listen queue
    auto conn = connect_pipe(name, ConnectPolicy{100ms, 10ms});
    if (conn) {
      queued.push_back(std::move(*conn));
    } else {
      refused = conn.error();
    }
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, PlatformErrc::timed_out);
  // A queued client the server never serves is cut off by its read timeout.
  queued.front().stream().set_timeouts({150ms, 150ms});
  EXPECT_EQ(read_frame(queued.front().stream(), 64).error().code, FrameErrc::timed_out);
}

// Several threads of one server waiting without bound: connections made
// together each reach a waiter of their own, and one queued while every
// waiter is busy is taken as soon as one is free, so none is left in the
// queue while a waiter waits.
TEST_F(LocalPipe, ConnectionsGoOneToEachWaiterAndNoneStaysQueuedWhileOneWaits) {
  constexpr int kWaiters = 4;
  pid_t serving = testing::fork_child([&] {
    auto server = PipeServer::listen(name);
    if (!server) return 1;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        for (;;) {
          auto conn = server->accept(std::nullopt, StreamTimeouts{20s, 20s});
          if (!conn) continue;
          // Answers with its name and holds the connection until the client
          // closes it.
          (void)write_frame(conn->stream(), text_bytes("waiter-" + std::to_string(i)), 64);
          (void)read_frame(conn->stream(), 64);
        }
      });
    }
    for (auto& waiter : waiters) waiter.join();
    return 0;
  });
  auto open_all = [&](int n) {
    std::vector<PipeConnection> open;
    for (int i = 0; i < n; ++i) {
      auto conn = connect_pipe(name, ConnectPolicy{10s, 10ms, StreamTimeouts{3s, 3s}});
      if (conn) open.push_back(std::move(*conn));
    }
    return open;
  };
  auto answers = [](std::vector<PipeConnection>& open, std::size_t from, std::size_t to) {
    std::set<std::string> names;
    for (std::size_t i = from; i < to; ++i) names.insert(frame_text(read_frame(open[i].stream(), 64)));
    return names;
  };
  const std::set<std::string> everyone{"waiter-0", "waiter-1", "waiter-2", "waiter-3"};
  {
    // As many at once as there are waiters: each is answered by another.
    auto open = open_all(kWaiters);
    ASSERT_EQ(open.size(), std::size_t{kWaiters});
    EXPECT_EQ(answers(open, 0, kWaiters), everyone);
  }
  {
    // Twice as many: the first four are answered while the rest wait in the
    // queue; once those close, the waiters take the rest.
    auto open = open_all(2 * kWaiters);
    ASSERT_EQ(open.size(), std::size_t{2 * kWaiters});
    EXPECT_EQ(answers(open, 0, kWaiters), everyone);
    for (int i = 0; i < kWaiters; ++i) open[i].stream().close();
    EXPECT_EQ(answers(open, kWaiters, 2 * kWaiters), everyone);
  }
  // One after another, each is answered.
  for (int i = 0; i < 3 * kWaiters; ++i) {
    auto open = open_all(1);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(frame_text(read_frame(open[0].stream(), 64)).starts_with("waiter-"));
  }
  ::kill(serving, SIGKILL);
  testing::wait_child(serving);
}

// A server whose system queue holds one connection: a look for a waiting
// connection takes nothing, and an accept with no wait takes one that waits
// already and never waits for one to come. A look with a wait sees one that
// comes during it. Each connection taken is told its place among them.
TEST_F(LocalPipe, ALookAtTheQueueTakesNothingAndAZeroWaitTakesOnlyWhatWaits) {
  auto server = PipeServer::listen(name, 1);
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(server->connection_waiting(0ms));
  EXPECT_EQ(server->accept(0ms).error().code, PlatformErrc::timed_out);
  auto first = connect_pipe(name, ConnectPolicy{0ms});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(server->connection_waiting(0ms));
  EXPECT_TRUE(server->connection_waiting(0ms)) << "the look took the connection";
  // The queue's one place is taken: a connect past it is refused at once.
  EXPECT_EQ(connect_pipe(name, ConnectPolicy{0ms}).error().code, PlatformErrc::timed_out);
  EXPECT_EQ(server->taken(), 0u);
  std::uint64_t place = 99;
  auto taken = server->accept(0ms, kDefaultPipeTimeouts, &place);
  ASSERT_TRUE(taken.has_value()) << taken.error().sentence();
  EXPECT_EQ(place, 0u);
  EXPECT_EQ(server->taken(), 1u);
  ASSERT_TRUE(write_frame(first->stream(), text_bytes("first"), 64));
  EXPECT_EQ(frame_text(read_frame(taken->stream(), 64)), "first");
  EXPECT_FALSE(server->connection_waiting(0ms));
  EXPECT_EQ(server->accept(0ms).error().code, PlatformErrc::timed_out);
  EXPECT_EQ(server->taken(), 1u);
  std::optional<PipeConnection> later;
  std::thread connecting([&] {
    auto made = connect_pipe(name, ConnectPolicy{10s, 10ms});
    if (made) later.emplace(std::move(*made));
  });
  EXPECT_TRUE(server->connection_waiting(30s));
  connecting.join();
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(server->accept(0ms, kDefaultPipeTimeouts, &place).has_value());
  EXPECT_EQ(place, 1u);
}

// A watch of the takes is told of each connection while no other can leave
// the system's queue, before the accept that took it returns it, with the
// place the accept gives: what it notes is in the order of the connects,
// whichever waiter takes each and however long it then takes. Here the
// watch is held up at the first connection while a second waiter, looking
// at the queue itself, sees the second one come.
TEST_F(LocalPipe, AWatchOfTheTakesIsToldOfEachConnectionInTheOrderOfTheConnects) {
  auto server = PipeServer::listen(name, 4);
  ASSERT_TRUE(server.has_value());
  std::mutex lock;
  std::vector<std::uint64_t> told;
  const PipeServer::TakingWatch watch{[&](std::uint64_t at) {
                                        if (at == 0) std::this_thread::sleep_for(300ms);
                                        std::lock_guard hold(lock);
                                        told.push_back(at);
                                      },
                                      {}};
  std::vector<std::pair<std::uint64_t, std::size_t>> returned;  // place, what the watch was told by then
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      std::uint64_t place = 99;
      auto conn = server->accept(10s, kDefaultPipeTimeouts, &place, nullptr, &watch);
      std::lock_guard hold(lock);
      if (conn) returned.emplace_back(place, told.size());
    });
  }
  auto first = connect_pipe(name, ConnectPolicy{10s, 10ms});
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(50ms);  // the first is taken, its watch held up
  auto second = connect_pipe(name, ConnectPolicy{10s, 10ms});
  ASSERT_TRUE(second.has_value());
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(told, (std::vector<std::uint64_t>{0, 1}));
  ASSERT_EQ(returned.size(), 2u);
  for (const auto& [place, by_then] : returned) EXPECT_GT(by_then, place) << "returned before the watch was told";
}

// A server with places admits a connect while one is free, whether the
// connection waits in the system's queue or has been accepted, and refuses
// it only once none is left; a place freed admits the next connect, and
// each accepted connection is told its order among the connects. The
// queue holds what is free whatever the order of connects, accepts and
// freed places (each connect here is one attempt).
TEST_F(LocalPipe, AServerWithPlacesRefusesAConnectOnlyWhenNoPlaceIsLeft) {
  constexpr std::size_t kPlaces = 5;
  auto server = PipeServer::listen_with_places(name, kPlaces);
  ASSERT_TRUE(server.has_value());
  std::vector<PipeConnection> clients;
  const auto connect_once = [&] {
    auto made = connect_pipe(name, ConnectPolicy{0ms});
    if (made) clients.push_back(std::move(*made));
    return made.has_value();
  };
  for (std::size_t i = 0; i < kPlaces; ++i) EXPECT_TRUE(connect_once()) << "connect " << i << " of " << kPlaces;
  EXPECT_FALSE(connect_once()) << "admitted past its places while every one waited";
  // Two accepted: they keep their places, so there is still no room.
  std::vector<PipeConnection> accepted;
  for (std::uint64_t expected = 0; expected < 2; ++expected) {
    std::uint64_t place = 99;
    auto taken = server->accept(0ms, kDefaultPipeTimeouts, &place);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(place, expected);
    accepted.push_back(std::move(*taken));
  }
  EXPECT_FALSE(connect_once()) << "admitted past its places once some were accepted";
  // One accepted connection's place freed: one connect more, not two.
  server->free_places();
  EXPECT_TRUE(connect_once());
  EXPECT_FALSE(connect_once());
  // Every connection accepted, each in the order its connect came, and every
  // place but one freed: all of them admit a connect again.
  for (std::uint64_t expected = 2; expected < kPlaces + 1; ++expected) {
    std::uint64_t place = 99;
    auto taken = server->accept(0ms, kDefaultPipeTimeouts, &place);
    ASSERT_TRUE(taken.has_value()) << expected;
    EXPECT_EQ(place, expected);
    ASSERT_TRUE(write_frame(clients[expected].stream(), text_bytes("c" + std::to_string(expected)), 64));
    EXPECT_EQ(frame_text(read_frame(taken->stream(), 64)), "c" + std::to_string(expected));
  }
  server->free_places(kPlaces - 1);
  for (std::size_t i = 0; i < kPlaces - 1; ++i) EXPECT_TRUE(connect_once()) << "connect " << i << " after the frees";
  EXPECT_FALSE(connect_once());
  // A plain server keeps the queue it was given, however many it accepts.
  auto other_name = name + "-plain";
  auto plain = PipeServer::listen(other_name, 2);
  ASSERT_TRUE(plain.has_value());
  std::vector<PipeConnection> plain_clients;
  for (int i = 0; i < 2; ++i) {
    auto made = connect_pipe(other_name, ConnectPolicy{0ms});
    ASSERT_TRUE(made.has_value());
    plain_clients.push_back(std::move(*made));
    EXPECT_TRUE(plain->accept(0ms).has_value());
  }
  for (int i = 0; i < 2; ++i) {
    auto made = connect_pipe(other_name, ConnectPolicy{0ms});
    EXPECT_TRUE(made.has_value()) << i;
    if (made) plain_clients.push_back(std::move(*made));
  }
  EXPECT_FALSE(connect_pipe(other_name, ConnectPolicy{0ms}).has_value());
}

TEST_F(LocalPipe, ASilentClientIsCutOffByTheServersReadTimeout) {
  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value());
  pid_t silent = testing::fork_child([&] {
    auto conn = connect_pipe(name);
    std::this_thread::sleep_for(10s);
    return conn ? 0 : 1;
  });
  auto conn = server->accept(5s, StreamTimeouts{150ms, 150ms});
  ASSERT_TRUE(conn.has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_frame(conn->stream(), 64).error().code, FrameErrc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::kill(silent, SIGKILL);
  testing::wait_child(silent);
}

TEST_F(LocalPipe, AFolderOthersCanWriteIsRefusedOnBothSides) {
  ASSERT_TRUE(create_directories(runtime / "quillmarsh/pipes"));
  ::chmod((runtime / "quillmarsh/pipes").c_str(), 0777);
  EXPECT_EQ(PipeServer::listen(name).error().code, PlatformErrc::untrusted_write);
  EXPECT_EQ(connect_pipe(name, ConnectPolicy{100ms, 10ms}).error().code, PlatformErrc::access_denied);
}

class OtherUser : public LocalPipe {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    LocalPipe::SetUp();
  }
};

TEST_F(OtherUser, AClientOfAnotherUserIsRefusedAtOnce) {
  auto server = PipeServer::listen(name);
  ASSERT_TRUE(server.has_value());
  int code = testing::run_in_child([&] {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 20;
    auto start = std::chrono::steady_clock::now();
    auto conn = connect_pipe(name);
    if (conn) return 1;
    if (conn.error().code != PlatformErrc::access_denied) return 2;
    return std::chrono::steady_clock::now() - start < 1s ? 0 : 3;  // no retrying
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(server->accept(100ms).error().code, PlatformErrc::timed_out);
}

TEST_F(OtherUser, AServerDropsAConnectionFromAnotherUserBeforeAnyByte) {
  // The server runs as an ordinary user; this test process (root) connects
  // straight to its socket, which root may open whatever the file modes say.
  // Its runtime folder lies where that user can reach it, whatever the
  // mode of this test's temporary folder (a person's may be 0700).
  const quillmarsh::testing::SocketFolder other_runtime("qm-other-run-", 0700);
  ASSERT_EQ(::chown(other_runtime.path().c_str(), 65534, 65534), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t server = testing::fork_child([&] {
    ::setenv("XDG_RUNTIME_DIR", other_runtime.path().c_str(), 1);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 20;
    auto listening = PipeServer::listen(name);
    char c = listening ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) return 21;
    if (!listening) return 22;
    // A watch of the takes is told of it as it is taken and as it is dropped.
    std::vector<std::string> told;
    const PipeServer::TakingWatch watch{[&](std::uint64_t at) { told.push_back("taken " + std::to_string(at)); },
                                        [&](std::uint64_t at) { told.push_back("dropped " + std::to_string(at)); }};
    auto conn = listening->accept(2s, kDefaultPipeTimeouts, nullptr, nullptr, &watch);
    if (conn) return 1;
    if (told != std::vector<std::string>{"taken 0", "dropped 0"}) return 3;
    // Dropped, it still counts among the connections taken from the queue.
    return conn.error().code == PlatformErrc::timed_out && listening->taken() == 1 ? 0 : 2;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  ::setenv("XDG_RUNTIME_DIR", other_runtime.path().c_str(), 1);
  const std::string path = pipe_socket_path(name).value();
  // Through the layer, root refuses the other user's pipe folder itself.
  EXPECT_EQ(connect_pipe(name, ConnectPolicy{100ms, 10ms}).error().code, PlatformErrc::access_denied);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = linux_impl::UnixSocketAddress::of(path);
  ASSERT_TRUE(addr.has_value()) << addr.error().sentence();
  ASSERT_EQ(::connect(fd, addr->get(), addr->size()), 0);
  PipeConnection raw(ByteStream(fd, ByteStream::Kind::socket, {3s, 3s}));
  EXPECT_EQ(raw.peer()->uid(), 65534u);
  EXPECT_EQ(raw.peer()->user_identity(), "S-1-22-1-65534");
  std::uint8_t probe[1];
  EXPECT_EQ(raw.stream().read_some(probe).value_or(99), 0u);  // dropped unanswered
  EXPECT_EQ(testing::wait_child(server), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace quillmarsh::platform
