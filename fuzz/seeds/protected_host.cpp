// What reaches the protected Keystead host from outside, as its writers make
// it: the protected helper's answers for the host key, the actor service's
// challenge and receipt of a first activation, a saved activation's journal
// of a binding in flight, the host states a replica discovery reads, and the
// fresh-identity slots a candidate reads before it enrolls its presence key.

#include <string>

#include "base/json/writer.hpp"
#include "core/account_service/records.hpp"
#include "core/session/linked_session.hpp"
#include "custody-helper/src/p256_mode.hpp"
#include "fuzz/protected_host.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/session_refresh.hpp"

namespace quillmarsh::fuzz {
namespace {

namespace ph = protected_host;

std::string picked_answer(std::uint8_t status, const std::string& body) { return std::string(1, static_cast<char>(status)) + body; }

void host_run(SeedWriter& out) {
  const std::string key = protected_fuzz_public_key();
  const auto purpose = keystead::kKeysteadHostPurpose;
  out.write_picked("protected_host_run", "made-described", 0,
                   custody_helper::protected_p256_response_line(purpose, "@key-scope@", "ready", key, ""));
  out.write_picked("protected_host_run", "made-other-scope", 0,
                   custody_helper::protected_p256_response_line(purpose, std::string(64, 'f'), "ready", key, ""));
  out.write_picked("protected_host_run", "made-cancelled", 0,
                   custody_helper::protected_p256_response_line(purpose, "@key-scope@", "cancelled", "", ""));
  out.write_picked("protected_host_run", "made-challenge", 1, picked_answer(0x00, ph::challenge_answer()));
  out.write_picked("protected_host_run", "made-receipt", 2, picked_answer(0x00, ph::activation_receipt()));
  // 0xcc: 404, a refusal for good.
  out.write_picked("protected_host_run", "made-refused", 2, picked_answer(0xcc, R"({"error":"gone"})"));
  out.write_picked("protected_host_run", "made-journal", 3, ph::binding_journal());
  // A decision other than approval, and decisions 30 s and 31 s after now.
  out.write_picked("protected_host_run", "made-journal-denied", 3, ph::binding_journal("denied"));
  out.write_picked("protected_host_run", "made-journal-decided-30s-ahead", 3,
                   ph::binding_journal("approved", "2026-03-01T10:00:30Z"));
  out.write_picked("protected_host_run", "made-journal-decided-31s-ahead", 3,
                   ph::binding_journal("approved", "2026-03-01T10:00:31Z"));
}

// The host key asked to sign: the binding intent pending, and one off in
// each rule of a signing (consumed, cancelled, another key's reference, in
// no state yet), as a contact change and a protected enrollment's consent
// (of this key and of another controller); and the replacement writer's
// authorizations, under identifiers of 128 bytes and 129 and one of another
// character, texts of 32,768 bytes and 32,769 and one whose first line is
// one byte short.
void host_signing(SeedWriter& out) {
  const auto intent_seed = [&](std::string name, const signing::KeysteadSigningIntent& intent) {
    out.write_picked("protected_host_run", "made-sign-" + name, 4,
                     std::string(1, '\0') + json::write_text(signing::kKeysteadSigningIntent, intent));
  };
  const auto binding = ph::binding_intent();
  intent_seed("binding", binding);
  auto consumed = binding;
  consumed.consumedAt = ph::kNow;
  intent_seed("consumed", consumed);
  auto cancelled = binding;
  cancelled.cancelledAt = ph::kNow;
  intent_seed("cancelled", cancelled);
  auto other_ref = binding;
  other_ref.requestedKeyRef.back() = other_ref.requestedKeyRef.back() == '0' ? '1' : '0';
  intent_seed("other-key-ref", other_ref);
  auto unstated = binding;
  unstated.state.clear();
  intent_seed("no-state", unstated);
  // A first enrollment of public contact points, of this principal and
  // platform, bound to the intent's payload.
  auto contact = unstated;
  contact.operationKind = "contact_point_mutation";
  auto& change = contact.contactPointMutation.emplace();
  change.operation = "enroll";
  change.principalId = ph::kIdentity.principalId;
  change.subjectId = "subject-0001";
  change.scope = {"public", contact.networkContext.runtimeFamilyId, contact.networkContext.runtimeNetworkLaneId,
                  std::nullopt};
  change.controllerPublicKey = base64_encode(std::vector<std::uint8_t>(32, 0x11));
  change.proposedSetDigest = "sha256:" + std::string(64, 'a');
  change.proposedRevision = 1;
  change.currentRevision = 0;
  change.platform = ph::kIdentity.platform;
  change.requestDigest = "sha256:" + contact.payloadHash.value;
  intent_seed("contact-point", contact);
  auto pending_contact = contact;
  pending_contact.state = "pending";
  intent_seed("contact-point-pending", pending_contact);
  auto other_realm = contact;
  other_realm.actorHubId = "realm-other";
  other_realm.audience.id = other_realm.actorHubId;
  intent_seed("contact-point-other-realm", other_realm);
  auto enrollment = unstated;
  enrollment.operationKind = "protected_profile_enrollment";
  enrollment.protectedProfileEnrollment.emplace();
  enrollment.protectedProfileEnrollment->controllerPublicKey = protected_fuzz_public_key();
  enrollment.protectedProfileEnrollment->consentJson = R"({"consent":true})";
  intent_seed("enrollment", enrollment);
  auto other_controller = enrollment;
  other_controller.protectedProfileEnrollment->controllerPublicKey = ph::host_state("ready").publicKey + "A";
  intent_seed("enrollment-other-controller", other_controller);

  const auto text_seed = [&](std::string name, std::string_view id, std::string_view text) {
    out.write_picked("protected_host_run", "made-sign-text-" + name, 4,
                     std::string(1, '\1') + std::string(id) + std::string(1, '\0') + std::string(text));
  };
  const std::string installation = std::string(keystead::kRecoveryPromotionAuthorizationPrefix) + "{}";
  const std::string preparation = std::string(keystead::kRecoveryPromotionPreparationPrefix) + "{}";
  text_seed("installation", "promotion-1", installation);
  text_seed("preparation", "preparation:1", preparation);
  text_seed("id-128", std::string(128, 'p'), installation);
  text_seed("id-129", std::string(129, 'p'), installation);
  text_seed("id-slash", "promotion/1", installation);
  text_seed("id-empty", "", installation);
  const auto sized = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  text_seed("32768", "promotion-1", sized(preparation, 32'768));
  text_seed("32769", "promotion-1", sized(preparation, 32'769));
  text_seed("line-short", "promotion-1",
            installation.substr(0, keystead::kRecoveryPromotionAuthorizationPrefix.size() - 1) + "{}");
}

void replica_discovery(SeedWriter& out) {
  // The host of the signed-in desktop's session.
  const auto id = session::linked_session_actor_identity(refresh::refreshable_session());
  const auto state = [](keystead::NativeHostState s) { return json::write_text(keystead::kNativeHostState, s); };
  const std::string ready = state(ph::host_state("ready", id));
  auto moved = ph::host_state("ready", id);
  moved.deviceId = "dev-0002";
  out.write("replica_discovery", "made-ready", picked_answer(0x00, ready));
  out.write("replica_discovery", "made-moved", picked_answer(0x00, ready + std::string(1, '\0') + state(moved)));
  out.write("replica_discovery", "made-binding", picked_answer(0x00, state(ph::host_state("binding_required", id))));
}

void presence_candidate(SeedWriter& out) {
  const auto session = refresh::refreshable_session();
  const auto slot = [&](std::string active, std::string pending, std::string expires) {
    return json::write_text(account_service::kFreshIdentityCredentialSlotRecord,
                            account_service::FreshIdentityCredentialSlotRecord{
                                "quillmarsh.desktop.logical-credential-slot.v1", "inst-old", std::move(active),
                                std::move(pending), std::move(expires), "", "2029-05-31T23:00:00.000Z"});
  };
  out.write("presence_candidate", "made-pending", slot("inst-old", session.appInstanceId, "2029-06-01T00:10:00.000Z"));
  out.write("presence_candidate", "made-ran-out", slot("inst-old", session.appInstanceId, "2029-05-31T23:30:00.000Z"));
  out.write("presence_candidate", "made-another", slot("inst-old", "inst-0009", "2029-06-01T00:10:00.000Z"));
  out.write("presence_candidate", "made-none", slot("inst-old", "", ""));
}

void make_protected_host_seeds(SeedWriter& out) {
  host_run(out);
  host_signing(out);
  replica_discovery(out);
  presence_candidate(out);
}

const SeedMaker protected_host_seeds(make_protected_host_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
