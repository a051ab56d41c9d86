// Whether the account service ever makes a change whose caller was told
// there was no reply. Not a test of `make test`: one run takes the service's
// own waits (its 20 s start bound, the desktop's 30 s answer wait), so a
// campaign of runs takes minutes. Usage:
//
//   quillmarsh-probe-account-service-late-change [--runs N] [--before-ms M]
//
// Each run serves the real pipe server with the service's own limits (16
// workers, 32 waiting places, the start bound) in a child process of this
// program, whose dispatcher only records when each operation starts and
// when its change is made, and drives it with the desktop's own client and
// bounds from 51 concurrent callers: two prompts (operations that wait for
// the person: the first for 12 s, the second until M ms before the first
// caller's answer wait ends, that of the first caller past the 32 waiting
// places), 14 ordinary changes that take the other workers and wait for
// their turns, 32 that wait for a worker while every worker is busy (the
// service's watch of the pipe holds 31, the system's queue one), and 3
// beyond them, sent 5 ms apart. An ordinary change takes 100 ms,
// as a durable vault write (the vault and its backup flushed) can on a busy
// disk: one that starts in the last 100 ms of its caller's wait lands after
// its caller read "no reply".
//
// A run counts what each caller was told (the change made, refused busy,
// no reply, no connection) and what the service made, and names every
// change made whose caller was not told it was made and every request
// started later than the start bound after its caller's send (such a start
// leaves its change less time than the caller waits). The program exits 1
// if any run found one.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account-service/src/pipe_server.hpp"
#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client.hpp"
#include "quillmarsh/platform/files.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kIdentity = "inst-1";
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr milliseconds kFirstPrompt{12000};
constexpr milliseconds kChange{100};
constexpr std::size_t kWaiters = kMaxConnectionWorkers - 2;
constexpr std::size_t kQueued = kMaxWaitingConnections;
constexpr std::size_t kBeyond = 3;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string self_path() { return *platform::canonical_path("/proc/self/exe"); }
std::string self_digest() {
  return lower_hex_encode(*platform::file_sha256(self_path(), std::size_t{1} << 30, platform::Links::follow));
}

// Lines "<what> <name> <ns>" appended by the serving child.
struct Record {
  std::map<std::string, std::int64_t> started, made;
};
Record read_record(const std::filesystem::path& file) {
  Record out;
  std::ifstream in(file);
  std::string what, name;
  std::int64_t at = 0;
  while (in >> what >> name >> at) (what == "start" ? out.started : out.made)[name] = at;
  return out;
}

// The serving child: the real pipe server with the service's limits.
pid_t serve(const PipeBinding& binding, const std::filesystem::path& record, const std::filesystem::path& b_ends) {
  auto policy = build_peer_policy(
      installed_caller_scope(kIdentity),
      {WindowsExecutableIdentity{self_digest(), "com.tarnwick.desktop.quillmarsh", kIdentity, std::nullopt, self_path()}});
  if (!policy) return -1;
  remember_admitted_paths(*policy);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::mutex writing;
  const auto note = [&](const char* what, const std::string& name) {
    std::lock_guard hold(writing);
    std::ofstream(record, std::ios::app) << what << " " << name << " " << now_ns() << "\n";
  };
  const Dispatcher recording = [&](IpcRequest request,
                                   const LocalApplicationIdentity& caller) -> Result<IpcResponse, AccountServiceError> {
    if (auto* prepare = std::get_if<PrepareKeysteadHostPresenceEnrollment>(&request)) {
      const std::string& name = prepare->request.challengeRef;
      note("start", name);
      if (name == "prompt-a") {
        std::this_thread::sleep_for(kFirstPrompt);
      } else {
        // The person answers the second prompt when the probe says.
        std::int64_t until = 0;
        for (int i = 0; i < 6000 && until == 0; ++i) {
          std::ifstream(b_ends) >> until;
          if (until == 0) std::this_thread::sleep_for(milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(until - now_ns(), 0)));
      }
      note("made", name);
      return IpcResponse(caller);
    }
    if (auto* select = std::get_if<SelectAccount>(&request)) {
      note("start", select->deviceAccountId);
      std::this_thread::sleep_for(kChange);
      note("made", select->deviceAccountId);
      return IpcResponse(Updated{});
    }
    // The probe's last request, which has its turn after every other.
    if (std::holds_alternative<ListAccounts>(request)) return IpcResponse(std::vector<DeviceAccountRecord>{});
    return unexpected<AccountServiceError>(AccountServiceErrorKind::AccountUnavailable);
  };
  (void)serve_account_service_pipe(binding, *policy, recording, ConnectionLimits{});
  ::_exit(1);
}

struct Told {
  std::int64_t sent_ns = 0;
  std::string what;  // "made", or the sentence the caller read
};

std::string kind_of(const std::string& told) {
  if (told == "made") return "made";
  if (told.find("vault_busy") != std::string::npos) return "busy";
  if (told.find("named pipe is unavailable") != std::string::npos) return "no connection";
  if (told.find("pipe read failed") != std::string::npos) return "no reply";
  return "other: " + told;
}

// One run; the number of changes made whose callers were not told so, and
// of requests started past the start bound of their callers' sends.
int run_once(int index, milliseconds before) {
  char folder_template[] = "/tmp/qm-late-change-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return -1;
  const std::filesystem::path folder(folder_template);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  std::uint8_t raw[16];
  system_random().fill(raw);
  const auto binding = validate_pipe_binding(std::string(kPipeNamePrefix) + lower_hex_encode(raw), kIdentity, kNonce);
  if (!binding) return -1;
  const auto record = folder / "record";
  const auto b_ends = folder / "b-ends";
  const pid_t child = serve(*binding, record, b_ends);
  if (child <= 0) return -1;
  auto made_client = validate_account_service_client(binding->pipeName, kIdentity, self_path(), self_digest(), kNonce);
  if (!made_client) return -1;
  // The desktop's own bounds.
  const AccountServiceClient client = *made_client;

  std::mutex lock;
  std::map<std::string, Told> told;
  std::map<std::string, std::int64_t> sent_at;
  std::vector<std::thread> callers;
  const auto call = [&](const std::string& name, AccountServiceRequest request) {
    callers.emplace_back([&, name, request = std::move(request)] {
      const auto sent = now_ns();
      {
        std::lock_guard hold(lock);
        sent_at[name] = sent;
      }
      auto answer = send_account_service_request(client, request);
      std::lock_guard hold(lock);
      told[name] = Told{sent, answer ? std::string("made") : answer.error().sentence()};
    });
  };
  const auto prompt = [](const std::string& name) {
    PrepareKeysteadHostPresenceEnrollment prepare;
    prepare.request.challengeRef = name;
    return AccountServiceRequest(prepare);
  };
  const auto change = [](const std::string& name) {
    return AccountServiceRequest(SelectAccount{name, format_rfc3339_seconds(SystemClock().now())});
  };
  const auto started = [&](const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
      if (read_record(record).started.contains(name)) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  call("prompt-a", prompt("prompt-a"));
  if (!started("prompt-a")) std::fprintf(stderr, "run %d: the first prompt never started\n", index);
  call("prompt-b", prompt("prompt-b"));
  // Each of these takes a worker as it comes and waits for its turn.
  std::this_thread::sleep_for(milliseconds(50));
  for (std::size_t i = 0; i < kWaiters; ++i) {
    call("w" + std::to_string(i), change("w" + std::to_string(i)));
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Every worker is busy now: these wait in the waiting places, and those
  // beyond them are refused at their connect and retry.
  std::this_thread::sleep_for(milliseconds(200));
  for (std::size_t i = 0; i < kQueued + kBeyond; ++i) {
    call("q" + std::to_string(i), change("q" + std::to_string(i)));
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The second prompt ends `before` ahead of the answer wait of the first
  // caller past the waiting places.
  const std::string past = "q" + std::to_string(kQueued);
  std::int64_t past_sent = 0;
  for (int i = 0; i < 1000 && past_sent == 0; ++i) {
    {
      std::lock_guard hold(lock);
      if (auto it = sent_at.find(past); it != sent_at.end()) past_sent = it->second;
    }
    if (past_sent == 0) std::this_thread::sleep_for(milliseconds(5));
  }
  {
    std::ofstream(folder / "b-ends.new")
        << past_sent + std::chrono::duration_cast<std::chrono::nanoseconds>(client.bounds().read - before).count()
        << "\n";
    std::filesystem::rename(folder / "b-ends.new", b_ends);
  }
  for (auto& caller : callers) caller.join();
  // Whatever is still under way ends before the record is read: the
  // service is asked once more, and answers only after it.
  for (int i = 0; i < 40; ++i) {
    if (send_account_service_request(client, ListAccounts{})) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  const Record r = read_record(record);
  std::map<std::string, int> counts;
  int behind = 0, late = 0;
  std::int64_t latest_start = 0;
  // A request is started within the start bound of its caller's send, or
  // never (the bound and a quarter second for this machine's own delays).
  const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(kRequestStartWait + milliseconds(250)).count();
  for (const auto& [name, t] : told) {
    ++counts[kind_of(t.what)];
    const bool made = r.made.contains(name);
    if (made) ++counts["changes made"];
    if (const auto s = r.started.find(name); s != r.started.end() && name[0] != 'p') {
      latest_start = std::max(latest_start, s->second - t.sent_ns);
      if (s->second - t.sent_ns > bound) {
        ++late;
        std::printf("run %d: %s started %.3f s after its send, past the start bound\n", index, name.c_str(),
                    static_cast<double>(s->second - t.sent_ns) * 1e-9);
      }
    }
    if (made && t.what != "made") {
      ++behind;
      std::printf("run %d: %s was made %.3f s after its send while its caller read \"%s\"\n", index, name.c_str(),
                  static_cast<double>(r.made.at(name) - t.sent_ns) * 1e-9, t.what.c_str());
    }
  }
  // What the callers past the waiting places and the second prompt met.
  for (const auto& [name, t] : told) {
    if (name != "prompt-b" && (name[0] != 'q' || std::stoul(name.substr(1)) < kQueued)) continue;
    const auto s = r.started.find(name);
    std::printf("run %d: %s read \"%s\"", index, name.c_str(), t.what.c_str());
    if (s != r.started.end())
      std::printf(", started %.3f s after its send", static_cast<double>(s->second - t.sent_ns) * 1e-9);
    if (const auto m = r.made.find(name); m != r.made.end())
      std::printf(", made %.3f s after its send", static_cast<double>(m->second - t.sent_ns) * 1e-9);
    std::printf("\n");
  }
  std::printf("run %d (second prompt ends %lld ms before the wait of the first caller past the queue): %zu callers;", index,
              static_cast<long long>(before.count()), told.size());
  for (const auto& [what, n] : counts) std::printf(" %s %d;", what.c_str(), n);
  std::printf(
      " latest start of an ordinary change %.3f s after its send; started past the start bound %d; made behind its "
      "caller's back %d\n",
      static_cast<double>(latest_start) * 1e-9, late, behind);
  std::fflush(stdout);
  std::filesystem::remove_all(folder);
  return behind + late;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  milliseconds before{20};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--before-ms") == 0) before = milliseconds(std::atoi(argv[i + 1]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  int failed_runs = 0;
  for (int i = 1; i <= runs; ++i) {
    if (run_once(i, before) != 0) ++failed_runs;
  }
  std::printf("%d of %d runs started a request past its bound or made a change behind its caller's back\n",
              failed_runs, runs);
  return failed_runs == 0 ? 0 : 1;
}
