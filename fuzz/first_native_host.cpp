// Reads arbitrary bytes as the records of first native host activation: the
// actor service's challenge and receipt, the activation request, and the
// prepared activation kept in the credential store. Each must keep the
// record roads (record_roads.hpp); a challenge that passes its own checks
// has a well-formed reference and the digest of its own 32 bytes, and so
// does the activation request its stored body holds. A receipt the check accepts is judged by the receipt's
// rules, written here: its contract, an activation reference of "knha_" and
// 48 lowercase hexadecimal digits, this app instance's host and revocation
// references, the state "active", and a registration time in the canonical
// UTC form no later than 30 seconds past now.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

template <class T>
auto text_reader(const quillmarsh::json::RecordDesc<T>& desc) {
  return [&desc](std::string_view text) { return quillmarsh::json::read_text(desc, text); };
}

bool receipt_holds(const quillmarsh::host::FirstNativeKeysteadHostActivationReceipt& r, std::string_view instance,
                   quillmarsh::UtcTime now) {
  const auto registered = quillmarsh::parse_rfc3339(r.registeredAt);
  return r.contract == "quillmarsh.keystead.first-native-host-activation-receipt.v1" &&
         r.activationRef.starts_with("knha_") &&
         quillmarsh::is_lowercase_hex(std::string_view(r.activationRef).substr(5), 48) && r.appInstanceId == instance &&
         r.hostRef == "keystead-host:" + std::string(instance) && r.state == "active" &&
         r.revocationRef == "keystead-app:" + std::string(instance) && r.registeredAt.size() == 20 &&
         r.registeredAt[10] == 'T' && r.registeredAt[19] == 'Z' && registered &&
         *registered <= now + std::chrono::seconds(30);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::host;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kFirstNativeKeysteadHostChallenge, text, text_reader(kFirstNativeKeysteadHostChallenge));
  fuzz::check_record_roads(kFirstNativeKeysteadHostActivationReceipt, text,
                           text_reader(kFirstNativeKeysteadHostActivationReceipt));
  fuzz::check_record_roads(kFirstNativeKeysteadHostActivationRequest, text,
                           text_reader(kFirstNativeKeysteadHostActivationRequest));
  fuzz::check_record_roads(kPendingFirstNativeKeysteadHostActivation, text,
                           text_reader(kPendingFirstNativeKeysteadHostActivation));

  const UtcTime now = UtcTime::from_unix_seconds(1'772'359'200);  // 2026-03-01T10:00:00Z
  const auto& identity = fuzz::kSignedInIdentity;
  if (auto challenge = json::read_text(kFirstNativeKeysteadHostChallenge, text)) {
    if (verify_first_native_host_challenge(*challenge)) {
      check(challenge->contract == kFirstNativeHostChallengeContract);
      check(is_valid_challenge_ref(challenge->challengeRef));
      // 32 bytes in canonical unpadded URL-safe base64 (43 characters), and
      // the digest is "sha256:" and the lowercase hexadecimal SHA-256 of
      // those bytes.
      auto bytes = base64url_decode(challenge->challenge);
      check(challenge->challenge.size() == 43 && bytes && bytes->size() == 32);
      check(challenge->challengeDigest == "sha256:" + crypto::to_hex(crypto::sha256(*bytes)));
    }
    // A current challenge is a valid one.
    if (check_first_native_host_challenge_current(*challenge, now)) {
      check(verify_first_native_host_challenge(*challenge).has_value());
    }
  }
  if (auto pending = json::read_text(kPendingFirstNativeKeysteadHostActivation, text)) {
    fuzz::check_record_roads(kFirstNativeKeysteadHostActivationRequest, pending->activationBody,
                             text_reader(kFirstNativeKeysteadHostActivationRequest));
    (void)fuzz::passed(check_pending_first_native_host_activation(*pending, "realm-main", identity,
                                                                 "p256:x963:BAAA"));
  }
  if (auto receipt = json::read_text(kFirstNativeKeysteadHostActivationReceipt, text)) {
    if (fuzz::passed(verify_first_native_host_activation_receipt(*receipt, identity, now))) {
      check(receipt_holds(*receipt, identity.appInstanceId, now));
    }
  }
  return 0;
}
