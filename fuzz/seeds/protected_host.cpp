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
  replica_discovery(out);
  presence_candidate(out);
}

const SeedMaker protected_host_seeds(make_protected_host_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
