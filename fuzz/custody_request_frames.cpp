// Reads arbitrary bytes as what reaches the custody helper's standard input
// once its caller is admitted, and serves it as the helper does: the frame,
// the request's contract, binding and nonce, then the operation against a
// real vault (the key storage on a private software TPM, its approver saying
// yes) in a private state folder. The first byte picks the form: even, the
// rest is the input stream as it comes; odd, the rest is a request body that
// the target frames itself after filling in what only this run knows: its
// policy binding for "@binding@"; the vault's first key for "@key-ref@"; an
// encrypted backup of the vault's keys, its descriptor and a device-transfer
// bundle of them (both made before the last key was removed again) for
// "@backup@", "@backup-descriptor@" and "@transfer-bundle@"; and the review
// of that backup against the vault for "@backup-comparison-hash@",
// "@backup-confirmation@" and ["@backup-acknowledgements@"]. Every input
// starts from the same vault (one key and a recovery phrase), so one input's
// change does not steer the next.
// What must hold: whatever the bytes, the helper either refuses with a
// sentence and writes nothing, or writes exactly one frame whose answer
// names the contract, this policy's binding and the request's own nonce.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/executor.hpp"
#include "custody-helper/src/request_server.hpp"
#include "custody-helper/src/vault.hpp"
#include "custody-helper/src/wire.hpp"
#include "fuzz/custody_vault.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::custody_helper;
using fuzz::check;

constexpr std::size_t kLargestInput = 60000;  // within one socket buffer

struct Pair {
  platform::ByteStream a;
  platform::ByteStream b;
};

Pair socket_pair() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // Big enough for the largest input and answer, so nothing blocks.
  for (const int fd : fds) {
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const platform::StreamTimeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(5)};
  return {platform::ByteStream(fds[0], platform::ByteStream::Kind::socket, timeouts),
          platform::ByteStream(fds[1], platform::ByteStream::Kind::socket, timeouts)};
}

struct Helper {
  fuzz::ScratchFolder tpm_folder;
  std::unique_ptr<testing::Swtpm> tpm = testing::Swtpm::start(tpm_folder.root() / "tpm");
  fuzz::ScratchFolder folder;
  std::unique_ptr<platform::KeyStorage> storage;
  std::unique_ptr<DeterministicRandom> random;
  ManualClock clock{UtcTime::from_unix_seconds(1'900'000'000)};
  custody::WindowsCustodyPolicy policy;
  std::string binding;
  std::vector<std::pair<std::string, std::string>> words;  // placeholders of the bodies
  std::string backup_json;
  fuzz::ScratchFolder pristine;  // the filled vault's state folder, as it was

  Helper() {
    check(tpm != nullptr);
    // The approver says yes to every use.
    storage = platform::make_key_storage(
        {tpm->tcti(), tpm_folder.root() / "keys", std::make_shared<testing::ScriptedPresenceApprover>()});
    restart_random();
    policy = fuzz::custody_fuzz_policy(folder.path("state"));
    binding = custody::compute_custody_policy_binding(policy);
    std::filesystem::create_directories(folder.root() / "state");
    for (auto& operation : fuzz::custody_fuzz_vault_operations()) {
      const CustodyContextScope scope(policy);
      check(execute_portable_custody_operation(std::move(operation)).has_value());
    }
    // What a request may name that only this vault knows: its first key,
    // an encrypted backup and a device-transfer bundle of its keys.
    {
      const CustodyContextScope scope(policy);
      auto state = load_portable_vault();
      check(state && !state->records.empty());
      std::vector<std::string> refs;
      for (const auto& record : state->records) refs.push_back(record.descriptor.keyRef);
      clear_portable_vault_state(*state);
      words.emplace_back("@key-ref@", refs.front());
      auto backup = export_encrypted_backup(refs, true, "host-1", true, fuzz::kCustodyFuzzPassphrase);
      check(backup.has_value());
      backup_json = backup->envelopeJson;
      std::string quoted;
      json::write_string(quoted, backup->envelopeJson);
      words.emplace_back("@backup@", quoted.substr(1, quoted.size() - 2));
      words.emplace_back("@backup-descriptor@", json::write_text(portable_key_bundle_descriptor_desc(), backup->descriptor));
      auto bundle = build_portable_key_bundle(refs, true, "host-1", true, true);
      check(bundle.has_value());
      words.emplace_back("@transfer-bundle@", json::write_text(portable_key_bundle_desc(), *bundle));
      zeroize_portable_key_bundle(*bundle);
    }
    // The last key leaves the vault again, so the backup and the transfer
    // bring a key the vault lacks.
    {
      const CustodyContextScope scope(policy);
      auto state = load_portable_vault();
      check(state && !state->records.empty());
      const std::string last = state->records.back().descriptor.keyRef;
      clear_portable_vault_state(*state);
      check(execute_portable_custody_operation(custody::op::RemoveKey{last, "REMOVE " + last}).has_value());
    }
    {
      const CustodyContextScope scope(policy);
      // What the person reviews before the backup is imported again.
      auto comparison = compare_encrypted_backup(backup_json, fuzz::kCustodyFuzzPassphrase);
      check(comparison.has_value());
      words.emplace_back("@backup-comparison-hash@", comparison->comparisonHash);
      std::string confirmation;
      json::write_string(confirmation, comparison->confirmationText);
      words.emplace_back("\"@backup-confirmation@\"", confirmation);
      std::string acknowledgements = "[";
      for (const auto& ack : comparison->requiredAcknowledgements) {
        if (acknowledgements.size() > 1) acknowledgements += ',';
        json::write_string(acknowledgements, ack);
      }
      words.emplace_back("[\"@backup-acknowledgements@\"]", acknowledgements + "]");
    }
    std::filesystem::copy(folder.root() / "state", pristine.root() / "state",
                          std::filesystem::copy_options::recursive);
  }
  // Puts the filled vault back, with the modes the helper checks.
  void restore() {
    folder.clear();
    std::filesystem::copy(pristine.root() / "state", folder.root() / "state",
                          std::filesystem::copy_options::recursive);
  }
  // The same randomness for every input.
  void restart_random() {
    random = std::make_unique<DeterministicRandom>(7);
    set_vault_services(VaultServices{storage.get(), random.get(), &clock});
  }
};

Helper& helper() {
  static Helper h;
  return h;
}

std::string replaced(std::string text, std::string_view word, std::string_view by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
  return text;
}

std::string framed(std::string body, const Helper& h) {
  body = replaced(std::move(body), "@binding@", h.binding);
  for (const auto& [word, by] : h.words) body = replaced(std::move(body), word, by);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kLargestInput) return 0;
  Helper& h = helper();
  h.restart_random();
  h.restore();

  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string stream = data[0] % 2 == 0 ? std::string(rest) : framed(std::string(rest), h);
  auto in = socket_pair();
  auto out = socket_pair();
  check(in.a.write_all(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size())).has_value());
  in.a.close();

  auto served = serve_checked_request(h.policy, in.b, out.a, std::chrono::seconds(5));
  out.a.close();
  std::array<std::uint8_t, 4> header{};
  auto got = out.b.read_exact(header);
  if (!served) {
    check(!served.error().message.empty() && !got);
    return 0;
  }
  check(got.has_value());
  const std::uint32_t n = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                          static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  std::string body(n, '\0');
  check(out.b.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size())).has_value());
  auto answer = json::read_text(custody::wire_response_desc(), body);
  check(answer && answer->contract == custody::kCustodyContract && answer->policyBinding == h.binding);
  check(answer->payloadBase64.has_value() != answer->error.has_value());
  // The request that was answered carried the answer's nonce.
  const std::string_view sent = std::string_view(stream).substr(4);
  auto request = deserialize_wire_request(sent);
  check(request && request->requestNonce == answer->requestNonce);
  zeroize_portable_custody_operation(request->operation);
  return 0;
}
