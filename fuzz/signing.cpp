// Reads arbitrary bytes as the records of signing: the signing intent and
// its bindings, the broker request and result, the home native request and
// the optional contact-point binding kept with a host key. Each keeps the
// record roads (record_roads.hpp); an intent that reads is checked against a
// fixed requester (the check may refuse, never crash) and its hash is the
// hash of the same intent read back; a broker request that reads is
// checked the same way. No intent passes either verification while no
// attestation key is trusted, and so no intent is signed by this computer's
// host key, under the key's own scope (the intent's hub, this principal and
// app instance) or any other: the host key's helper is never asked.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time/clock.hpp"
#include "core/installation/record_writers.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/signing/broker_request.hpp"
#include "core/signing/signing_intent.hpp"
#include "core/signing/signing_records.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::signing;
using fuzz::check;

template <class T>
auto text_reader(const json::RecordDesc<T>& desc) {
  return [&desc](std::string_view text) { return json::read_text(desc, text); };
}

constexpr UtcTime kNow = UtcTime::from_unix_seconds(1'800'000'000);

const services::ActorRequestIdentity kIdentity{
    "principal-1", "space-1", "registration-1", "app-instance-1", "windows", "com.tarnwick.desktop.quillmarsh",
    "signer-1",    1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kKeysteadSigningIntent, text, text_reader(kKeysteadSigningIntent));
  fuzz::check_record_roads(kContactPointMutationIntentBinding, text, text_reader(kContactPointMutationIntentBinding));
  fuzz::check_record_roads(kProtectedProfileEnrollmentIntentBinding, text, text_reader(kProtectedProfileEnrollmentIntentBinding));
  fuzz::check_record_roads(kBrokerRequest, text, text_reader(kBrokerRequest));
  fuzz::check_record_roads(kBrokerResult, text, text_reader(kBrokerResult));
  fuzz::check_record_roads(kHomeNativeKeysteadRequest, text, text_reader(kHomeNativeKeysteadRequest));

  if (auto binding = installation::read_optional_contact_point_mutation_binding(text); binding && *binding) {
    auto again = json::read_text(kContactPointMutationIntentBinding,
                                 json::write_text(kContactPointMutationIntentBinding, **binding));
    check(again && json::write_text(kContactPointMutationIntentBinding, *again) ==
                       json::write_text(kContactPointMutationIntentBinding, **binding));
  }

  // The helper reads whatever bytes a caller shows it: a kind comes only
  // from a whole canonical text, which begins with the contract's line.
  if (read_signing_intent_operation_kind(text)) check(text.starts_with("contract="));

  const BrokerRequest* broker = nullptr;
  auto broker_request = json::read_text(kBrokerRequest, text);
  if (broker_request) broker = &*broker_request;
  if (auto intent = json::read_text(kKeysteadSigningIntent, text)) {
    auto again = json::read_text(kKeysteadSigningIntent, json::write_text(kKeysteadSigningIntent, *intent));
    check(again && signing_intent_hash(*again) == signing_intent_hash(*intent));
    check(signing_intent_hash(*intent).size() == 64);
    // The kind the custody helper names a host signing by is the intent's
    // own, read back from the canonical text it signs; an intent of another
    // contract names no kind at all.
    const auto kind = read_signing_intent_operation_kind(signing_intent_canonical_text(*intent));
    if (intent->contract == kSigningIntentContract) {
      check(kind && *kind == intent->operationKind);
    } else {
      check(!kind);
    }
    // An intent's attestation is checked against the trusted keys; with
    // none trusted, no intent may pass either check.
    const TrustedAttestationKeys keys;
    const SigningIntentContext context{kIdentity, broker, keys, kNow};
    check(!verify_signing_intent(*intent, context).has_value());
    check(!verify_general_signing_intent(*intent, context).has_value());
    // The host key under the scope the intent names, and under another; its
    // helper names no program, so a signing that asked it would fail there
    // with a sentence of its own.
    const ManualClock clock(kNow);
    const keystead::HostSigningInputs inputs{kIdentity, keys, clock};
    for (const bool fits : {true, false}) {
      auto scope =
          keystead::keystead_host_key_scope(intent->actorHubId, kIdentity.principalId, kIdentity.appInstanceId);
      keystead::ProtectedHostKey key{
          {"/nonexistent/protected-helper", std::string(64, '0'), "keystead_host", "linux",
           fits && scope ? *scope : std::string("another-scope")},
          {}};
      const auto unasked = [](const auto& signed_or_not) {
        return !signed_or_not &&
               signed_or_not.error().kind() != services::CoreErrorKind::FirstNativeHostUserPresenceUnavailable;
      };
      check(unasked(keystead::host_sign_general_intent(key, *intent, inputs)));
      check(unasked(keystead::host_sign_signing_intent(key, *intent, inputs)));
    }
  }
  if (auto request = json::read_text(kHomeNativeKeysteadRequest, text)) (void)verify_broker_request(*request, kNow);
  return 0;
}
