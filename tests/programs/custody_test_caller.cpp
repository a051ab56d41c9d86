// Stands in for the installed desktop in the custody helper's process tests:
// installed in the test installation as the foreground program, it starts
// the helper as its child with its own standard streams, and answers the
// helper's approval prompts over the presence relay as the test scripted.
//
//   quillmarsh-custody-test-caller approve|decline|none HELPER [ARG...]
//
// Its exit code is the helper's (128 + the signal when the helper was
// killed).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding/hex.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/presence.hpp"

extern char** environ;

namespace {

class FixedApprover final : public quillmarsh::platform::PresenceApprover {
 public:
  explicit FixedApprover(quillmarsh::platform::PresenceOutcome outcome) : outcome_(outcome) {}
  quillmarsh::platform::PresenceOutcome request_presence(const quillmarsh::platform::PresenceRequest&) override {
    return outcome_;
  }

 private:
  quillmarsh::platform::PresenceOutcome outcome_;
};

}  // namespace

// The helper's digest as an installation records it: the relay admits the
// helper by its running image and this digest.
std::string installed_digest(const std::string& path) {
  auto digest = quillmarsh::platform::file_sha256(path, std::size_t{1} << 30, quillmarsh::platform::Links::follow);
  return digest ? quillmarsh::lower_hex_encode(*digest) : std::string();
}

int main(int argc, char** argv) {
  using quillmarsh::platform::PresenceOutcome;
  namespace presence = quillmarsh::presence;
  if (argc < 3) {
    std::fputs("usage: quillmarsh-custody-test-caller approve|decline|none HELPER [ARG...]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string helper = argv[2];
  std::unique_ptr<presence::PresenceRelayServer> relay;
  if (mode != "none") {
    auto approver = std::make_shared<FixedApprover>(mode == "approve" ? PresenceOutcome::Approved
                                                                      : PresenceOutcome::Declined);
    auto listening = presence::PresenceRelayServer::listen(
        presence::current_presence_relay_pipe_name(), approver,
        [helper, digest = installed_digest(helper)](const quillmarsh::platform::ProcessIdentity& peer) {
          return presence::runs_admitted_program(peer, {presence::AdmittedProgram{helper, digest}});
        });
    if (!listening) {
      std::fputs("custody test caller: the presence relay could not listen\n", stderr);
      return 2;
    }
    relay = std::move(*listening);
    relay->start();
  }
  std::vector<char*> child_args(argv + 2, argv + argc);
  child_args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, child_args.data(), environ) != 0) {
    std::fputs("custody test caller: the helper could not be started\n", stderr);
    return 2;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (relay) relay->stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
