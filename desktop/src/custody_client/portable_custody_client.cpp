#include "desktop/src/custody_client/portable_custody_client.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "base/text/utf8.hpp"
#include "core/custody/custody_wire.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::desktop {

namespace {

using custody::PortableCustodyOperation;
using custody::WindowsCustodyComponent;
using custody::WindowsCustodyPolicy;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kStdioOneUse = "--stdio-one-use";
constexpr std::size_t kMaxHelperFileBytes = std::size_t{1} << 30;

constexpr std::string_view kHelperUnavailable = "Windows Keystead custody helper is unavailable";
constexpr std::string_view kInputUnavailable = "Windows Keystead custody helper input is unavailable";
constexpr std::string_view kOutputUnavailable = "Windows Keystead custody helper output is unavailable";
constexpr std::string_view kFrameSizeInvalid = "Windows custody frame size is invalid";
constexpr std::string_view kFrameNotWritten = "Windows custody frame could not be written";
constexpr std::string_view kFrameHeaderUnavailable = "Windows custody frame header is unavailable";
constexpr std::string_view kFrameTruncated = "Windows custody frame is truncated";
constexpr std::string_view kFrameTrailing = "Windows custody frame has trailing bytes";
constexpr std::string_view kHelperRejected = "Windows Keystead custody helper rejected the operation";
constexpr std::string_view kResponseInvalid = "Windows Keystead custody helper response is invalid";
constexpr std::string_view kBindingInvalid = "Windows Keystead custody helper response binding is invalid";
constexpr std::string_view kPayloadTooLarge = "Windows Keystead custody helper payload exceeds the size limit";

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds span) : end_(SteadyClock::now() + span) {}
  // At least one millisecond, so a stream call never reads "no time left"
  // as "no bound".
  std::chrono::milliseconds left() const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyClock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  }

 private:
  SteadyClock::time_point end_;
};

// What a helper that refused before it answered said why, in its one line
// on standard error: the sentence after the helper's prefix (the last such
// line, whole), read to the stream's end, at most the helper's bound and
// within the deadline. None where it said nothing of that form.
std::optional<std::string> helper_failure_line(platform::ByteStream& error, const Deadline& deadline) {
  if (!error.is_open()) return std::nullopt;
  std::string said;
  std::array<std::uint8_t, 4096> chunk{};
  while (said.size() < custody::kMaxCustodyHelperFailureBytes) {
    error.set_timeouts({deadline.left(), std::nullopt});
    auto got = error.read_some(chunk);
    if (!got || *got == 0) break;
    said.append(reinterpret_cast<const char*>(chunk.data()),
                std::min(*got, custody::kMaxCustodyHelperFailureBytes - said.size()));
  }
  error.close();
  constexpr std::string_view kPrefix = custody::kCustodyHelperFailurePrefix;
  std::optional<std::string> found;
  std::string_view rest(said);
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with(kPrefix) && line.size() > kPrefix.size()) {
      found = utf8_with_replacements(line.substr(kPrefix.size()));
    }
  }
  return found;
}

// The component's file, opened once without following a link and checked
// against the policy's digest; the helper is then started from this open
// file, so what runs is what was checked.
Outcome<platform::ProgramFile> verify_custody_helper_file(const WindowsCustodyComponent& component) {
  auto file = platform::open_program_file(component.path);
  if (!file) {
    switch (file.error().code) {
      case platform::PlatformErrc::not_found:
        return fail("Windows custody path is unavailable");
      case platform::PlatformErrc::is_link:
        return fail("Windows custody path is a reparse link");
      default:
        return fail("Windows custody component is unreadable");
    }
  }
  auto digest = file->sha256(kMaxHelperFileBytes);
  if (!digest) return fail("Windows custody component is unreadable");
  if (lower_hex_encode(*digest) != component.sha256) {
    return fail("Windows Keystead custody helper was substituted");
  }
  return std::move(*file);
}

std::string new_custody_request_nonce() {
  std::array<std::uint8_t, 32> nonce{};
  system_random().fill(nonce);
  return base64_encode(std::span<const std::uint8_t>(nonce));
}

// The framed request. The operation's own texts are cleared as soon as they
// are written, and every intermediate text with them.
SecretString encode_request_frame(const std::string& binding, const std::string& nonce,
                                  PortableCustodyOperation& operation) {
  std::string operation_text = custody::serialize_portable_custody_operation(operation);
  custody::zeroize_portable_custody_operation(operation);
  SecretString body;
  body.append(R"({"contract":")");
  body.append(custody::kCustodyContract);
  body.append(R"(","policyBinding":")");
  body.append(binding);
  body.append(R"(","requestNonce":")");
  body.append(nonce);
  body.append(R"(","operation":)");
  body.append(operation_text);
  body.append("}");
  custody::zeroize_text(operation_text);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::array<char, kCustodyFrameHeaderBytes> header{};
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  SecretString frame;
  frame.append(std::string_view(header.data(), header.size()));
  frame.append(body.view());
  return frame;
}

struct RunningHelper {
  platform::ChildProcess child;
  Deadline deadline;

  // A helper past its time, or one that may not begin, is ended, and reaped
  // before the caller goes on.
  Failure overran_for(std::string_view sentence) {
    child.input().close();
    child.output().close();
    (void)child.kill();
    (void)child.wait();
    return Failure{std::string(sentence)};
  }
  Failure overran() { return overran_for(kCustodyHelperStatusUnavailable); }

  // No frame could be given or taken: a helper that refused before it
  // answered (the custody folder of an earlier account of the uid, a
  // caller it does not admit, its own group not in force) said why on its
  // standard error, and that sentence takes the place of the frame's word,
  // which would only say that no frame came. Its input and output are
  // closed first, so a helper still running stops and its error stream
  // ends; it is then reaped as any abandoned one.
  Failure abandon_saying_why(std::string_view sentence) {
    child.input().close();
    child.output().close();
    const auto said = helper_failure_line(child.error_output(), deadline);
    return abandon(said ? std::string_view(*said) : sentence);
  }

  // Any other failure after the start: the pipes are closed so the helper
  // sees its input end and stops by itself; it is given the rest of the
  // deadline for that, then ended, and reaped either way.
  Failure abandon(std::string_view sentence) {
    child.input().close();
    child.output().close();
    auto status = child.wait(deadline.left());
    if (!status) {
      (void)child.kill();
      (void)child.wait();
    }
    return Failure{std::string(sentence)};
  }

  Outcome<void> write_request(const SecretString& frame) {
    if (!child.input().is_open()) return unexpected(abandon(kInputUnavailable));
    const std::size_t body = frame.size() - kCustodyFrameHeaderBytes;
    if (body < 1 || body > custody::kMaxCustodyFrame) return unexpected(abandon(kFrameSizeInvalid));
    child.input().set_timeouts({std::nullopt, deadline.left()});
    auto written = child.input().write_all(frame.bytes());
    if (!written) {
      if (written.error().code == platform::PlatformErrc::timed_out) return unexpected(overran());
      return unexpected(abandon_saying_why(kFrameNotWritten));
    }
    child.input().close();
    return {};
  }

  Outcome<SecretBytes> read_answer() {
    auto& output = child.output();
    if (!output.is_open()) return unexpected(abandon(kOutputUnavailable));
    std::array<std::uint8_t, kCustodyFrameHeaderBytes> header{};
    output.set_timeouts({deadline.left(), std::nullopt});
    if (auto got = output.read_exact(header); !got) {
      if (got.error().code == platform::PlatformErrc::timed_out) return unexpected(overran());
      return unexpected(abandon_saying_why(kFrameHeaderUnavailable));
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < header.size(); ++i) n |= std::size_t{header[i]} << (8 * i);
    if (n < 1 || n > custody::kMaxCustodyFrame) return unexpected(abandon(kFrameSizeInvalid));
    SecretBytes frame(n);
    output.set_timeouts({deadline.left(), std::nullopt});
    if (auto got = output.read_exact(frame.span()); !got) {
      if (got.error().code == platform::PlatformErrc::timed_out) return unexpected(overran());
      return unexpected(abandon(kFrameTruncated));
    }
    std::array<std::uint8_t, 1> extra{};
    output.set_timeouts({deadline.left(), std::nullopt});
    auto more = output.read_some(extra);
    if (!more) {
      if (more.error().code == platform::PlatformErrc::timed_out) return unexpected(overran());
      return unexpected(abandon(kFrameTrailing));
    }
    if (*more != 0) return unexpected(abandon(kFrameTrailing));
    return frame;
  }

  Outcome<void> wait_for_exit() {
    auto status = child.wait(deadline.left());
    if (!status) {
      if (status.error().code == platform::PlatformErrc::timed_out) return unexpected(overran());
      (void)child.kill();
      (void)child.wait();
      return fail(std::string(kCustodyHelperStatusUnavailable));
    }
    if (!status->success()) return fail(std::string(kHelperRejected));
    return {};
  }
};

// `bound` is set once the frame is an answer to this very request: what it
// says (a payload or a refusal) is the helper's word.
Outcome<SecretString> check_answer(const SecretBytes& frame, const std::string& binding, const std::string& nonce,
                                   bool& bound) {
  auto response = json::read_text(custody::wire_response_desc(),
                                  std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!response) return fail(std::string(kResponseInvalid));
  struct Wipe {
    custody::WireResponse& r;
    ~Wipe() {
      if (r.payloadBase64) custody::zeroize_text(*r.payloadBase64);
    }
  } wipe{*response};
  if (response->contract != custody::kCustodyContract || response->policyBinding != binding ||
      response->requestNonce != nonce || response->payloadBase64.has_value() == response->error.has_value()) {
    return fail(std::string(kBindingInvalid));
  }
  bound = true;
  if (response->error) return fail(*response->error);
  // The payload is decoded over its own text, which is wiped when it goes:
  // no second buffer of a large answer's size to fill and then clear.
  std::string& text = *response->payloadBase64;
  auto decoded = base64_decode_in_place(std::span<char>(text.data(), text.size()));
  if (!decoded) return fail(std::string(kCustodyPayloadInvalid));
  if (*decoded > custody::kMaxCustodyFrame) return fail(std::string(kPayloadTooLarge));
  return SecretString(std::string_view(text.data(), *decoded));
}

// Whether the operation changes what the vault keeps (a key made,
// imported, relabelled or archived, or removed): a helper ended before it
// answered may have made the change already.
bool changes_the_vault(const PortableCustodyOperation& operation) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        namespace op = custody::op;
        return std::is_same_v<T, op::GenerateKey> || std::is_same_v<T, op::ImportWif> ||
               std::is_same_v<T, op::ImportRecoveryPhrase> || std::is_same_v<T, op::GenerateFromRecoveryPhrase> ||
               std::is_same_v<T, op::UpdateKey> || std::is_same_v<T, op::RemoveKey> ||
               std::is_same_v<T, op::ImportEncryptedBackup> || std::is_same_v<T, op::ImportDeviceTransfer>;
      },
      operation);
}

template <class T>
Outcome<T> read_payload(const json::RecordDesc<T>& desc, const SecretString& payload) {
  auto read = json::read_text(desc, payload.view());
  if (!read) return fail(std::string(kCustodyPayloadInvalid));
  return std::move(*read);
}

}  // namespace

Outcome<SecretString> run_custody_round_trip(const WindowsCustodyPolicy& policy, PortableCustodyOperation operation,
                                             std::chrono::milliseconds deadline) {
  struct ClearOperation {
    PortableCustodyOperation& operation;
    ~ClearOperation() { custody::zeroize_portable_custody_operation(operation); }
  } clear{operation};
  // The helper serves one request at a time and refuses a second at once.
  // This program's own requests take turns instead, so that two run side by
  // side (a refresh reads the keys and the backup files together, and the
  // keys wait for the person's approval) never refuse each other.
  static std::mutex one_at_a_time;
  const std::lock_guard turn(one_at_a_time);
  const bool change = changes_the_vault(operation);
  auto component = custody::find_custody_component(policy, custody::kCustodyHelperRole);
  if (!component) return unexpected(component.error());
  auto file = verify_custody_helper_file(*component);
  if (!file) return unexpected(file.error());
  const std::string nonce = new_custody_request_nonce();
  const std::string binding = custody::compute_custody_policy_binding(policy);
  const SecretString frame = encode_request_frame(binding, nonce, operation);

  Deadline bound(deadline);
  platform::SpawnRequest spawn(component->path, {std::string(kStdioOneUse)});
  // Sockets, not pipes: no other process of the person's can open their
  // ends through this process's /proc entry, so none can start the helper
  // while this program is held at the spawn (with an agent it registered
  // for the helper meanwhile), nor read the request or the answer.
  spawn.stdin_mode = platform::ChildStdio::socket;
  spawn.stdout_mode = platform::ChildStdio::socket;
  // Its standard error is kept for the one line a refusal before any
  // frame leaves (read only then); a socket for the same reason as above.
  spawn.stderr_mode = platform::ChildStdio::socket;
  spawn.timeouts = {bound.left(), bound.left()};
  spawn.environment = custody::custody_helper_environment();
  // The authority asked is the one this program's agent registers with:
  // the helper hands its name to the guard, which asks that one alone.
  const std::string authority = platform::approval_authority_now();
  if (!authority.empty())
    spawn.environment->push_back(std::string(platform::kApprovalAuthorityVariable) + "=" + authority);
  auto started = platform::spawn_program_file(*file, spawn);
  if (!started) return fail(std::string(kHelperUnavailable));
  RunningHelper helper{std::move(*started), bound};

  // The helper asks for nothing before its request arrives: this program's
  // agent registers for its process first, so no other program of the
  // person's can word or answer its approvals. One that registered for it
  // first, or an authority this program cannot reach where the helper's
  // keys ask it, has the helper ended unstarted.
  auto agent = platform::answer_approvals_of_child(helper.child.pid());
  if (!agent) return unexpected(helper.overran_for(platform::child_approval_refusal(agent.error())));
  // Registered with another authority than the one named to the helper (it
  // restarted in between): nothing the helper asks would reach ours. (A
  // second lock: the key guard asks only the authority named to the helper,
  // and only while it owns the authority's name, so the helper's uses would
  // be refused there; this ends the helper before it asks.)
  if (*agent && (*agent)->authority_owner() != authority)
    return unexpected(helper.overran_for(platform::kApprovalAuthorityUnreachable));
  // Whether the helper answered, in a frame bound to this request, and then
  // ended well: what it said is then what it did.
  bool told = false;
  auto answered = [&]() -> Outcome<SecretString> {
    if (auto written = helper.write_request(frame); !written) return unexpected(written.error());
    auto answer = helper.read_answer();
    if (!answer) return unexpected(answer.error());
    // The answer is checked while the helper clears what it held and exits;
    // it counts only once the helper has ended well.
    bool for_this_request = false;
    auto checked = check_answer(*answer, binding, nonce, for_this_request);
    if (auto exited = helper.wait_for_exit(); !exited) return unexpected(exited.error());
    told = for_this_request;
    return checked;
  }();
  // The authority lost its owner while the helper ran: it forgot this
  // program's agent, and the agent ended the helper if it still ran. What
  // the helper answered before that stands: the key guard asks only the
  // authority named to the helper, and only while it owns the authority's
  // name, so an approval the helper had was this program's agent's, and a
  // change it reports was made (told refused, the person would make it
  // again). A refusal, or no answer at all, is the authority's loss; a
  // change the helper was ended in the middle of may have been made before
  // it ended, and the person is told so (the page then shows what the vault
  // holds now).
  if (*agent && (*agent)->authority_lost()) {
    if (told && answered) return answered;
    if (!told && change) return fail(std::string(kApprovalAuthorityLostDuringChange));
    return fail(std::string(platform::kApprovalAuthorityUnreachable));
  }
  return answered;
}

Outcome<SecretString> run_portable_custody_operation(PortableCustodyOperation operation) {
  auto policy = custody::load_windows_custody_policy(custody::kForegroundRole);
  if (!policy) {
    custody::zeroize_portable_custody_operation(operation);
    return unexpected(policy.error());
  }
  return run_custody_round_trip(*policy, std::move(operation));
}

Outcome<std::vector<custody::PortableKeyDescriptor>> read_portable_key_descriptors(const SecretString& payload) {
  auto read = json::read_list_text(custody::portable_key_descriptor_lenient_desc(), payload.view());
  if (!read) return fail(std::string(kCustodyPayloadInvalid));
  return std::move(*read);
}

Outcome<std::string> portable_key_listing_text(const SecretString& payload) {
  // A list that reads with no key a descriptor does not know is given as
  // the helper wrote it: writing it again would give the same list, at a
  // cost that grows with the keys (and the reading that shows it keeps no
  // text of it). One with keys the lenient reading passes over is written
  // again without them, so that only the descriptors' own members reach
  // the page.
  if (json::read_list_text(custody::portable_key_descriptor_check_desc(), payload.view())) {
    return std::string(payload.view());
  }
  auto descriptors = read_portable_key_descriptors(payload);
  if (!descriptors) return unexpected(descriptors.error());
  return custody::serialize_portable_key_descriptor_list(*descriptors);
}

Outcome<custody::PortableKeyDescriptor> read_portable_key_descriptor(const SecretString& payload) {
  return read_payload(custody::portable_key_descriptor_lenient_desc(), payload);
}

Outcome<custody::PortableRecoveryPhrasePreparation> read_recovery_phrase_preparation(const SecretString& payload) {
  return read_payload(custody::portable_recovery_phrase_preparation_desc(), payload);
}

Outcome<custody::PortableKeySignature> read_portable_key_signature(const SecretString& payload) {
  return read_payload(custody::portable_key_signature_desc(), payload);
}

Outcome<custody::KeyImportComparison> read_key_import_comparison(const SecretString& payload) {
  return read_payload(custody::key_import_comparison_desc(), payload);
}

Outcome<custody::KeyImportReceipt> read_key_import_receipt(const SecretString& payload) {
  return read_payload(custody::key_import_receipt_desc(), payload);
}

Outcome<custody::EncryptedBackupExport> read_encrypted_backup_export(const SecretString& payload) {
  return read_payload(custody::encrypted_backup_export_desc(), payload);
}

Outcome<custody::PortableKeyBundleDescriptor> read_portable_key_bundle_descriptor(const SecretString& payload) {
  return read_payload(custody::portable_key_bundle_descriptor_desc(), payload);
}

}  // namespace quillmarsh::desktop
