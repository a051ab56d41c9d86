/*
 * Judges a proof of work in two steps, first the exact form of the work object and then the hash
 * of a text rebuilt from it and the identity.
 */
#include "tests/support/admission_work_check.hpp"

#include <set>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"

namespace quillmarsh::test_support {
namespace {

const json::String* work_check_text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* found = object.find(key);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

// Needs an object, so the caller tests the kind first.
std::set<std::string> keys_of_work(const json::Value& work) {
  std::set<std::string> keys;
  for (const auto& [key, value] : work.as_object()) keys.insert(key);
  return keys;
}

}  // namespace

bool admission_work_holds(const json::Value& work, const json::Value& scope) {
  // Comparing whole sets refuses an extra member as well as a missing one.
  if (!work.is_object() || keys_of_work(work) != std::set<std::string>{"algorithm", "issuedAtMinute", "nonce"}) {
    return false;
  }
  const auto* algorithm = work_check_text_member(work, "algorithm");
  const auto* minute = work_check_text_member(work, "issuedAtMinute");
  const auto* nonce = work_check_text_member(work, "nonce");
  if (algorithm == nullptr || *algorithm != "sha256-leading-zero-bits" || minute == nullptr || minute->empty() ||
      nonce == nullptr || nonce->size() != 32 ||
      nonce->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  std::string text = "quillmarsh.device-native-desktop-admission-work.v1\n";
  // The order of these names fixes the order of lines in the hashed text.
  for (const char* key : {"platform", "applicationId", "signerIdentity", "appInstanceId", "appInstancePublicKey"}) {
    const auto* value = work_check_text_member(scope, key);
    if (value == nullptr) return false;
    text += *value + "\n";
  }
  text += *minute + "\n" + *nonce + "\n";
  // Bits count from the top of the first byte: a digest starting 00 00 3f passes, and one starting
  // 00 00 40 has just 17 zero bits and fails.
  const auto digest = crypto::sha256(text);
  // 18 leading zero bits: two zero bytes, then a byte below 0x40.
  return digest[0] == 0 && digest[1] == 0 && digest[2] < 0x40;
}

}  // namespace quillmarsh::test_support
