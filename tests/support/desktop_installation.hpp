#pragma once

// A complete per-user installation of the desktop in a folder, the way the
// installer would lay it out, for the tests that start the real program and
// for `make run`: the broker installation evidence over the built programs
// with their real digests and the desktop environment's registrations that
// match it (the scheme handler's desktop entry and the broker helper's
// autostart entry, in folders the environment puts first), the account
// service's installation record with its trust files and authority binding,
// and a network bootstrap document signed with the test key, valid around
// the given time, with its pinned policy. Keys are test keys or drawn fresh;
// the product carries none of them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::testing {

struct DesktopInstallation {
  std::filesystem::path local_app_data;        // LOCALAPPDATA
  std::filesystem::path broker_evidence;       // Quillmarsh/Broker/broker-installation.json
  // Searched before the system's folders: holds applications/ with the
  // desktop entry that handles the quillmarsh scheme.
  std::filesystem::path xdg_data_dir;
  // Likewise for configuration: holds autostart/ with the broker helper's
  // entry.
  std::filesystem::path xdg_config_dir;
  std::filesystem::path scheme_handler_entry;  // the desktop entry of the scheme
  std::filesystem::path autostart_entry;       // the broker helper's autostart entry
  std::filesystem::path account_service_root;  // Quillmarsh/AccountService
  std::filesystem::path account_service;       // the installed service program
  std::filesystem::path bootstrap_document;
  std::filesystem::path bootstrap_policy;
  std::string bootstrap_policy_sha256;
  std::filesystem::path bootstrap_cache;

  // "NAME=value" for LOCALAPPDATA, the four bootstrap variables, and
  // XDG_DATA_DIRS and XDG_CONFIG_DIRS with the installation's folders put
  // before those of this process (or the standard ones).
  std::vector<std::string> environment() const;
};

// Where the installation's services are and what its account service runs on.
struct DesktopInstallationOptions {
  std::string userauth_origin;  // empty: the fixture's own origins
  std::string actor_origin;
  // The account service's TPM (its installation setting); empty: the default.
  std::string account_service_tpm_tcti;
  // The desktop program as installed, when it is not bin_dir's
  // quillmarsh-desktop (a copy in a folder with its own settings).
  std::filesystem::path desktop_program;
  // The bootstrap network's scope: "public", or "local" for services on this
  // machine (which a public network may not name).
  std::string bootstrap_scope = "public";
  // The installation's nonce; empty: a fresh one. An installation written
  // again over its earlier self keeps its nonce, and with it the account
  // service's vault, which is bound to it.
  std::string installation_nonce;
  // The key guard the programs use (the installation's "keyGuardSocket");
  // empty: none named.
  std::string key_guard_socket = {};
  // Actor keys the installation trusts besides its own fresh one, by key
  // id, each the base64 of an Ed25519 public key (the stand-in actor
  // service's attestation key under `make run`).
  std::vector<std::pair<std::string, std::string>> extra_actor_trust_keys = {};
  // The actor runtime the authority binding selects (its key, under this id
  // and "actor-runtime:" + id, the one the installation trusts for intents
  // and account records); empty: the installation's own fresh "k1". Another
  // id must be among the extra keys.
  std::string actor_runtime_id = {};
  // The authentication service's receipt key the installation trusts (the
  // base64 of an Ed25519 public key: the stand-in service's under `make
  // run`); empty: a fresh one.
  std::string userauth_receipt_trust_key = {};
  // The user the key guard runs as (the installation's "keyGuardUser");
  // empty: the guard's standard user.
  std::string key_guard_user = {};
  // The sibling application's program as installed, named in the account
  // service's executable identities beside the desktop; empty: none.
  std::filesystem::path sibling_program = {};
  // The account service installation's identity (the record's and each
  // executable identity's); empty: the tests' own. A local installation's,
  // "quillmarsh-local-installation-v1", is the one an upgrade carries over.
  std::string installation_identity = {};
};

// `bin_dir` holds the built quillmarsh-desktop, the broker helper and the
// account service; the account service is copied into the installation.
// `now` is Unix seconds; the bootstrap document is valid from an hour
// before it to thirty days after it.
DesktopInstallation write_desktop_installation(const std::filesystem::path& root,
                                               const std::filesystem::path& bin_dir, std::uint64_t now,
                                               const DesktopInstallationOptions& options = {});

}  // namespace quillmarsh::testing
