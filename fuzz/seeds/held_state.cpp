// Answers that agree with state a target holds, made by the same code that
// made the state: the actor's two answers to another app's bootstrap ask
// (the created request and the decision with its grant, in one body since
// the actor-exchanges service answers both requests alike), the current
// head of the contact authority the exchange-answers target keeps, the
// Actor's recovery answers for the preparation it retained, the Actor's
// proofs of the signed-in desktop's self-unlink, and the authentication
// service's token answer to the sign-in the actor-exchanges target holds and
// its hand-off at that target's own origin.

#include <cstdint>
#include <string>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "core/services/session_authorization.hpp"
#include "core/tests/alignment/app_bootstrap_records.hpp"
#include "core/tests/contacts/contact_preparation_records.hpp"
#include "fuzz/recovery_answers.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/self_unlink.hpp"
#include "fuzz/session_refresh.hpp"
#include "fuzz/signed_in.hpp"

namespace quillmarsh::fuzz {
namespace {

// The picks of the targets' readers these answers are for.
constexpr std::uint8_t kBootstrapApproval = 7;     // actor_exchanges
constexpr std::uint8_t kSignInExchange = 9;        // actor_exchanges
constexpr std::uint8_t kInstalledSessionRequests = 10;  // actor_exchanges
constexpr std::uint8_t kContactAnswers = 2;        // exchange_answers
constexpr std::uint8_t kRecoveryReviews = 5;       // exchange_answers
constexpr std::uint8_t kHeldStateRecoveryRecords = 10;  // exchange_answers
constexpr std::uint8_t kSelfUnlinkStatus = 3;      // signed_in_commands
constexpr std::uint8_t kSelfUnlinkExecution = 4;   // signed_in_commands
// A status byte below 0x80: a 200 answer.
constexpr std::string_view kOk = " ";

std::string held_state_text(json::Value value) { return json::write_compact(value); }

void bootstrap_approval(SeedWriter& out) {
  const auto& identity = kSignedInIdentity;
  const auto local = alignment::testing::local_bootstrap_request(identity);
  const std::string id = alignment::derive_actor_bootstrap_request_id(local.requestId);
  const auto created = alignment::testing::created_bootstrap_request(
      alignment::actor_bootstrap_request_body(local, id).as_object(), identity.appInstanceId);
  auto decision = alignment::testing::bootstrap_decision_answer(
      created, alignment::testing::issued_bootstrap_grant(created, id, identity));
  auto both = created;
  both["request"] = decision["request"];
  both["grant"] = decision["grant"];
  out.write_picked("actor_exchanges", "made-bootstrap-approval", kBootstrapApproval,
                   std::string(kOk) + held_state_text(json::Value(std::move(both))));
}

void contact_head(SeedWriter& out) {
  contacts::testing::HeldContactAuthority held;
  auto enrolled = held.enroll();
  require(enrolled.has_value(), "the held contact authority did not enroll");
  out.write_picked("exchange_answers", "made-held-contact-head", kContactAnswers,
                   held_state_text(contacts::testing::public_record_of(*enrolled)));
}

void recovery(SeedWriter& out) {
  namespace ra = recovery_answers;
  out.write_picked("exchange_answers", "made-takeover-answer", kRecoveryReviews,
                   held_state_text(ra::takeover_answer()));
  out.write_picked("exchange_answers", "made-takeover-answer-all", kHeldStateRecoveryRecords,
                   held_state_text(ra::takeover_answer()));
  out.write_picked("exchange_answers", "made-preparation-result", kHeldStateRecoveryRecords,
                   held_state_text(ra::preparation_result()));
}

void self_unlink_answers(SeedWriter& out) {
  const auto session = refresh::refreshable_session();
  out.write_picked("signed_in_commands", "made-unlink-status", kSelfUnlinkStatus,
                   std::string(kOk) +
                       json::write_text(account_space::kAccountSpaceUnlinkOperationStatus, self_unlink::completed_status()));
  // The operation id is drawn afresh for each execution, so the receipt is
  // of the right form but proves another unlink.
  const auto receipt = self_unlink::receipt(self_unlink::review(session.accountSpaceId),
                                            std::string(self_unlink::kPendingOperationId), session.principalId);
  out.write_picked("signed_in_commands", "made-unlink-receipt", kSelfUnlinkExecution,
                   std::string(kOk) + json::write_text(account_space::kAccountSpaceUnlinkReceipt, receipt));
}

// The authentication service's answer to the sign-in code exchange of the
// pending sign-in the actor-exchanges target makes: its token with a route
// attestation bound to it (of the shape the session check reads), the
// target's app instance, device and families, so the answer is read to its
// end and the session it links is stored.
void sign_in_token_answer(SeedWriter& out) {
  const auto& identity = kSignedInIdentity;
  const std::string token = "tok-" + std::string(40, 'r');
  const std::string attestation =
      R"({"claims":{"applicationId":")" + identity.applicationId + R"(","bearerSha256":")" +
      crypto::to_hex(crypto::sha256(token)) +
      R"(","expiresAt":1900000000,"issuedAt":1800000000,"issuerKeyId":"key-1","realmId":"realm-main"},)"
      R"("signature":")" + std::string(84, 'A') + R"(AA==","version":")" +
      std::string(services::kRoutingAttestationVersion) + R"("})";
  json::Value::Object answer{
      {"accessToken", token},
      {"routingAttestation", attestation},
      {"contractFamily", "userauth-desktop-session-bootstrap"},
      {"contractVersion", "1"},
      {"appInstanceId", identity.appInstanceId},
      {"applicationId", identity.applicationId},
      {"platform", identity.platform},
      {"signerIdentity", identity.signerIdentity},
      {"deviceId", "dev-0001"},
      {"authProvider", "desktop_browser_authorization"},
      {"accountSpaceId", identity.accountSpaceId},
      {"accountSpaceRevision", json::Value(identity.accountSpaceRevision)},
      {"runtimeFamilies", json::Value(json::Value::Array{json::Value("home")})},
      {"principalId", identity.principalId},
      {"actorRegistrationId", identity.actorRegistrationId},
      {"actorBaseUrl", "https://actor.invalid/"},
      {"deviceCredentialId", "dnc_fuzz-0001"},
      {"assuranceClass", std::string(services::kUnattestedDesktopAssurance)},
      {"expiresAt", "2026-03-01T11:00:00Z"},
  };
  out.write_picked("actor_exchanges", "made-sign-in-token-answer", kSignInExchange,
                   std::string(kOk) + held_state_text(json::Value(answer)));
  // One answer for each member the linked session is bound by or read
  // from, that member alone gone wrong, so each refusal runs from the seeds.
  const std::pair<const char*, json::Value> spoiled[] = {
      {"accessToken", json::Value(std::uint64_t{7})},
      {"routingAttestation", json::Value("{}")},
      {"contractFamily", json::Value("userauth-desktop-session-refresh")},
      {"contractVersion", json::Value("2")},
      {"appInstanceId", json::Value("app-other")},
      {"applicationId", json::Value("com.example.other")},
      {"platform", json::Value("windows")},
      {"signerIdentity", json::Value("signer.other")},
      {"deviceId", json::Value("dev-0002")},
      {"authProvider", json::Value("device_native")},
      {"accountSpaceId", json::Value("")},
      {"accountSpaceRevision", json::Value(std::uint64_t{0})},
      {"runtimeFamilies", json::Value(json::Value::Array{json::Value("home"), json::Value("work")})},
      {"principalId", json::Value("prn\nnext")},
      {"actorRegistrationId", json::Value(json::Value::Array{})},
      {"actorBaseUrl", json::Value("")},
      {"deviceCredentialId", json::Value("dnc_")},
      {"assuranceClass", json::Value("hardware_attested")},
      {"expiresAt", json::Value(std::uint64_t{1})},
  };
  for (const auto& [member, value] : spoiled) {
    auto changed = answer;
    changed[member] = value;
    out.write_picked("actor_exchanges", std::string("made-sign-in-token-answer-") + member, kSignInExchange,
                     std::string(kOk) + held_state_text(json::Value(std::move(changed))));
  }
}

// The authentication service's hand-off to the sign-in methods' page, at
// the service's own origin (which the target puts for "{origin}"), so its
// page, path and time are all checked.
void provider_link_handoff(SeedWriter& out) {
  out.write_picked("actor_exchanges", "made-provider-link-handoff", kInstalledSessionRequests,
                   std::string(kOk) + R"({"contract":"quillmarsh.userauth.installed-provider-link-handoff.v1",)"
                                      R"("state":"ready","url":"{origin}/api/account/sign-in-methods/installed-handoff/)"
                                      R"(h-0001","expiresAt":"2026-03-01T10:05:00Z"})");
}

void make_held_state_seeds(SeedWriter& out) {
  provider_link_handoff(out);
  bootstrap_approval(out);
  sign_in_token_answer(out);
  contact_head(out);
  recovery(out);
  self_unlink_answers(out);
}

const SeedMaker held_state_seeds(make_held_state_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
