#pragma once

// The key guard: the system service that holds the protected TPM keys of
// every user of the machine, standing where another system's key storage
// service stands. It runs as a system user of its own, which alone may read
// its state folder and reach the TPM; programs reach it over a Unix socket,
// and it knows each caller by the kernel's credentials of the connection
// (uid, and a pidfd of the very process that connected).
//
// Each user's keys lie apart (one folder per uid); a caller can name only the
// keys of its own uid. Keys are made with a random auth value that the guard
// keeps beside the wrapped key, so the wrapped key alone cannot be used even
// by someone who can reach the TPM. Every use of a key whose UI policy
// protects it asks the system's authorization authority (polkit's
// CheckAuthorization, for the calling process, with the key's name and the
// use as details and interaction allowed) for kKeyUseAction, whose only
// answer is the person's own password each time: one approval is one use.
//
// The client side is the key storage's "Microsoft Platform Crypto Provider"
// when KeyStorageSettings names the guard's socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::platform {

inline constexpr std::string_view kKeyUseAction = "com.tarnwick.desktop.quillmarsh.use-protected-key";
inline constexpr std::string_view kDefaultKeyGuardSocket = "/run/quillmarsh-key-guard/socket";
inline constexpr std::string_view kDefaultKeyGuardState = "/var/lib/quillmarsh-key-guard";
inline constexpr int kDefaultMaxKeysPerUser = 256;
// How long the person has to answer one approval. Every program that waits
// for a protected use waits at least this long and a little more (the
// waits below), and a presence challenge lives 125 s: an approval given
// later could only sign for a caller that has gone, or a challenge that has
// lapsed.
inline constexpr std::chrono::seconds kDefaultApprovalTimeout{110};

// A program's whole wait for an answer that asks the person: `approvals`
// approvals, each to the guard's full bound, and `ownWork` of the rest of
// the program's work fit inside `wait`.
struct ApprovalWait {
  std::string_view waiter;
  std::chrono::seconds wait;
  int approvals;
  std::chrono::seconds ownWork;
  // The longest approval bound this wait covers.
  constexpr std::chrono::seconds longest_approval() const { return (wait - ownWork) / approvals; }
};
// The protected P-256 helper's signing: one approval, the helper's start
// and the key use.
inline constexpr ApprovalWait kProtectedSigningWait{"the protected P-256 helper's signing", std::chrono::seconds(125),
                                                    1, std::chrono::seconds(10)};
// The desktop's wait for the account service's answer to an operation that
// asks the person: one approval, the service's start wait for the turn (20 s)
// and the key use and the service's record.
inline constexpr ApprovalWait kPresenceOperationWait{
    "the account service's answer to an operation that asks the person", std::chrono::seconds(150), 1,
    std::chrono::seconds(30)};
// The desktop's wait for the custody helper: two approvals and a minute of
// the helper's own work (a backup's key derivation).
inline constexpr ApprovalWait kCustodyRoundTripWait{"a custody round trip", std::chrono::seconds(300), 2,
                                                    std::chrono::seconds(60)};
// The wait of those that covers the shortest approval bound: the guard's
// bound may be no longer.
inline constexpr ApprovalWait kShortestApprovalWait = [] {
  ApprovalWait shortest = kProtectedSigningWait;
  for (const auto& wait : {kPresenceOperationWait, kCustodyRoundTripWait})
    if (wait.longest_approval() < shortest.longest_approval()) shortest = wait;
  return shortest;
}();
inline constexpr std::chrono::seconds kLongestApprovalTimeout = kShortestApprovalWait.longest_approval();
static_assert(kDefaultApprovalTimeout <= kLongestApprovalTimeout, "the default approval bound outlasts a caller");

struct KeyGuardSettings {
  // The guard's own folder (0700, owned by the guard's user): one folder per
  // user with that user's keys, and the guard's single-instance lock.
  std::filesystem::path state_folder = std::string(kDefaultKeyGuardState);
  // Where callers connect; anyone may connect, the kernel says who did.
  std::filesystem::path socket_path = std::string(kDefaultKeyGuardSocket);
  // How the guard reaches the TPM (tpm2-tss TCTI configuration).
  std::string tpm_tcti = "device:/dev/tpmrm0";
  // The authorization every protected use asks for.
  std::string action_id = std::string(kKeyUseAction);
  // How long the person has to answer one request.
  std::chrono::seconds approval_timeout = kDefaultApprovalTimeout;
  // How many keys one user may keep here in each of the user's folders (the
  // user's own keys, and each program's below): anyone may connect, and the
  // guard's folder is shared by every user of the machine.
  int max_keys_per_user = kDefaultMaxKeysPerUser;
  // Keys held for one program alone: a program installed set-group-ID to a
  // system group of its own (the custody helper) connects with that group as
  // its effective gid, which the kernel gives with the connection. The keys
  // such a caller makes lie in a folder of that gid beside the user's own
  // keys, and only callers of that effective gid reach them; the names they
  // use (`prefixes`) are that program's alone, so no other process of the
  // user can make or use a key of such a name anywhere. Keys of those names
  // from before the binding move into the program's folder when the guard
  // starts, before it serves anyone.
  struct ProgramKeys {
    std::uint32_t gid = 0;
    std::vector<std::string> prefixes;
  };
  std::vector<ProgramKeys> program_keys;
  // The administrator's commands, run instead of serving: list the keys one
  // uid keeps here, remove them all (what a user who is gone leaves behind),
  // remove one named key of the uid (one that fills a room, without taking
  // the user's other keys), or say that the account the uid names now is
  // the one its keys, and the uid's custody folder when one is named, were
  // made for, where their records cannot tell (check_same_account); root's
  // alone, naming the uid and its login name. Or, root's at an upgrade, for
  // the custody helper's state folder every person shares: make its account
  // key where there is none, and write anew every person's record there
  // that names its home folder's handle, with the handle's mark in its place
  // (account_as_kept), so that no handle stays where a uid reads it.
  // And root's at an upgrade too: name each person whose records here or in
  // that state folder cannot tell their account from a later one of their
  // name (cannot_tell_account), with the same_account command that says
  // whose they are, so that the administrator at the upgrade's terminal
  // reads who is refused and what mends it.
  enum class Admin { none, list_keys, remove_keys, remove_key, same_account, mark_custody_records, untold_accounts };
  Admin admin = Admin::none;
  std::uint32_t admin_uid = 0;
  std::string admin_key_name;      // remove_key's
  std::string admin_account_name;  // same_account's login name of the uid
  std::string admin_folder;        // same_account's custody folder, when named; mark_custody_records' and
                                   // untold_accounts' state folder
};

// Runs the administrator's command of the settings against the state folder:
// one key name a line on standard output (the keys listed, or removed), or
// for same_account and mark_custody_records each folder whose record it
// wrote; the process's exit code.
int administer_key_guard(const KeyGuardSettings& settings);

// Serves until SIGTERM or SIGINT; the process's exit code. The system bus is
// the one the environment names (DBUS_SYSTEM_BUS_ADDRESS) or the standard one.
int run_key_guard(const KeyGuardSettings& settings);

// Parses the guard program's arguments: --state DIR, --socket PATH,
// --tpm-tcti CONF, --approval-timeout SECONDS, --max-keys COUNT (each optional),
// --program-keys GROUP=PREFIX[,PREFIX...] (a group's name or number, and the
// key names its program alone uses; repeatable), and one of the
// administrator's --list-keys UID, --remove-keys UID, --remove-key UID NAME
// or --same-account UID NAME [FOLDER] (the uid's login name now, then an
// absolute path), or --mark-custody-records FOLDER or --untold-accounts FOLDER (absolute). Empty optional-like
// result through `ok` when an argument is unknown or bad.
KeyGuardSettings parse_key_guard_arguments(int argc, char** argv, bool& ok);

}  // namespace quillmarsh::platform
