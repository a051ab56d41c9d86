// The account service's approvals with the system's own polkitd, for
// scripts/check-system-polkit: one program that plays either end of the
// presence relay through the product's own functions.
//
//   quillmarsh-account-service-approval-probe service <installation folder> <desktop program> <key name> [unguarded]
//   quillmarsh-account-service-approval-probe desktop <service program>
//
// service: the account service's key use. Says "pid <pid>" and waits for
// "start"; then registers its own process's agent as the service does before
// it serves (skipped with "unguarded", as before the service did so) and
// says "registered" or "refused <sentence>" (and ends); then makes the
// protected key through the key guard the installation names, waits for
// "sign" (saying "authority <name>" for each "authority" meanwhile: the
// polkitd unique name its agent holds as the one it registered with, which
// its uses name), signs once with the person's approval and says "signed" or
// "not signed" (then, where the authority its agent registered with is
// gone, "refused <sentence>"), and ends at "quit".
//
// desktop: the desktop's end of the relay, which believes only the service
// program given. Says "serving"; for each authentication the service hands
// over it says "ask <action> <user> <echo>", "message <text>", "detail
// <key>=<value>", "end", takes "answer <password>" or "cancel" (or, where
// the service withdraws it first, says "closed", as its dialog closes), runs the
// system's helper for the handed cookie and says "answered
// authenticated|not_authenticated|cancelled".

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "account-service/src/serve.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/files.hpp"

namespace {

namespace platform = quillmarsh::platform;
namespace presence = quillmarsh::presence;
namespace account_service = quillmarsh::account_service;

std::mutex lock;
std::condition_variable arrived;
std::deque<std::string> lines;
bool ended = false;

void say(const std::string& line) {
  static std::mutex out;
  std::lock_guard hold(out);
  std::cout << line << std::endl;
}

void read_lines() {
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) {
      std::lock_guard hold(lock);
      lines.push_back(line);
      arrived.notify_all();
    }
    std::lock_guard hold(lock);
    ended = true;
    arrived.notify_all();
  }).detach();
}

std::string next_line() {
  std::unique_lock hold(lock);
  arrived.wait(hold, [] { return ended || !lines.empty(); });
  if (lines.empty()) return {};
  std::string line = std::move(lines.front());
  lines.pop_front();
  return line;
}

// The next line, or none once `withdrawn` is set first: a prompt that the
// asking side withdrew closes, as the desktop's dialog does.
std::optional<std::string> next_line_unless(const std::shared_ptr<const std::atomic<bool>>& withdrawn) {
  std::unique_lock hold(lock);
  for (;;) {
    if (withdrawn && withdrawn->load()) return std::nullopt;
    if (!lines.empty()) break;
    if (ended) return std::string();
    arrived.wait_for(hold, std::chrono::milliseconds(20));
  }
  std::string line = std::move(lines.front());
  lines.pop_front();
  return line;
}

std::string digest_of(const std::string& path) {
  auto digest = platform::file_sha256(path, 1u << 30, platform::Links::follow);
  return digest ? quillmarsh::lower_hex_encode(*digest) : std::string();
}

int serve_desktop(const std::string& service) {
  const presence::AdmittedProgram admitted{service, digest_of(service)};
  const presence::PeerAdmission admit = [admitted](const platform::ProcessIdentity& peer) {
    return presence::runs_admitted_program(peer, {admitted});
  };
  presence::RelayAnswerers answerers;
  answerers.approver = std::make_shared<platform::UnavailablePresenceApprover>();
  answerers.admit = admit;
  answerers.admit_handing = admit;
  answerers.answer_authentication = [](const platform::HandedAuthentication& handed) {
    const auto answer = platform::answer_handed_authentication(handed, [](const platform::AuthenticationPrompt& prompt)
                                                                           -> std::optional<quillmarsh::SecretString> {
      say("ask " + prompt.action_id + " " + prompt.user_name + " " + (prompt.echo ? "echo" : "hidden"));
      say("message " + prompt.message);
      for (const auto& [key, value] : prompt.details) say("detail " + key + "=" + value);
      say("end");
      const auto line = next_line_unless(prompt.withdrawn);
      if (!line) {
        say("closed");
        return std::nullopt;
      }
      if (line->rfind("answer ", 0) != 0) return std::nullopt;
      return quillmarsh::SecretString(std::string_view(*line).substr(7));
    });
    say(std::string("answered ") + (answer == platform::HandedAnswer::authenticated       ? "authenticated"
                                    : answer == platform::HandedAnswer::not_authenticated ? "not_authenticated"
                                                                                          : "cancelled"));
    return answer;
  };
  auto server = presence::PresenceRelayServer::listen(presence::current_presence_relay_pipe_name(), answerers);
  if (!server) {
    say("refused " + server.error().sentence());
    return 0;
  }
  (*server)->start();
  say("serving");
  {
    // Until the input ends; its lines are the prompts' to take.
    std::unique_lock hold(lock);
    arrived.wait(hold, [] { return ended; });
  }
  (*server)->stop();
  return 0;
}

int run_service(const std::string& installation, const std::string& desktop, const std::string& key_name,
                bool unguarded) {
  say("pid " + std::to_string(::getpid()));
  if (next_line() != "start") return 0;
  const std::string identity = "check-system-polkit";
  auto policy = account_service::build_peer_policy(
      account_service::installed_caller_scope(identity),
      {{digest_of(desktop), std::string(account_service::kDesktopApplicationId), identity, {}, desktop}});
  if (!policy) {
    say("refused the desktop's policy: " + policy.error().message());
    return 0;
  }
  auto settings = account_service::installed_key_storage_settings(installation, *policy, quillmarsh::system_random());
  if (!settings) {
    say("refused " + settings.error().message);
    return 0;
  }
  std::unique_ptr<platform::AuthenticationAgent> agent;
  if (!unguarded) {
    auto own = account_service::answer_own_approvals_in_the_desktop(*settings, *policy, quillmarsh::system_random());
    if (!own) {
      say("refused " + own.error().message);
      return 0;
    }
    if (!*own) {
      say("refused no agent: no authority was reached");
      return 0;
    }
    agent = std::move(*own);
  }
  say(unguarded ? "not registered" : "registered");
  auto storage = platform::make_key_storage(std::move(*settings));
  auto key = quillmarsh::custody::create_protected_p256_key(*storage, key_name);
  if (!key) {
    say("refused the key: " + key.error().message);
    return 0;
  }
  std::string line = next_line();
  for (; line == "authority"; line = next_line()) say("authority " + (agent ? agent->authority_owner() : std::string()));
  if (line != "sign") return 0;
  account_service::HostPresenceProvider provider(key_name, *storage, quillmarsh::system_clock(),
                                                 quillmarsh::system_random());
  const auto digest = quillmarsh::crypto::sha256(quillmarsh::crypto::as_bytes(std::string_view("one exact operation")));
  const bool signed_it = provider.sign_with_presence_prompt(digest).has_value();
  say(signed_it ? "signed" : "not signed");
  // What the service refuses its use with where the authority its agent
  // registered with is gone (the guard asked nobody).
  if (!signed_it && agent && agent->authority_lost()) {
    say("refused " + std::string(platform::kApprovalAuthorityUnreachable));
  }
  while (next_line() != "quit" && !ended) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  read_lines();
  if (mode == "desktop" && argc == 3) return serve_desktop(argv[2]);
  if (mode == "service" && (argc == 5 || (argc == 6 && std::string_view(argv[5]) == "unguarded")))
    return run_service(argv[2], argv[3], argv[4], argc == 6);
  return 2;
}
