#pragma once

// The custody helper's installation as the custody fuzz targets and their
// seed maker know it: the policy of a private state folder, the recovery
// phrase the vault holds, and the requests that fill the vault every input
// starts from (that phrase and one generated key).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/secret.hpp"
#include "base/crypto/bip39.hpp"
#include "base/encoding/base64.hpp"
#include "core/custody/custody_operation.hpp"
#include "core/custody/custody_policy.hpp"

namespace quillmarsh::fuzz {

inline custody::WindowsCustodyPolicy custody_fuzz_policy(std::string state_root) {
  custody::WindowsCustodyPolicy p;
  p.contract = std::string(custody::kCustodyPolicyContract);
  p.version = 1;
  p.custodyMode = std::string(custody::kCustodyMode);
  p.installationIdentity = "fuzz-installation";
  p.installationNonce = base64url_encode(std::string(32, 'n'));
  p.appContainerSidSha256 = std::string(64, 'a');
  p.stateRoot = std::move(state_root);
  p.components = {{"foreground", "/opt/q/quillmarsh-desktop", std::string(64, 'b')},
                  {"custody_helper", "/opt/q/quillmarsh-keystead-custody-helper", std::string(64, 'c')}};
  return p;
}

// The twelve words of sixteen fixed bytes of entropy.
inline std::string custody_fuzz_phrase() {
  std::array<std::uint8_t, 16> entropy{};
  for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  return std::string(crypto::bip39_phrase_from_entropy(entropy)->view());
}

// Words 3, 8 and 12 of a phrase, as the person confirms them.
inline std::vector<std::string> confirmation_words(const std::string& phrase) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const auto end = phrase.find(' ', start);
    words.push_back(phrase.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {words.at(2), words.at(7), words.at(11)};
}

// The passphrase of the encrypted backup the frame target makes of its vault.
inline constexpr std::string_view kCustodyFuzzPassphrase = "a long enough backup passphrase";

inline custody::PortableKeyCreateRequest custody_fuzz_key_request(std::string label) {
  return {std::move(label), "mainnet", "signin", "signin", "identity"};
}

// The operations that fill the vault every input starts from.
inline std::vector<custody::PortableCustodyOperation> custody_fuzz_vault_operations() {
  const std::string phrase = custody_fuzz_phrase();
  namespace op = custody::op;
  return {op::ImportRecoveryPhrase{custody_fuzz_key_request("Phrase key"), phrase, confirmation_words(phrase)},
          op::GenerateKey{custody_fuzz_key_request("Signing key")}};
}

}  // namespace quillmarsh::fuzz
