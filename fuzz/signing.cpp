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
//
// The custody helper words a host signing's approval by the request it is
// shown, by the rules written here (helper_use_rule): a signing intent's
// canonical text (its 21 lines, then the contact point's 11 or the
// protected enrollment's 7 where the text goes on with them, each its name,
// "=", canonical unpadded base64url of its value and a line feed, of the
// signing intent's contract and nothing after) asks in its kind's words
// where the kind is one of four, a text beginning with one of the four
// authorization lines in that authorization's words, and anything else in
// the generic words. The seeds "made-shown-*" stand on each of them and
// one off (a kind unnamed, a line cut, one byte more, a line one short).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/clock.hpp"
#include "core/installation/record_writers.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/signing/broker_request.hpp"
#include "core/signing/signing_intent.hpp"
#include "core/signing/signing_records.hpp"
#include "custody-helper/src/p256_mode.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::signing;
using fuzz::check;

template <class T>
auto text_reader(const json::RecordDesc<T>& desc) {
  return [&desc](std::string_view text) { return json::read_text(desc, text); };
}

// The helper's words, byte for byte, and what asks in each.
constexpr std::string_view kGenericUse = "sign a Keystead request of this device";
constexpr std::pair<std::string_view, std::string_view> kKindUses[] = {
    {"public_key_binding", "bind this device to your account as its Keystead host"},
    {"web_signin", "approve a web sign-in"},
    {"runtime_signin", "approve an application's sign-in request"},
    {"contact_point_mutation", "change your account's contact points"},
};
constexpr std::pair<std::string_view, std::string_view> kTextUses[] = {
    {"quillmarsh.protected-domain-enrollment-consent.controller.v1\n", "approve a protected Actor enrollment"},
    {"quillmarsh.userauth.authority-transition-native-approval.v1\n", "approve moving your account to a new Actor"},
    {"quillmarsh.protected-recovery-promotion-authorization.v1\n", "install a replacement Actor writer"},
    {"quillmarsh.protected-recovery-promotion-preparation-authorization.v1\n", "prepare a replacement Actor writer"},
};

// Unpadded base64url that is the one text of its bytes: its alphabet only,
// never one character over a whole group of 4, and the last character's
// unused bits clear.
std::optional<std::string> canonical_base64url(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int d = digit(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

// The values of the lines named, in their order, taken off the text's front.
bool take_lines(std::string_view& text, std::initializer_list<std::string_view> names, std::vector<std::string>& values) {
  for (const auto name : names) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return false;
    const auto line = text.substr(0, end);
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != '=') return false;
    auto value = canonical_base64url(line.substr(name.size() + 1));
    if (!value) return false;
    values.push_back(std::move(*value));
    text.remove_prefix(end + 1);
  }
  return true;
}

// The kind a signing intent's canonical text names, read by the text's rules.
std::optional<std::string> intent_text_kind(std::string_view text) {
  std::vector<std::string> values;
  if (!take_lines(text,
                  {"contract", "intentId", "actorHubId", "actorRegistrationRef", "requestedKeyRef",
                   "requestedKeyClass", "operationKind", "audience.kind", "audience.id",
                   "networkContext.chainNetworkId", "networkContext.runtimeFamilyId",
                   "networkContext.runtimeNetworkLaneId", "payloadHash.algorithm", "payloadHash.value",
                   "humanSummary.title", "humanSummary.effect", "humanSummary.risk", "requiresInteractiveApproval",
                   "nonce", "createdAt", "expiresAt"},
                  values) ||
      values[0] != "quillmarsh.keystead.signing-intent.v1") {
    return std::nullopt;
  }
  const std::string kind = values[6];
  if (text.starts_with("contactPoint.") &&
      !take_lines(text,
                  {"contactPoint.operation", "contactPoint.principalId", "contactPoint.subjectId",
                   "contactPoint.scope", "contactPoint.controllerPublicKey", "contactPoint.proposedSetDigest",
                   "contactPoint.proposedRevision", "contactPoint.currentSetDigest", "contactPoint.currentRevision",
                   "contactPoint.platform", "contactPoint.requestDigest"},
                  values)) {
    return std::nullopt;
  }
  if (text.starts_with("protectedProfileEnrollment.") &&
      !take_lines(text,
                  {"protectedProfileEnrollment.enrollmentId", "protectedProfileEnrollment.localApprovingPrincipalId",
                   "protectedProfileEnrollment.memberId", "protectedProfileEnrollment.proposalDigest",
                   "protectedProfileEnrollment.initialClosureDigest",
                   "protectedProfileEnrollment.controllerPublicKey", "protectedProfileEnrollment.consent"},
                  values)) {
    return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  return kind;
}

// The words the helper asks in for a request it is shown.
std::string_view helper_use_rule(std::string_view shown) {
  if (const auto kind = intent_text_kind(shown)) {
    for (const auto& [named, use] : kKindUses) {
      if (named == *kind) return use;
    }
    return kGenericUse;
  }
  for (const auto& [line, use] : kTextUses) {
    if (shown.starts_with(line)) return use;
  }
  return kGenericUse;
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
  check(custody_helper::host_sign_use(text) == helper_use_rule(text));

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
