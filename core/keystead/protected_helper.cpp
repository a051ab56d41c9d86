#include "core/keystead/protected_helper.hpp"

#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "core/custody/custody_policy.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::keystead {
namespace {

using installation::HelperResponse;

constexpr std::string_view kInstallationInvalid = "protected presence helper installation is invalid";
constexpr std::string_view kUnavailable = "protected presence helper is unavailable";
constexpr std::string_view kPolicyInvalid = "protected presence helper policy is invalid";
constexpr std::string_view kScopeInvalid = "protected presence helper scope is invalid";
constexpr std::string_view kSignatureInvalid = "protected presence helper signature is invalid";
constexpr std::string_view kPublicKeyInvalid = "protected presence helper public key is invalid";

auto refuse(std::string_view message) { return fail(std::string(message)); }

bool is_lower_hex_64(std::string_view text) { return is_lowercase_hex(text, 64); }

// The accepted custody and user-presence mechanisms of each platform.
bool mechanisms_fit(std::string_view platform, std::string_view custody, std::string_view presence) {
  if (platform == "windows") {
    return custody == "windows_tpm2_p256_non_exportable" && presence == "windows_cng_high_protection_per_use";
  }
  if (platform == "linux") {
    return custody == "linux_tpm2_p256_non_exportable" && presence == "linux_polkit_pam_one_use";
  }
  if (platform == "macos") {
    return (custody == "macos_keychain_access_control_p256" || custody == "macos_secure_enclave_p256_non_exportable") &&
           presence == "macos_local_authentication_per_use";
  }
  return false;
}

// The challenge-reference prefix each purpose and operation must use.
std::string_view required_prefix(std::string_view purpose, std::string_view operation) {
  if (purpose == kKeysteadHostPurpose) {
    if (operation == "host_sign") return "ksi_";
    if (operation == "host_activate") return "knhc_";
  } else if (purpose == kAccountServicePresencePurpose) {
    if (operation == "enroll") return "khpc_";
    if (operation == "assert") return "knhc_";
  }
  return {};
}

bool is_valid_challenge_ref(std::string_view ref, std::string_view prefix) {
  if (ref.size() < 13 || ref.size() > 128) return false;
  if (!ref.starts_with("khpc_") && !ref.starts_with("knhc_") && !ref.starts_with("ksi_")) return false;
  for (const char c : ref) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return ref.starts_with(prefix);
}

// No code point below 32 and none from 127 to 159 (C1 controls are the
// two-byte sequences C2 80 .. C2 9F).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The file as it is run: opened once, checked, and kept open so the same
// file is started.
Outcome<platform::ProgramFile> open_checked_helper(const ProtectedPresenceHelper& helper) {
  if (auto context = check_protected_presence_helper_context(helper); !context) return unexpected(context.error());
  auto file = platform::open_program_file(helper.helperPath);
  if (!file) {
    const auto code = file.error().code;
    if (code == platform::PlatformErrc::is_link || code == platform::PlatformErrc::not_regular_file) {
      return refuse(kInstallationInvalid);
    }
    return refuse(kUnavailable);
  }
  if (file->size() > kProtectedHelperMaxFileBytes) return refuse(kInstallationInvalid);
  auto digest = file->sha256(kProtectedHelperMaxFileBytes);
  if (!digest) {
    if (digest.error().code == platform::PlatformErrc::too_large) return refuse(kInstallationInvalid);
    return refuse("protected presence helper is unreadable");
  }
  if (lower_hex_encode(*digest) != helper.helperSha256) return refuse("protected presence helper digest is substituted");
  return std::move(*file);
}

}  // namespace

Outcome<void> check_protected_presence_helper_context(const ProtectedPresenceHelper& helper) {
  const bool platform_ok = helper.platform == "windows" || helper.platform == "macos" || helper.platform == "linux";
  const bool purpose_ok = helper.purpose == kKeysteadHostPurpose || helper.purpose == kAccountServicePresencePurpose;
  if (!platform_ok || !purpose_ok || !is_lower_hex_64(helper.helperSha256) || !is_lower_hex_64(helper.keyScope) ||
      !platform::is_absolute_path(helper.helperPath)) {
    return refuse(kInstallationInvalid);
  }
  return {};
}

Outcome<void> check_protected_presence_helper(const ProtectedPresenceHelper& helper) {
  auto file = open_checked_helper(helper);
  if (!file) return unexpected(file.error());
  return {};
}

Outcome<HelperResponse> run_protected_p256_helper(const ProtectedPresenceHelper& helper, std::string_view operation,
                                                  std::string_view challenge_ref, const crypto::Sha256Digest& digest,
                                                  std::chrono::seconds limit, std::optional<std::string_view> shown) {
  // Held open until the helper has ended: the file checked is the file run.
  auto file = open_checked_helper(helper);
  if (!file) return unexpected(file.error());

  platform::SpawnRequest request(helper.helperPath,
                                 {"--contract", std::string(kProtectedHelperRequestContract), "--purpose",
                                  helper.purpose, "--operation", std::string(operation), "--challenge-ref",
                                  std::string(challenge_ref), "--sha256", lower_hex_encode(digest), "--key-scope",
                                  helper.keyScope});
  // An empty or over-long request is not shown: the helper reads only a
  // length it allows.
  if (shown && (shown->empty() || shown->size() > kMaxShownRequestBytes)) shown.reset();
  if (shown) {
    request.arguments.insert(request.arguments.end(), {"--request-bytes", std::to_string(shown->size())});
  }
  const bool signs = protected_helper_operation_signs(operation);
  // Sockets, not pipes: no other process of the person's can open their
  // ends through this process's /proc entry, so only this program can start
  // a signing (none can while this program is held between the spawn and
  // its agent's registration) or read its answer.
  request.stdin_mode = signs || shown ? platform::ChildStdio::socket : platform::ChildStdio::null_device;
  request.timeouts.write = limit;
  request.stdout_mode = platform::ChildStdio::socket;
  request.stderr_mode = platform::ChildStdio::null_device;
  // The helper uses a protected key for this program: it gets only the
  // environment the custody helper gets, nothing a caller's own variables
  // could steer.
  request.environment = custody::custody_helper_environment();
  // The authority asked is the one this program's agent registers with:
  // the helper hands its name to the guard, which asks that one alone.
  const std::string authority = signs ? platform::approval_authority_now() : std::string();
  if (!authority.empty())
    request.environment->push_back(std::string(platform::kApprovalAuthorityVariable) + "=" + authority);
  auto child = platform::spawn_program_file(*file, request);
  if (!child) return refuse(kUnavailable);

  // A signing asks the person: this program's agent registers for the
  // helper's process before the helper may ask, and the helper waits for
  // its start until then. One another program registered first, or an
  // authority this program cannot reach where the helper's keys ask it, has
  // the helper ended unstarted.
  std::unique_ptr<platform::AuthenticationAgent> agent;
  if (signs) {
    auto registered = platform::answer_approvals_of_child(child->pid());
    if (!registered) {
      (void)child->kill();
      (void)child->wait();
      return refuse(platform::child_approval_refusal(registered.error()));
    }
    agent = std::move(*registered);
    // Registered with another authority than the one named to the helper
    // (it restarted in between): nothing the helper asks would reach ours.
    if (agent && agent->authority_owner() != authority) {
      (void)child->kill();
      (void)child->wait();
      return refuse(platform::kApprovalAuthorityUnreachable);
    }
  }
  auto answered = [&]() -> Outcome<std::string> {
    auto reader = installation::start_protected_helper_output_reader(std::move(child->output()));
    const auto started = std::chrono::steady_clock::now();
    if (signs || shown) {
      // A helper that refused before reading ends, and its status says so; one
      // that never reads is cut off by the limit.
      if (signs) (void)child->input().write_all(std::span(&kProtectedHelperStartByte, 1));
      if (shown) (void)child->input().write_all(crypto::as_bytes(*shown));
      child->input().close();
    }
    std::optional<Outcome<std::string>> output;
    bool exited = false;
    for (;;) {
      if (!output && reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready) output = reader.get();
      if (!exited) {
        auto status = child->wait(std::chrono::milliseconds(0));
        if (status) {
          if (!status->success()) return refuse("protected presence helper rejected the operation");
          exited = true;
        } else if (status.error().code != platform::PlatformErrc::timed_out) {
          (void)child->kill();
          (void)child->wait();
          return refuse("protected presence helper failed");
        }
      }
      if (exited && output) break;
      // The limit holds for the output too: a helper that left something
      // holding its output open is not waited for without end.
      if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) >= limit) {
        if (!exited) {
          (void)child->kill();
          (void)child->wait();
        }
        return refuse("protected presence helper timed out");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::move(*output);
  }();
  // The authority lost its owner while the helper ran: it forgot this
  // program's agent, the agent ended the helper, and whatever the helper
  // said then is not this program's signing.
  if (agent && agent->authority_lost()) return refuse(platform::kApprovalAuthorityUnreachable);
  if (!answered) return unexpected(answered.error());

  // A refusal may leave out the key members it would carry empty: the
  // person then sees the state, as for one that carries them.
  auto response = installation::read_helper_response(*answered);
  if (!response) return refuse("protected presence helper response is invalid");
  if (response->contract != kProtectedHelperResponseContract || response->purpose != helper.purpose ||
      response->keyScope != helper.keyScope) {
    return refuse("protected presence helper response scope is invalid");
  }
  if (installation::is_helper_refusal_state(response->state)) {
    const auto given = [](const std::optional<std::string>& member) { return member && !member->empty(); };
    if (given(response->publicKey) || given(response->custodyMechanism) || given(response->userPresenceMechanism) ||
        !response->signature.empty()) {
      return refuse("protected presence helper failure response is invalid");
    }
    return fail("protected_presence_" + response->state);
  }
  return std::move(*response);
}

Outcome<ProtectedKeyDescriptor> check_protected_helper_descriptor(const ProtectedPresenceHelper& helper,
                                                                  const HelperResponse& response) {
  if (response.state != "ready" || !response.signature.empty()) {
    return refuse("protected presence helper returned an invalid descriptor");
  }
  if (auto policy = check_protected_helper_policy(helper, response); !policy) return unexpected(policy.error());
  return ProtectedKeyDescriptor{*response.publicKey, *response.custodyMechanism, *response.userPresenceMechanism};
}

Outcome<void> check_protected_helper_policy(const ProtectedPresenceHelper& helper, const HelperResponse& response) {
  // A refusal read on its own may lack the key members: no policy holds then.
  if (!response.publicKey || !response.custodyMechanism || !response.userPresenceMechanism ||
      !mechanisms_fit(helper.platform, *response.custodyMechanism, *response.userPresenceMechanism) ||
      response.contract != kProtectedHelperResponseContract || response.purpose != helper.purpose ||
      response.keyScope != helper.keyScope || !parse_protected_public_key(*response.publicKey)) {
    return refuse(kPolicyInvalid);
  }
  return {};
}

Outcome<ProtectedKeyDescriptor> describe_protected_p256_key(const ProtectedPresenceHelper& helper) {
  auto response = run_protected_p256_helper(helper, "describe", "describe", crypto::Sha256Digest{}, kDescribeLimit);
  if (!response) return unexpected(response.error());
  return check_protected_helper_descriptor(helper, *response);
}

Outcome<ProtectedKeyDescriptor> initialize_protected_p256_key(const ProtectedPresenceHelper& helper) {
  auto response = run_protected_p256_helper(helper, "initialize", "initialize", crypto::Sha256Digest{}, kSigningLimit);
  if (!response) return unexpected(response.error());
  return check_protected_helper_descriptor(helper, *response);
}

Outcome<crypto::P256RawSignature> sign_with_protected_p256_key(const ProtectedPresenceHelper& helper,
                                                               std::string_view operation,
                                                               std::string_view challenge_ref,
                                                               const crypto::Sha256Digest& digest,
                                                               std::optional<std::string_view> request) {
  const auto prefix = required_prefix(helper.purpose, operation);
  if (prefix.empty() || !is_valid_challenge_ref(challenge_ref, prefix)) return refuse(kScopeInvalid);
  // The bytes shown are the bytes signed, or nothing is signed.
  if (request && crypto::sha256(*request) != digest) return refuse(kScopeInvalid);

  auto response = run_protected_p256_helper(helper, operation, challenge_ref, digest, kSigningLimit, request);
  if (!response) return unexpected(response.error());
  if (response->state != "signed") return refuse("protected presence helper did not authorize signing");
  if (auto policy = check_protected_helper_policy(helper, *response); !policy) return unexpected(policy.error());

  auto raw = base64url_decode(response->signature);
  if (!raw || raw->size() != crypto::p256_raw_signature_size) return refuse(kSignatureInvalid);
  auto key = parse_protected_public_key(*response->publicKey);
  if (!key) return unexpected(key.error());
  if (!key->verify_digest(digest, *raw)) return refuse(kSignatureInvalid);
  crypto::P256RawSignature signature{};
  std::copy(raw->begin(), raw->end(), signature.begin());
  return signature;
}

Outcome<crypto::P256PublicKey> parse_protected_public_key(std::string_view text) {
  // The canonical text only: the prefix, padded standard base64 that encodes
  // back to itself, 65 bytes starting with 4, a point on the curve.
  auto key = crypto::parse_p256_public_key_text(text);
  if (!key) return refuse(kPublicKeyInvalid);
  return *key;
}

Outcome<std::string> keystead_host_key_scope(std::string_view realm_id, std::string_view principal_id,
                                             std::string_view app_instance_id) {
  for (const auto text : {realm_id, principal_id, app_instance_id}) {
    if (text.empty() || text.size() > 2048 || holds_control_character(text)) {
      return refuse("protected Keystead key scope is invalid");
    }
  }
  std::string scope = "[";
  json::write_string(scope, kKeysteadHostKeyScopeContract);
  for (const auto text : {realm_id, principal_id, app_instance_id}) {
    scope += ',';
    json::write_string(scope, text);
  }
  scope += ']';
  return lower_hex_encode(crypto::sha256(scope));
}

}  // namespace quillmarsh::keystead
