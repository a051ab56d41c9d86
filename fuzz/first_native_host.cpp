// Reads arbitrary bytes as the records of first native host activation: the
// actor service's challenge and receipt, the activation request, and the
// prepared activation kept in the credential store. Each must keep the
// record roads (record_roads.hpp); a challenge that passes its own checks
// has a well-formed reference, and so does the activation request its
// stored body holds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/host/first_native_host.hpp"
#include "fuzz/record_roads.hpp"

namespace {

template <class T>
auto text_reader(const quillmarsh::json::RecordDesc<T>& desc) {
  return [&desc](std::string_view text) { return quillmarsh::json::read_text(desc, text); };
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

  if (auto challenge = json::read_text(kFirstNativeKeysteadHostChallenge, text)) {
    if (verify_first_native_host_challenge(*challenge)) {
      check(challenge->contract == kFirstNativeHostChallengeContract);
      check(is_valid_challenge_ref(challenge->challengeRef));
    }
  }
  if (auto pending = json::read_text(kPendingFirstNativeKeysteadHostActivation, text)) {
    fuzz::check_record_roads(kFirstNativeKeysteadHostActivationRequest, pending->activationBody,
                             text_reader(kFirstNativeKeysteadHostActivationRequest));
  }
  return 0;
}
