// Reads arbitrary bytes as the authentication service's native web sign-in
// presentation: every reading road agrees, and a presentation that reads is
// checked without fault; one the check accepts has the expected id and the
// digest recomputed over its request. The same bytes are the Actor's answer
// consuming a web sign-in intent's approval, checked against the intent
// with its actor key trusted (a test key; the seed maker signs with it),
// and the Actor's answer giving that intent with its scope, matched against
// an actor intent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/time/rfc3339.hpp"
#include "core/signing/native_web_signin.hpp"
#include "fuzz/answer_shapes.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes as the Actor's answer to the consumed approval of a web
  // sign-in intent, checked with no key trusted (none passes) and with the
  // actor key of the intent trusted: one that passes is the approval it
  // received, signed by that key.
  if (auto answer = json::parse(text)) {
    const signing::TrustedAttestationKeys none;
    auto approved = signing::verify_web_signin_approval(*answer, signing::WebSigninIntent{}, fuzz::kSignedInIdentity, none);
    check(!approved && !approved.error().sentence().empty());
    static const auto web = fuzz::answer_shapes::web_signin_intent();
    static const auto trusted = fuzz::answer_shapes::web_signin_trusted_keys();
    auto trusted_approval = signing::verify_web_signin_approval(*answer, web, fuzz::kSignedInIdentity, trusted);
    if (trusted_approval) {
      check(*trusted_approval == *answer->find("webSigninApproval"));
      check(!signing::verify_web_signin_approval(*answer, web, fuzz::kSignedInIdentity, none).has_value());
    } else {
      check(!trusted_approval.error().sentence().empty());
    }
  }
  // The same bytes as the Actor's answer to the web sign-in intent request
  // (the intent with its scope beside it), matched against the envelope's
  // actor intent ("actorIntent" beside them, or the answer itself); and as
  // an approval sent back, which goes without its signature.
  if (auto answer = json::parse(text)) {
    const json::Value* beside = answer->is_object() ? answer->find("actorIntent") : nullptr;
    const json::Value actor_intent = beside != nullptr ? *beside : *answer;
    json::Value intent_answer = *answer;
    if (intent_answer.is_object()) intent_answer.as_object().erase("actorIntent");
    auto web = signing::split_web_signin_intent(std::move(intent_answer));
    if (web) {
      if (signing::web_signin_intent_matches(*web, actor_intent)) {
        check(web->scope.expiresAt == web->intent.expiresAt && web->intent.payloadHash.value == web->scope.requestDigest);
      }
    } else {
      check(!web.error().sentence().empty());
    }
    const json::Value body = signing::web_signin_approval_body(*answer);
    const json::Value* sent = body.find("webSigninApproval");
    check(sent != nullptr && (!sent->is_object() || sent->find("signature") == nullptr));
  }
  const auto& desc = signing::native_web_signin_envelope_desc();
  fuzz::check_record_roads(desc, text, [&](std::string_view t) { return json::read_text(desc, t); });
  auto envelope = json::read_text(desc, text);
  if (!envelope) return 0;
  // The digest a presentation's request is checked against: SHA-256 in hex.
  check(signing::native_web_signin_request_digest(envelope->request).size() == 64);
  const ManualClock clock(*parse_rfc3339("2026-03-01T10:00:00Z"));
  auto checked = signing::verify_native_web_signin_presentation(envelope->request.requestId, *envelope, "realm-main",
                                                                clock);
  if (checked) {
    check(envelope->request.actorRealm == "realm-main");
    check(signing::native_web_signin_request_digest(envelope->request) == envelope->request.requestDigest);
  } else {
    check(!checked.error().message.empty());
  }
  (void)signing::userauth_native_requests_url(envelope->request.requestId, *Url::parse("https://auth.example/"));
  return 0;
}
