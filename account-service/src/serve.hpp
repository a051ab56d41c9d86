#pragma once

// The serving mode: builds, in one fixed order, everything the listener
// needs from the installed artefacts, then serves until the listener cannot
// go on. The first failure ends start-up with one message.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/caller_verification.hpp"
#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::account_service {

// Opens the key storage once the installation has said where the TPM is
// and who approves protected key uses.
using KeyStorageFactory = std::function<std::unique_ptr<platform::KeyStorage>(platform::KeyStorageSettings)>;

struct ServeSettings {
  KeyStorageFactory makeKeyStorage;
  Random* random = nullptr;
};

// Whether the other end of a relay connection is the installed desktop of
// this user, verified like a caller of the service: the same user and an
// admitted image, in whichever audit session it runs (the service runs in
// the user manager's, the desktop in a log-in's).
presence::DesktopCheck installed_desktop_check(PeerPolicy desktop_policy);

// The key storage settings of an installation: the TPM its settings name,
// the keys in the user's local data folder, and every protected key use
// approved by the person in the running desktop session, asked through the
// presence relay of whose other end the peer policy says it is the desktop.
Outcome<platform::KeyStorageSettings> installed_key_storage_settings(std::string_view installation_root,
                                                                     const PeerPolicy& desktop_policy, Random& random);

// Where the key guard holds the service's keys, the system's authorization
// authority asks about this very process before each protected use and each
// removal, and the service runs outside every login session, so no
// session's agent is there to ask. The service registers as its own
// process's agent before it serves: polkit then takes no other program's
// agent for it, and each authentication it is asked goes, over the presence
// relay, to the desktop of `desktop_policy` alone (the person types the
// password there; it goes to the system's helper and never reaches the
// service). `random` makes each hand-over's nonce on the agent's own
// threads, so it must be a source safe from any thread (the system's). No
// agent (null) where the installation names no guard; fails with kApprovalsTakenByAnotherProgram
// where another program registered an agent for this process first. Where
// the authority restarts while the service runs, the agent registers again;
// where another program's agent took the process in between, the service
// writes kApprovalsTakenByAnotherProgram and ends at once. Where the
// authority cannot be reached yet or refuses the registration for any other
// cause, it writes kWaitingForTheAuthority once and tries again every
// kRegistrationRetry until it is registered, returning only then. Once
// registered, `settings` names the authority the agent registered with
// (approval_authority, read as each use starts through
// read_approval_authority): the guard asks that one alone, so a use after
// the authority restarted is refused, nobody asked, whoever registered with
// the restarted one (the service may have been stopped until then and not
// yet learnt of it), until the agent registered again with the restarted
// one; the uses that start after that name it.
Outcome<std::unique_ptr<platform::AuthenticationAgent>> answer_own_approvals_in_the_desktop(
    platform::KeyStorageSettings& settings, const PeerPolicy& desktop_policy, Random& random);

inline constexpr std::string_view kApprovalsTakenByAnotherProgram =
    "another program tried to answer the approvals of this service; the service does not serve";
inline constexpr std::string_view kWaitingForTheAuthority =
    "the system's authorization authority cannot be reached yet; the service waits for it before it serves";
inline constexpr std::chrono::milliseconds kRegistrationRetry{500};
inline constexpr std::string_view kNoDesktopAnswered =
    "no desktop of this user answered the approval of this operation; the operation was refused";

// Returns only with a failure message.
std::string serve_installed(const std::vector<std::string>& args, const ServeSettings& settings);

}  // namespace quillmarsh::account_service
