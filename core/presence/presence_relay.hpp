#pragma once

// Asking the person at the computer on behalf of a program that has no
// window. The services (the per-user account service, the custody helper)
// keep protected keys whose every use needs the person's approval; they ask
// the running desktop session, which shows its own dialog and answers.
//
// One pipe per user ("\\.\pipe\quillmarsh-desktop-presence-v1-" and the
// user identity text). One connection carries one prompt: the asking
// program writes one frame with the prompt and a fresh nonce, the desktop
// writes one frame with the outcome and the same nonce, and closes.
//
// Trust runs both ways, each side from the platform's peer identity:
// - the desktop answers only a process of its own user running one of the
//   installed Quillmarsh programs (PeerAdmission);
// - the asking program takes an answer only from a process of its own user
//   running the installed desktop (DesktopCheck). A process that got hold of
//   the pipe name first could otherwise approve every use itself.
// Everything that is not a well-formed answer from the verified desktop to
// this very prompt (no desktop, a closed channel, a malformed or foreign
// answer, silence) refuses the use; nothing but the person approves.
//
// The same pipe carries the authentications of the system's authorization
// authority that the account service's own agent hands over (the service
// runs outside every login session, so it registers as its own process's
// agent and the person answers in the desktop's dialog): the prompt names
// the authentication by the authority's cookie and carries the authority's
// message and details; the desktop runs the system's authentication helper
// for that cookie with the password the person types, and answers only
// whether it ran. The password never leaves the desktop and its helper.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/presence.hpp"

namespace quillmarsh::presence {

// How long the person has to answer one prompt. Long enough to read three
// short lines and press a button; well inside the key guard's approval
// bound, which the desktop's wait for the account service's presence
// operations covers. An unanswered prompt refuses the use.
inline constexpr std::chrono::milliseconds kPromptBound{25000};

// The asking side: finding the desktop, and waiting for its answer (the
// prompt's bound and a little for the desktop to take the request and
// write back).
inline constexpr std::chrono::milliseconds kRelayConnectBound{1000};
inline constexpr std::chrono::milliseconds kRelayAnswerBound = kPromptBound + std::chrono::milliseconds(2000);
// The desktop's side: the prompt must arrive promptly, the answer leave so.
inline constexpr std::chrono::milliseconds kRelayRequestBound{2000};

// Frame bounds: a prompt is four short texts and a nonce.
inline constexpr std::size_t kMaxPromptText = 512;
inline constexpr std::size_t kMaxPromptFrame = 4096;
inline constexpr std::size_t kMaxAnswerFrame = 256;

// An authentication hand-over: the authority's message and each detail up
// to kMaxAuthenticationText bytes, at most kMaxAuthenticationDetails of
// them, a cookie up to kMaxAuthenticationCookie printable bytes.
inline constexpr std::size_t kMaxAuthenticationText = 2048;
inline constexpr std::size_t kMaxAuthenticationDetails = 16;
inline constexpr std::size_t kMaxAuthenticationCookie = 256;
inline constexpr std::size_t kMaxAuthenticationFrame = 49152;
// The service's wait for the desktop's answer to a hand-over: past the key
// guard's longest wait for the authority, which withdraws the
// authentication first.
inline constexpr std::chrono::milliseconds kHandOverAnswerBound{120000};

inline constexpr std::string_view kPromptContract = "quillmarsh.desktop.presence-prompt.v1";
inline constexpr std::string_view kAuthenticationPromptContract = "quillmarsh.desktop.authentication-prompt.v1";
inline constexpr std::string_view kAnswerContract = "quillmarsh.desktop.presence-answer.v1";

std::string presence_relay_pipe_name(std::string_view user_identity);
// The pipe of this process's user.
std::string current_presence_relay_pipe_name();

// ---- the wire ---------------------------------------------------------------

struct PresencePrompt {
  std::string contract;
  std::string requestNonce;  // base64url, 24 bytes
  std::string title;
  std::string friendlyName;
  std::string description;
  std::string keyName;
  std::string operation;  // "sign", "decrypt" or "delete"
  std::string purpose;    // what the asking program does with the use; may be empty
  friend bool operator==(const PresencePrompt&, const PresencePrompt&) = default;
};

struct PresenceAnswer {
  std::string contract;
  std::string requestNonce;
  std::string outcome;  // "approved", "declined", "cancelled", "timed_out"
  friend bool operator==(const PresenceAnswer&, const PresenceAnswer&) = default;
};

// Whether the request may be shown: each text 1 to kMaxPromptText bytes of
// UTF-8 without control characters, a valid key name, a known operation.
bool is_showable_request(const platform::PresenceRequest& request);

std::string encode_prompt(const PresencePrompt& prompt);
// Strict: the exact members, the contract, a canonical 24-byte nonce and a
// showable request; nullopt otherwise.
std::optional<PresencePrompt> decode_prompt(std::string_view bytes);
platform::PresenceRequest request_of(const PresencePrompt& prompt);

// An authentication handed to the desktop.
struct AuthenticationHandOverPrompt {
  std::string contract;
  std::string requestNonce;  // base64url, 24 bytes
  std::string actionId;
  std::string message;
  std::map<std::string, std::string> details;
  std::string cookie;
  friend bool operator==(const AuthenticationHandOverPrompt&, const AuthenticationHandOverPrompt&) = default;
};

// Whether a handed authentication may go to the desktop: the key guard's
// action, the message and details showable texts within their bounds, a
// cookie of printable ASCII.
bool is_showable_hand_over(const platform::HandedAuthentication& handed);
std::string encode_authentication_prompt(const AuthenticationHandOverPrompt& prompt);
// Strict like decode_prompt.
std::optional<AuthenticationHandOverPrompt> decode_authentication_prompt(std::string_view bytes);
platform::HandedAuthentication handed_of(const AuthenticationHandOverPrompt& prompt);

std::string_view outcome_word(platform::PresenceOutcome outcome);
std::string encode_answer(const PresenceAnswer& answer);
// Strict like decode_prompt; the outcome must be one of the four words.
std::optional<platform::PresenceOutcome> decode_answer(std::string_view bytes, std::string_view expected_nonce);

// ---- the asking side ----------------------------------------------------------

// Whether the server at the other end of a connection is the installed
// desktop of this user. Reads and writes nothing.
using DesktopCheck = std::function<bool(const platform::PipeConnection& connection)>;

struct RelayTimings {
  std::chrono::milliseconds connect = kRelayConnectBound;
  std::chrono::milliseconds answer = kRelayAnswerBound;
};

class RelayPresenceApprover final : public platform::PresenceApprover {
 public:
  RelayPresenceApprover(std::string pipe_name, DesktopCheck is_desktop, Random& random, RelayTimings timings = {});
  // Approved only on the verified desktop's answer "approved" to this
  // prompt; TimedOut when the desktop says so or stays silent past the
  // bound; Declined on its "declined"; Cancelled for everything else.
  platform::PresenceOutcome request_presence(const platform::PresenceRequest& request) override;

 private:
  std::string pipe_name_;
  DesktopCheck is_desktop_;
  Random* random_;
  RelayTimings timings_;
};

// Hands one authentication to the verified desktop of this user and waits
// for its answer: true once the desktop says it ran the authentication
// ("approved": the person's password was taken; "declined": it was not),
// false for everything else (no desktop, a server that is not the desktop, a
// cancelled prompt, silence past the bound). What the authority decides is
// the system helper's report to it, never this answer.
bool hand_over_authentication(std::string_view pipe_name, const DesktopCheck& is_desktop, Random& random,
                              const platform::HandedAuthentication& handed,
                              RelayTimings timings = {kRelayConnectBound, kHandOverAnswerBound});

// ---- the desktop's side --------------------------------------------------------

// Answers a handed authentication (the desktop: its dialog and the system's
// helper).
using AuthenticationAnswerer = std::function<platform::HandedAnswer(const platform::HandedAuthentication&)>;

// Whether a process (already known to be of this user) may ask.
using PeerAdmission = std::function<bool(const platform::ProcessIdentity& peer)>;

// An installed program: its path, and the SHA-256 (64 hex digits, any case)
// of the file installed there, as the installation recorded it.
struct AdmittedProgram {
  std::string path;
  std::string sha256;
};
// The peer runs one of the programs: its running image is at the program's
// canonical path and has the installed digest, as the account service admits
// its callers. Paths are compared first: an image at no admitted path is
// refused without being read.
bool runs_admitted_program(const platform::ProcessIdentity& peer, const std::vector<AdmittedProgram>& programs);

// What the desktop answers, and whom: presence prompts from any admitted
// program, authentication hand-overs only from those `admit_handing`
// admits (the account service) and only where `answer_authentication` is set.
struct RelayAnswerers {
  std::shared_ptr<platform::PresenceApprover> approver;
  PeerAdmission admit;
  AuthenticationAnswerer answer_authentication = {};
  PeerAdmission admit_handing = {};
};

// One connection: the peer checked (same user, admitted), one prompt read,
// the approver asked, one answer written. A peer that fails a check or sends
// anything malformed gets no answer at all.
void serve_presence_connection(platform::PipeConnection& connection, platform::PresenceApprover& approver,
                               const PeerAdmission& admit);
// The same, with hand-overs: a hand-over from a peer `admit_handing` does
// not admit gets no answer. While the desktop answers one, a service that
// has gone (its request withdrawn) closes the prompt.
void serve_presence_connection(platform::PipeConnection& connection, const RelayAnswerers& answerers);

class PresenceRelayServer {
 public:
  // busy when another process serves the pipe.
  static platform::PlatformResult<std::unique_ptr<PresenceRelayServer>> listen(
      std::string_view pipe_name, std::shared_ptr<platform::PresenceApprover> approver, PeerAdmission admit);
  static platform::PlatformResult<std::unique_ptr<PresenceRelayServer>> listen(std::string_view pipe_name,
                                                                               RelayAnswerers answerers);
  ~PresenceRelayServer();
  PresenceRelayServer(const PresenceRelayServer&) = delete;
  PresenceRelayServer& operator=(const PresenceRelayServer&) = delete;

  // Serves one connection after another on a thread of its own (prompts
  // are shown one at a time) until stop().
  void start();
  void stop();

 private:
  PresenceRelayServer(platform::PipeServer server, RelayAnswerers answerers);
  void serve();

  platform::PipeServer server_;
  RelayAnswerers answerers_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quillmarsh::presence
