// The presence relay between real processes over the real pipe: a stand-in
// desktop (this test binary installed as "quillmarsh-desktop", answering from
// a script) and an asking service (the binary installed as the account
// service, or copied somewhere else as an intruder). Each process's identity
// is what the platform reads from its running image.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/random/random.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "tests/support/scripted_presence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmarsh::platform::PresenceOutcome;
using quillmarsh::platform::PresenceRequest;
namespace presence = quillmarsh::presence;
namespace platform = quillmarsh::platform;

// Members run title, friendly name, description, key name, operation, purpose. The purpose is
// empty, and the approver's log doesn't write it, so the line expected in the log joins only the
// first five. This constant must stay above role_mode: the service role runs while that one is
// being initialized and already reads this.
const PresenceRequest kRequest{"Quillmarsh Keystead approval", "Quillmarsh protected Keystead key",
                               "Approve this exact Quillmarsh Keystead operation.", "quillmarsh-account-presence-0a1b",
                               "sign", ""};

// The fallback stands in only for a variable that is not set. One set to "" comes back as "".
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Reverses outcome_word by trying it on the four outcomes, so the script words and the wire words
// come from one table. The match is exact: "Approved" finds nothing where "approved" does. A
// script such as "silent" gives nullopt.
std::optional<PresenceOutcome> outcome_named(const std::string& word) {
  for (auto o : {PresenceOutcome::Approved, PresenceOutcome::Declined, PresenceOutcome::Cancelled,
                 PresenceOutcome::TimedOut}) {
    if (presence::outcome_word(o) == word) return o;
  }
  return std::nullopt;
}

// Appends every prompt it is asked to a log, then answers from the script;
// "silent" sleeps past any answer bound instead.
class LoggingApprover final : public platform::PresenceApprover {
 public:
  LoggingApprover(std::string log, std::string script) : log_(std::move(log)), script_(std::move(script)) {}
  PresenceOutcome request_presence(const PresenceRequest& request) override {
    // The stream is a temporary, so the line is flushed and the file closed at the end of this
    // statement, before any sleep or answer. That matters because the desktop is ended by SIGKILL,
    // which would lose buffered text. Append mode lets several desktops of one test add to the
    // same log.
    std::ofstream(log_, std::ios::app) << request.title << '|' << request.friendly_name << '|' << request.description
                                       << '|' << request.key_name << '|' << request.operation << '\n';
    // Five seconds must stay longer than the answer bound and the elapsed-time limit in
    // ASilentDesktopTimesOutAndRefuses (700 ms and 4 s). Raise those and this has to grow too.
    if (script_ == "silent") std::this_thread::sleep_for(5s);
    // A script that names no outcome, "silent" included, falls back to Cancelled, so a misspelled
    // script can't turn into an approval.
    return outcome_named(script_).value_or(PresenceOutcome::Cancelled);
  }

 private:
  std::string log_;
  std::string script_;
};

// QM_PRESENCE_ROLE=desktop: serve the relay, admitting only the program at
// QM_PRESENCE_ADMIT, until killed.
int desktop_role() {
  auto approver = std::make_shared<LoggingApprover>(env_or("QM_PRESENCE_LOG", "/dev/null"),
                                                    env_or("QM_PRESENCE_SCRIPT", "approved"));
  const std::string admitted = env_or("QM_PRESENCE_ADMIT", "");
  auto server = presence::PresenceRelayServer::listen(
      presence::current_presence_relay_pipe_name(), approver, [admitted](const platform::ProcessIdentity& peer) {
        // The list holds one program: the admitted path with the hash of the file installed there,
        // computed again at each check. A peer has to fit that entry, which a copy in another
        // folder doesn't.
        return presence::runs_admitted_program(peer, {{admitted, quillmarsh::testing::installed_sha256(admitted)}});
      });
  // Ends the process with code 20 without serving. The test sees this as a socket that doesn't
  // appear, since start_desktop doesn't read the exit code.
  if (!server) return 20;
  (*server)->start();
  // pause returns whenever a signal handler has run, hence the loop. It keeps this frame, and with
  // it the server and approver, alive until the test kills the process.
  for (;;) pause();
}

// QM_PRESENCE_ROLE=service: ask once, trusting only a desktop running the
// program at QM_PRESENCE_DESKTOP; the outcome is the exit code.
int service_role() {
  const std::string desktop = env_or("QM_PRESENCE_DESKTOP", "");
  // The asking side's own check on whoever answered the pipe: same user, and running from the
  // installed desktop's path. It captures the path by value, so it doesn't depend on this
  // function's locals.
  presence::DesktopCheck is_desktop = [desktop](const platform::PipeConnection& connection) {
    auto peer = connection.peer();
    auto expected = platform::canonical_path(desktop);
    // Both optionals are tested first because the rest of the expression dereferences them. A peer
    // that can't be identified, or a desktop path that can't be resolved, therefore counts as not
    // the desktop.
    return peer && expected && peer->user_identity() == platform::current_user_identity() &&
           platform::same_path(peer->executable_path(), *expected);
  };
  presence::RelayTimings timings;
  // Only the answer bound is changed; the other timings keep their defaults. The text must be a
  // number, or std::stoi throws; ask_from passes std::to_string of an int.
  timings.answer = std::chrono::milliseconds(std::stoi(env_or("QM_PRESENCE_ANSWER_MS", "10000")));
  presence::RelayPresenceApprover approver(presence::current_presence_relay_pipe_name(), is_desktop,
                                           quillmarsh::system_random(), timings);
  // The enumerator's number becomes the exit code, and ask_from casts it back. Both ends are the
  // same binary, so the numbering can't differ between them.
  return static_cast<int>(approver.request_presence(kRequest));
}

[[maybe_unused]] const int role_mode = [] {
  const char* role = std::getenv("QM_PRESENCE_ROLE");
  if (role == nullptr) return 0;
  if (std::string(role) == "desktop") ::_exit(desktop_role());
  if (std::string(role) == "service") ::_exit(service_role());
  ::_exit(99);
}();

// Returns the child's pid at once; the caller must reap it with wait_for. The child keeps the
// parent's environment, with `env` laid over it, so it inherits the XDG_RUNTIME_DIR that SetUp
// chose and both processes look for the pipe in the same folder.
pid_t start(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child only, so a role never gets into the test process or a later child. If the
    // exec fails, the child ends with 127, again outside the range of outcomes.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Folds both ways a process can end into one number: an exit code is zero or more, a death by
// signal is the negated signal. A process that exits with 2 gives 2; one ended by SIGKILL gives
// -9. -1000 means the wait itself failed.
int wait_for(pid_t pid) {
  int status = 0;
  // A signal arriving during the wait makes waitpid fail with EINTR although the child is still
  // there, so only that error is tried again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The suite shares one folder tree holding three copies of this binary; each test gets its own
// runtime folder and log inside it. XDG_RUNTIME_DIR belongs to the whole process, so these tests
// can't run side by side within one process.
class PresenceRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, not a pointer to a literal, because mkdtemp writes the chosen name over
    // the X's.
    char pattern[] = "/tmp/qm-presence-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ + "/install");
    fs::create_directories(root_ + "/elsewhere");
    // The link gives the real path of the running binary, however the test was started.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Real copies, not links: a process started through a symbolic link would show the link's
    // target as its image, and all three programs would look like one.
    for (const std::string& to : {desktop(), service(), intruder()}) {
      fs::copy_file(self, to);
      fs::permissions(to, fs::perms::owner_all);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // Short: the socket path must fit a socket address.
    static int runs = 0;
    // The counter is static, so it goes on counting across the fixture objects gtest creates per
    // test: r1, r2 and so on. Each test thus starts without a socket or log from an earlier one.
    run_ = root_ + "/r" + std::to_string(++runs);
    fs::create_directories(run_);
    // Owner-only access, as is expected of a runtime directory.
    fs::permissions(run_, fs::perms::owner_all);
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned. An optional keeps "was not set" apart from "was set to nothing", so that TearDown
    // can restore either.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    log_ = run_ + "/asked.log";
  }
  void TearDown() override {
    // The guard is essential: kill with pid -1 would signal every process this user is allowed to
    // signal, the test runner included.
    if (desktop_pid_ > 0) {
      ::kill(desktop_pid_, SIGKILL);
      // Collects the killed child so that it doesn't stay behind as a zombie.
      wait_for(desktop_pid_);
    }
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  static std::string desktop() { return root_ + "/install/quillmarsh-desktop"; }
  static std::string service() { return root_ + "/install/quillmarsh-desktop-account-service"; }
  // Same file name and same bytes as service(), in another folder: only the path tells the two
  // apart.
  static std::string intruder() { return root_ + "/elsewhere/quillmarsh-desktop-account-service"; }

  // Starts a stand-in desktop from `program` and waits until it serves.
  void start_desktop(const std::string& script, const std::string& program = desktop()) {
    desktop_pid_ = start(program, {{"QM_PRESENCE_ROLE", "desktop"},
                                   {"QM_PRESENCE_SCRIPT", script},
                                   {"QM_PRESENCE_ADMIT", service()},
                                   {"QM_PRESENCE_LOG", log_}});
    // Worked out in the test process, yet it names the child's socket, because both derive it from
    // the same XDG_RUNTIME_DIR.
    const std::string socket = *platform::pipe_socket_path(presence::current_presence_relay_pipe_name());
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but goes
    // on with its next line.
    ASSERT_TRUE(fs::exists(socket));
  }

  // Runs one asking process to its end and returns its outcome, so it blocks for as long as the
  // ask takes. `answer_ms` bounds the wait for the answer.
  PresenceOutcome ask_from(const std::string& program, int answer_ms = 10000) {
    // The service is told to trust the installed desktop even when the test has started its server
    // from somewhere else.
    const int code = wait_for(start(program, {{"QM_PRESENCE_ROLE", "service"},
                                              {"QM_PRESENCE_DESKTOP", desktop()},
                                              {"QM_PRESENCE_ANSWER_MS", std::to_string(answer_ms)}}));
    // An outcome is 0 to 3. A crash (negative), an unknown role (99) or a failed exec (127) falls
    // outside and fails the test, so it can't pass for a refusal.
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 3);
    return static_cast<PresenceOutcome>(code);
  }

  // One entry per prompt shown. If no prompt was shown the log doesn't exist, the stream fails to
  // open and the result is empty, which is what the tests for unsent prompts look for.
  std::vector<std::string> asked() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Static because SetUpTestSuite fills it before the first fixture object exists, and the static
  // path helpers read it.
  static inline std::string root_;
  std::string run_;
  std::string log_;
  // -1 while no desktop is running; a test that reaps its desktop itself must set it back.
  pid_t desktop_pid_ = -1;
  std::optional<std::string> saved_runtime_;
};

TEST_F(PresenceRelay, TheDesktopsAnswerReachesTheAskingService) {
  const struct {
    const char* script;
    PresenceOutcome expected;
  } cases[] = {
      {"approved", PresenceOutcome::Approved},
      {"declined", PresenceOutcome::Declined},
      {"cancelled", PresenceOutcome::Cancelled},
      {"timed_out", PresenceOutcome::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A new desktop for each case, as the script is read from the environment once, when the
    // process starts.
    start_desktop(c.script);
    EXPECT_EQ(ask_from(service()), c.expected);
    ::kill(desktop_pid_, SIGKILL);
    wait_for(desktop_pid_);
    // The pid has been reaped and the system may give it to another process, so TearDown must not
    // signal it again.
    desktop_pid_ = -1;
  }
  // Each desktop showed the prompt once, with the key's own texts.
  const std::string shown = "Quillmarsh Keystead approval|Quillmarsh protected Keystead key|"
                            "Approve this exact Quillmarsh Keystead operation.|quillmarsh-account-presence-0a1b|sign";
  // All four desktops append to one log, because SetUp runs once for the test and not once per
  // case. Equality also rules out a prompt shown twice: four asks, four lines.
  EXPECT_EQ(asked(), std::vector<std::string>(4, shown));
}

TEST_F(PresenceRelay, ASilentDesktopTimesOutAndRefuses) {
  start_desktop("silent");
  // Taken after the desktop is up, so that its start, which may take up to 20 s, isn't counted.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask_from(service(), 700), PresenceOutcome::TimedOut);
  // The desktop would answer only after 5 s, and then with Cancelled. TimedOut in under 4 s
  // therefore comes from the asker's own 700 ms bound and not from a late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
}

TEST_F(PresenceRelay, AProgramThatIsNotInstalledIsNeverAnswered) {
  start_desktop("approved");
  // The same executable content at another path is another program.
  EXPECT_EQ(ask_from(intruder()), PresenceOutcome::Cancelled);
  // The desktop's script approves everything, so an empty log shows that the intruder was turned
  // away before the approver was asked.
  EXPECT_TRUE(asked().empty());
  // The same desktop then approves the installed service. The refusal above was thus about who
  // asked, and it didn't stop the server from serving others.
  EXPECT_EQ(ask_from(service()), PresenceOutcome::Approved);
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(PresenceRelay, AServerThatIsNotTheInstalledDesktopCannotApprove) {
  // Whoever holds the pipe name without being the desktop is not even sent
  // the prompt.
  start_desktop("approved", intruder());
  // This server admits the service and would approve, so the refusal has to come from the asker's
  // DesktopCheck.
  EXPECT_EQ(ask_from(service()), PresenceOutcome::Cancelled);
  EXPECT_TRUE(asked().empty());
}

TEST_F(PresenceRelay, WithoutARunningDesktopEveryUseIsRefused) {
  // No desktop was started and the runtime folder is new, so there is nothing to connect to. The
  // asker reports that as Cancelled, an ordinary refusal.
  EXPECT_EQ(ask_from(service()), PresenceOutcome::Cancelled);
}

// ---- answers that are not answers, in-process over the real pipe -------------------

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  // A view, not a copy: `text` has to outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(PresenceRelay, AnythingButAWellFormedAnswerToThisPromptRefuses) {
  // Listening starts before any approver exists, so a connection attempt finds the pipe already
  // there.
  auto server = platform::PipeServer::listen(presence::current_presence_relay_pipe_name());
  ASSERT_TRUE(server.has_value());
  // What the server does with the prompt it read: its frame back, or nothing.
  using Reply = std::function<std::optional<std::string>(const presence::PresencePrompt&)>;
  // Builds the answer as raw text so that it can be wrong in ways an encoder wouldn't produce.
  // Nothing is escaped, which is fine for base64url nonces and plain words.
  auto answer = [](std::string nonce, std::string outcome) {
    return R"({"contract":"quillmarsh.desktop.presence-answer.v1","requestNonce":")" + nonce + R"(","outcome":")" +
           outcome + R"("})";
  };
  // Each reply is wrong in one respect and otherwise approves, so a check that lets it through
  // shows up as Approved. Replies get the decoded prompt to echo its real nonce. The 300 trailing
  // spaces are legal JSON whitespace, which leaves the length as the only fault of that case.
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"another prompt's nonce",
       [&](const auto&) { return answer(quillmarsh::base64url_encode(std::string(24, 'x')), "approved"); }},
      {"unknown outcome", [&](const auto& p) { return answer(p.requestNonce, "Approved"); }},
      {"extra member",
       [&](const auto& p) {
         return R"({"contract":"quillmarsh.desktop.presence-answer.v1","requestNonce":")" + p.requestNonce +
                R"(","outcome":"approved","remember":true})";
       }},
      {"wrong contract",
       [&](const auto& p) {
         return R"({"contract":"quillmarsh.desktop.presence-answer.v2","requestNonce":")" + p.requestNonce +
                R"(","outcome":"approved"})";
       }},
      {"array form",
       [&](const auto& p) {
         // The same three values in the same order, but without member names: a reader that also
         // accepts arrays for objects would take it.
         return R"(["quillmarsh.desktop.presence-answer.v1",")" + p.requestNonce + R"(","approved"])";
       }},
      {"over the answer bound",
       [&](const auto& p) { return answer(p.requestNonce, "approved") + std::string(300, ' '); }},
      {"closed without answering", [](const auto&) { return std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's half needs its own thread, because request_presence blocks this one until it
    // has an answer or gives up.
    std::thread desktop_side([&] {
      auto connection = server->accept(10s);
      // Within the lambda a failed ASSERT ends only the thread's function. That destroys the
      // connection, so the asker sees it close.
      ASSERT_TRUE(connection.has_value());
      auto frame = platform::read_frame(connection->stream(), presence::kMaxPromptFrame);
      ASSERT_TRUE(frame.has_value());
      auto prompt = presence::decode_prompt(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
      ASSERT_TRUE(prompt.has_value());
      // With no reply the lambda simply ends, and `connection` closes as it goes out of scope;
      // that is the "closed without answering" case.
      if (auto reply = c.reply(*prompt)) {
        (void)platform::write_frame(connection->stream(), bytes_of(*reply), 4096);
      }
    });
    // This check accepts any server, since the one here is the test binary itself. Otherwise the
    // asker would refuse before reading an answer, and no case would test what it names.
    presence::RelayPresenceApprover approver(
        presence::current_presence_relay_pipe_name(), [](const platform::PipeConnection&) { return true; },
        quillmarsh::system_random());
    EXPECT_EQ(approver.request_presence(kRequest), PresenceOutcome::Cancelled);
    // Joined in each round because the thread refers to `c` and `server`, and destroying a thread
    // that is still joinable ends the program.
    desktop_side.join();
  }
}

// ---- the wire ------------------------------------------------------------------------

std::string prompt_text(const std::string& members) {
  // Puts a valid contract and nonce in front of `members`, which go in unescaped and without a
  // leading comma. The 24 bytes become 32 base64url characters with no padding.
  return R"({"contract":"quillmarsh.desktop.presence-prompt.v1","requestNonce":")" +
         quillmarsh::base64url_encode(std::string(24, 'n')) + "\"," + members + "}";
}

TEST(PresencePrompt, OnlyAShowablePromptIsRead) {
  const std::string good =
      R"("title":"T","friendlyName":"F","description":"D","keyName":"key-1","operation":"decrypt")";
  // Asserted first, because the next line dereferences the result of the same decode.
  ASSERT_TRUE(presence::decode_prompt(prompt_text(good)).has_value());
  const PresenceRequest read = presence::request_of(*presence::decode_prompt(prompt_text(good)));
  EXPECT_EQ(read.title, "T");
  EXPECT_EQ(read.friendly_name, "F");
  EXPECT_EQ(read.description, "D");
  EXPECT_EQ(read.key_name, "key-1");
  EXPECT_EQ(read.operation, "decrypt");
  EXPECT_EQ(read.purpose, "") << "a prompt that names no operation";
  // The operation the asking program named comes along, and a removal can be
  // asked about as well as a use.
  const auto named = presence::decode_prompt(prompt_text(
      R"("title":"T","friendlyName":"F","description":"D","keyName":"key-1","operation":"delete","purpose":"remove a portable key")"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(presence::request_of(*named).purpose, "remove a portable key");
  EXPECT_EQ(presence::request_of(*named).operation, "delete");
  // A key whose policy left its texts empty can still be asked about.
  EXPECT_TRUE(presence::decode_prompt(prompt_text(
      R"("title":"","friendlyName":"","description":"","keyName":"key-1","operation":"sign")")));

  // One character over the limit, so it is refused for its length alone.
  const std::string long_text(presence::kMaxPromptText + 1, 'a');
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"line break in a text", prompt_text(R"("title":"T\nApprove","friendlyName":"F","description":"D","keyName":"key-1","operation":"sign")")},
      {"escape character", prompt_text(R"("title":"T","friendlyName":"\u001b[2J","description":"D","keyName":"key-1","operation":"sign")")},
      {"line separator", prompt_text(R"("title":"T","friendlyName":"F","description":"a\u2028b","keyName":"key-1","operation":"sign")")},
      {"text too long", prompt_text(R"("title":")" + long_text + R"(","friendlyName":"F","description":"D","keyName":"key-1","operation":"sign")")},
      {"key name with a path", prompt_text(R"("title":"T","friendlyName":"F","description":"D","keyName":"../key","operation":"sign")")},
      {"unknown operation", prompt_text(R"("title":"T","friendlyName":"F","description":"D","keyName":"key-1","operation":"export")")},
      {"missing member", prompt_text(R"("title":"T","friendlyName":"F","description":"D","keyName":"key-1")")},
      {"line break in the operation's words", prompt_text(good + R"(,"purpose":"list\nKey: other")")},
      {"operation's words past ASCII", prompt_text(good + R"(,"purpose":"caf\u00e9")")},
      {"extra member", prompt_text(good + R"(,"approve":true)")},
      {"short nonce", R"({"contract":"quillmarsh.desktop.presence-prompt.v1","requestNonce":"bm9uY2U","title":"T","friendlyName":"F","description":"D","keyName":"key-1","operation":"sign"})"},
      {"other contract", R"({"contract":"quillmarsh.desktop.presence-prompt.v2","requestNonce":")" +
                             quillmarsh::base64url_encode(std::string(24, 'n')) + "\"," + good + "}"},
      {"not JSON", "approve"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(presence::decode_prompt(c.text).has_value()) << c.name;
  }
}

TEST(PresencePrompt, AnUnshowableRequestIsRefusedBeforeAnythingIsSent) {
  // No server runs at all: the refusal comes before any connection.
  presence::RelayPresenceApprover approver("\\\\.\\pipe\\nobody-serves-this", {}, quillmarsh::system_random());
  // This request is a good one; what the approver lacks is a check. Even so the result is a plain
  // Cancelled.
  EXPECT_EQ(approver.request_presence(kRequest), PresenceOutcome::Cancelled);
  presence::RelayPresenceApprover checked(
      "\\\\.\\pipe\\nobody-serves-this", [](const platform::PipeConnection&) { return true; },
      quillmarsh::system_random());
  PresenceRequest bad = kRequest;
  // The only difference from kRequest, which the other tests get approved.
  bad.description = "Approve\nthis";
  EXPECT_EQ(checked.request_presence(bad), PresenceOutcome::Cancelled);
}

// A handed authentication reads only whole and showable, for the key
// guard's action alone, and the desktop is given nothing else: the cookie
// and the authority's words, never whose password (the desktop asks for its
// own user's).
TEST(AuthenticationHandOverPrompt, OnlyAShowableHandOverOfTheKeyGuardsActionIsRead) {
  const std::string nonce = quillmarsh::base64url_encode(std::string(24, 'n'));
  // The counterpart of prompt_text for the other contract: valid contract and nonce, then
  // `members` as given.
  const auto text = [&](const std::string& members) {
    return R"({"contract":"quillmarsh.desktop.authentication-prompt.v1","requestNonce":")" + nonce + "\"," + members +
           "}";
  };
  // The \" are JSON escapes inside a raw string, so the decoded message contains quotation marks
  // and is still showable.
  const std::string message = R"("message":"Quillmarsh asks to sign with your protected key \"K\" (key-1) to sign a Keystead request.")";
  const std::string good = R"("actionId":"com.tarnwick.desktop.quillmarsh.use-protected-key",)" + message +
                           R"(,"details":{"key":"key-1","use":"sign"},"cookie":"3-1a2b-7-9")";
  const auto read = presence::decode_authentication_prompt(text(good));
  ASSERT_TRUE(read.has_value());
  const auto handed = presence::handed_of(*read);
  EXPECT_EQ(handed.cookie, "3-1a2b-7-9");
  EXPECT_EQ(handed.prompt.details.at("use"), "sign");
  // The wire form has no member for a user, so the field stays empty after decoding.
  EXPECT_EQ(handed.prompt.user_name, "");
  // What the service writes, the desktop reads back the same.
  EXPECT_EQ(presence::decode_authentication_prompt(presence::encode_authentication_prompt(*read)), read);

  const std::string long_text(presence::kMaxAuthenticationText + 1, 'a');
  std::string many_details;
  // `<=` makes one detail more than the limit: a limit of 3 would give d0 to d3. The names differ,
  // so the count is at fault and not a repeated name.
  for (std::size_t i = 0; i <= presence::kMaxAuthenticationDetails; ++i)
    many_details += (i != 0 ? "," : "") + ("\"d" + std::to_string(i) + "\":\"v\"");
  const std::string action = R"("actionId":"com.tarnwick.desktop.quillmarsh.use-protected-key",)";
  // As with the presence prompts, each text has one fault. The last case carries good members
  // under the presence contract, so one kind of prompt can't be read as the other.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"another action", text(R"("actionId":"org.freedesktop.packagekit.package-install",)" + message +
                              R"(,"details":{},"cookie":"c")")},
      {"empty message", text(action + R"("message":"","details":{},"cookie":"c")")},
      {"line break in the message", text(action + R"("message":"a\nb","details":{},"cookie":"c")")},
      {"message too long", text(action + R"("message":")" + long_text + R"(","details":{},"cookie":"c")")},
      {"line break in a detail", text(action + message + R"(,"details":{"use":"sign\nkey: other"},"cookie":"c")")},
      {"space in a detail's name", text(action + message + R"(,"details":{"a b":"v"},"cookie":"c")")},
      {"too many details", text(action + message + R"(,"details":{)" + many_details + R"(},"cookie":"c")")},
      {"empty cookie", text(action + message + R"(,"details":{},"cookie":"")")},
      {"space in the cookie", text(action + message + R"(,"details":{},"cookie":"a b")")},
      {"cookie too long", text(action + message + R"(,"details":{},"cookie":")" +
                               std::string(presence::kMaxAuthenticationCookie + 1, 'c') + "\"")},
      {"missing cookie", text(action + message + R"(,"details":{})")},
      {"extra member", text(good + R"(,"password":"x")")},
      {"short nonce", R"({"contract":"quillmarsh.desktop.authentication-prompt.v1","requestNonce":"bm9uY2U",)" + good + "}"},
      {"a presence prompt's contract", R"({"contract":"quillmarsh.desktop.presence-prompt.v1","requestNonce":")" +
                                           nonce + "\"," + good + "}"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(presence::decode_authentication_prompt(c.text).has_value()) << c.name;
  }
}

// Nothing leaves for a hand-over that could not be shown, nor for a server
// that is not the desktop: the cookie goes nowhere.
TEST(AuthenticationHandOverPrompt, AnUnshowableHandOverIsRefusedBeforeAnythingIsSent) {
  platform::HandedAuthentication handed;
  handed.prompt.action_id = "com.tarnwick.desktop.quillmarsh.use-protected-key";
  // The line break is the fault under test; the action is the accepted one and the cookie is
  // filled in.
  handed.prompt.message = "Quillmarsh asks\nto approve";
  handed.cookie = "c";
  // Set by the check itself, which needs a connection to be called with, so true would mean that
  // one had been made.
  bool checked = false;
  EXPECT_FALSE(presence::hand_over_authentication(
      "\\\\.\\pipe\\nobody-serves-this",
      [&checked](const platform::PipeConnection&) { return checked = true; }, quillmarsh::system_random(), handed));
  EXPECT_FALSE(checked) << "a connection was made for a hand-over that cannot be shown";
  EXPECT_FALSE(presence::hand_over_authentication("\\\\.\\pipe\\nobody-serves-this", {}, quillmarsh::system_random(),
                                                  handed));
}

}  // namespace
