// A protected P-256 helper for tests. It speaks the helper's command line
// and answer, and keeps its key in the platform key storage: in the TPM
// named by QM_TEST_HELPER_TCTI (swtpm in tests) or, without it, in the
// software provider. Every signature asks the presence approver first,
// which answers as QM_TEST_HELPER_PRESENCE says ("approve", "cancel",
// "decline"). QM_TEST_HELPER_MODE makes it misbehave the ways the caller
// must survive. QM_TEST_HELPER_SIGNED_LOG names a file that gets one line
// for every signature made, so a test can tell that one was ("signed
// shown" when the caller showed the request it signs, whose digest the
// helper checks as the real one does), and QM_TEST_HELPER_ENV_LOG one that
// gets the helper's whole environment.
//
// These settings are read from the file beside the program
// ("<program>.script", one NAME=value a line), not the environment: the
// desktop starts the helper with an environment of its own making.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/value.hpp"
#include "tests/programs/program_script.hpp"
#include "base/json/writer.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace {

using namespace quillmarsh;

std::string env(const char* name) { return test_programs::script_value(name); }

class EnvironmentApprover final : public platform::PresenceApprover {
 public:
  platform::PresenceOutcome request_presence(const platform::PresenceRequest&) override {
    const auto answer = env("QM_TEST_HELPER_PRESENCE");
    if (answer == "cancel") return platform::PresenceOutcome::Cancelled;
    if (answer == "decline") return platform::PresenceOutcome::Declined;
    return answer == "approve" ? platform::PresenceOutcome::Approved : platform::PresenceOutcome::Cancelled;
  }
};

struct Answer {
  std::string state;
  std::string public_key;
  std::string signature;
};

int emit(const std::map<std::string, std::string>& args, const Answer& answer) {
  const auto mode = env("QM_TEST_HELPER_MODE");
  json::Value::Object out{{"contract", "quillmarsh.desktop.protected-p256-helper-response.v2"},
                          {"state", answer.state},
                          {"purpose", args.at("--purpose")},
                          {"keyScope", mode == "wrong_scope" ? std::string(64, '0') : args.at("--key-scope")}};
  // A refusal carries the key members empty (or, in the "bare" modes, leaves
  // them out); an answer with a key names its mechanisms.
  if (mode != "locked_bare" && mode != "describe_bare") {
    out["publicKey"] = "";
    out["custodyMechanism"] = "";
    out["userPresenceMechanism"] = "";
  }
  if ((!answer.public_key.empty() && mode != "describe_bare") || mode == "locked_with_key") {
    out["publicKey"] = answer.public_key.empty() ? std::string("p256:x963:") : answer.public_key;
    out["custodyMechanism"] =
        mode == "windows_mechanism" ? "windows_tpm2_p256_non_exportable" : "linux_tpm2_p256_non_exportable";
    out["userPresenceMechanism"] = "linux_polkit_pam_one_use";
  }
  if (!answer.signature.empty()) out["signature"] = answer.signature;
  const std::string text = json::write_compact(json::Value(std::move(out))) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return mode == "exit1" ? 1 : 0;
}

std::string public_key_text(platform::KeyHandle& key) {
  auto blob = key.export_public(platform::kEccPublicBlob);
  if (!blob || blob->size() != 72) return {};
  std::vector<std::uint8_t> point{4};
  point.insert(point.end(), blob->begin() + 8, blob->end());
  auto parsed = crypto::P256PublicKey::from_uncompressed(point);
  return parsed ? crypto::p256_public_key_text(*parsed) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  const bool shows = argc == 15 && args.size() == 7 && args.contains("--request-bytes");
  if ((argc != 13 && !shows) || (!shows && args.size() != 6) ||
      args["--contract"] != "quillmarsh.desktop.protected-p256-helper-request.v2") {
    return 2;
  }
  // A signing begins at its caller's start byte, as the real helper's does.
  const std::string& operation_asked = args["--operation"];
  if (operation_asked != "describe" && operation_asked != "initialize" && std::fgetc(stdin) != 0x01) return 2;
  // The request shown is the request signed, or nothing is signed.
  if (shows) {
    std::string shown(std::stoul(args["--request-bytes"]), '\0');
    if (std::fread(shown.data(), 1, shown.size(), stdin) != shown.size() || std::fgetc(stdin) != EOF ||
        lower_hex_encode(crypto::sha256(shown)) != args["--sha256"]) {
      return 2;
    }
  }
  if (const auto log = env("QM_TEST_HELPER_ENV_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::trunc);
    for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << '\n';
  }
  const auto mode = env("QM_TEST_HELPER_MODE");
  if (mode == "silent") return 0;
  if (mode == "sleep") std::this_thread::sleep_for(std::chrono::seconds(30));
  if (mode == "flood") {
    const std::string block(4096, 'x');
    for (int i = 0; i < 5; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  if (mode == "locked" || mode == "locked_with_key" || mode == "locked_bare") return emit(args, {"locked", "", ""});

  platform::KeyStorageSettings settings;
  settings.key_folder = env("QM_TEST_HELPER_KEY_FOLDER");
  const auto tcti = env("QM_TEST_HELPER_TCTI");
  if (!tcti.empty()) settings.tpm_tcti = tcti;
  settings.presence = std::make_shared<EnvironmentApprover>();
  auto storage = platform::make_key_storage(settings);
  auto provider = storage->open_provider(tcti.empty() ? platform::kSoftwareKeyStorageProvider
                                                       : platform::kPlatformCryptoProvider);
  if (!provider) return emit(args, {"unavailable", "", ""});
  const std::string key_name = "host-" + args["--key-scope"].substr(0, 32);
  const auto operation = args["--operation"];

  auto key = (*provider)->open_key(key_name);
  if (!key && operation == "initialize") {
    auto pending = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, key_name);
    if (!pending) return emit(args, {"unavailable", "", ""});
    const auto policy = platform::encode_ui_policy(
        {.version = 1,
         .flags = platform::kUiProtectKeyFlag | platform::kUiForceHighProtectionFlag,
         .creation_title = "Quillmarsh",
         .friendly_name = "Keystead host key",
         .description = "Approve this use of the Keystead host key"});
    if (!(*pending)->set_property(platform::kUiPolicyProperty, policy) || !(*pending)->finalize()) {
      return emit(args, {"unavailable", "", ""});
    }
    key = std::move(pending);
  }
  if (!key) return emit(args, {"unavailable", "", ""});
  const auto public_key = public_key_text(**key);
  if (public_key.empty()) return emit(args, {"unavailable", "", ""});
  if (operation == "describe" || operation == "initialize") return emit(args, {"ready", public_key, ""});

  auto digest = hex_decode(args["--sha256"]);
  if (!digest || digest->size() != 32) return 2;
  auto signature = (*key)->sign_hash(*digest);
  if (!signature) {
    const bool cancelled = signature.error() == platform::KeyStorageError::PresenceCancelled ||
                           signature.error() == platform::KeyStorageError::PresenceDeclined;
    return emit(args, {cancelled ? "cancelled" : "unavailable", "", ""});
  }
  if (const auto log = env("QM_TEST_HELPER_SIGNED_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::app) << (shows ? "signed shown\n" : "signed\n");
  }
  if (mode == "bad_signature") (*signature)[10] ^= 0x01;
  return emit(args, {"signed", public_key, base64url_encode(std::span<const std::uint8_t>(*signature))});
}
