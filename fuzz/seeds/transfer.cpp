// Records of a device transfer that its checks accept, sealed to the
// recipient the key-transfer target holds (fuzz/transfer_shapes.hpp): the
// invitation that recipient shows, the envelope the tests' source seals to
// it (as text and as frames), the source's ledger that records it and the
// waiting desktop's state, the tests' bundle as the inner record the target
// seals itself, and, for the exchange-answers target, the invitation's
// frames at its time; and an alignment session that a signed-in desktop's
// alignment accepts, from the alignment tests' record.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "core/alignment/alignment_rules.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/source_ledger.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"
#include "core/tests/key_transfer/transfer_fixture.hpp"
#include "fuzz/recovery_answers.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/transfer_shapes.hpp"

namespace quillmarsh::fuzz {
namespace {

using namespace std::chrono_literals;

// The picks of the exchange-answers target's readers.
constexpr std::uint8_t kCarrierFrames = 4;
constexpr std::uint8_t kAlignment = 7;
// The stored-entries target's picks of the source ledger and the target's
// state.
constexpr std::uint8_t kSourceLedger = 2;
constexpr std::uint8_t kTargetState = 3;

template <class T>
T made(Outcome<T> outcome, std::string_view what) {
  if (!outcome) {
    std::cerr << "make_fuzz_seeds: " << what << ": " << outcome.error().message << "\n";
    std::exit(1);
  }
  return std::move(*outcome);
}

std::string frames_text(const std::vector<key_transfer::CarrierFrame>& frames) {
  json::Value::Array list;
  for (const auto& frame : frames) list.push_back(json::to_value(key_transfer::carrier_frame_desc(), frame));
  return json::write_compact(json::Value(std::move(list)));
}

void transfer(SeedWriter& out) {
  namespace td = key_transfer::testdata;
  // The key-transfer target checks an invitation at its own time.
  const auto invitation_now = recovery_answers::kNow;
  out.write("key_transfer", "made-invitation",
            made(key_transfer::canonical_invitation_bytes(transfer_shapes::invitation(invitation_now)), "invitation"));

  // The tests' source seals the two-key bundle to the waiting recipient 20 s
  // after the tests' time; the target opens it 30 s after.
  const auto state = transfer_shapes::target_state(td::kNow);
  auto source_key = made(key_transfer::generate_portable_source_key(), "source key");
  const auto ledger = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  DeterministicRandom random(59);
  auto offer = made(key_transfer::build_key_replication_envelope(
                        td::bundle(), state.invitation, source_key, td::authorize(state.invitation.invitationId,
                                                                                  source_key.publicKey),
                        td::trust_keys(), td::kNow + 20s, ledger, random),
                    "envelope");
  auto carrier = made(key_transfer::reassemble_carrier_frames(offer.envelopeFrames), "envelope frames");
  out.write("key_transfer", "made-envelope", carrier.payload);
  out.write("key_transfer", "made-envelope-frames", frames_text(offer.envelopeFrames));
  // The tests' bundle as the inner record of an envelope, which the target
  // seals to its recipient and signs itself; and beside it, one change for
  // each refusal of the opening after the envelope's binding.
  const std::string bundle_text = made(custody::encode_portable_key_bundle(td::bundle()), "bundle text");
  auto sealed = [&](std::string_view name, json::Value::Object beside, std::string text) {
    beside.emplace("sealedBundle", std::move(text));
    out.write("key_transfer", name, json::write_compact(json::Value(std::move(beside))));
  };
  auto bytes = [](std::size_t n, std::uint8_t b) { return base64_encode(std::vector<std::uint8_t>(n, b)); };
  sealed("made-sealed-bundle", {}, bundle_text);
  sealed("made-sealed-short-recipient-key", {{"recipientKey", "AAAA"}}, bundle_text);
  sealed("made-sealed-no-recipient-key", {{"recipientKey", bytes(600, 0)}}, bundle_text);
  sealed("made-sealed-short-wrapped-key", {{"wrappedDataKey", "AAAA"}}, bundle_text);
  sealed("made-sealed-other-recipient", {{"wrappedDataKey", bytes(384, 1)}}, bundle_text);
  sealed("made-sealed-short-data-key", {{"dataKey", bytes(16, 7)}}, bundle_text);
  sealed("made-sealed-short-iv", {{"iv", "AAAA"}}, bundle_text);
  sealed("made-sealed-short-ciphertext", {{"ciphertext", "AAAA"}}, bundle_text);
  sealed("made-sealed-forged-ciphertext", {{"ciphertext", bytes(64, 0)}}, bundle_text);
  sealed("made-sealed-not-a-bundle", {}, "{\"format\":1}");
  auto doubled = td::bundle();
  doubled.keys.push_back(doubled.keys.front());
  sealed("made-sealed-doubled-key", {}, made(custody::encode_portable_key_bundle(doubled), "doubled bundle"));
  auto fewer = td::bundle();
  fewer.keys.pop_back();
  sealed("made-sealed-other-descriptor",
         {{"bundleDescriptor", json::to_value(custody::portable_key_bundle_descriptor_desc(),
                                              key_transfer::describe_portable_key_bundle(td::bundle()))}},
         made(custody::encode_portable_key_bundle(fewer), "shorter bundle"));
  // The import approved after the preview: as shown, and with each member
  // the approval must hold to the preview one character off, the
  // descriptor of another bundle, the helper's
  // refusal, and the acknowledgements and confirmation the person gave.
  const auto approved = [&](std::string_view name, json::Value::Object approval) {
    sealed(name, {{"approval", json::Value(std::move(approval))}}, bundle_text);
  };
  approved("made-sealed-approved", {});
  approved("made-sealed-approval-other-replication", {{"expectedReplicationId", "krt_0123456789abcdee"}});
  approved("made-sealed-approval-other-envelope", {{"expectedEnvelopeSha256", "sha256:" + std::string(64, '0')}});
  approved("made-sealed-approval-other-hash", {{"expectedComparisonHash", "sha256:" + std::string(63, 'd') + "e"}});
  approved("made-sealed-approval-other-descriptor",
           {{"expectedDescriptor", json::to_value(custody::portable_key_bundle_descriptor_desc(),
                                                  key_transfer::describe_portable_key_bundle(fewer))}});
  approved("made-sealed-approval-refused", {{"helperRefusal", "acknowledgements are incomplete"}});
  approved("made-sealed-approval-acknowledged",
           {{"acknowledgements", json::Value(json::Value::Array{json::Value("adds_keys")})},
            {"confirmationText", "IMPORT 2 KEYS"}});
  // The source's ledger with the pending transfer the sealing recorded, in
  // the entry the stored-entries target's ledger pick fills.
  auto stored = custody::read_stored_credential(ledger, key_transfer::kDesktopApplicationId,
                                                key_transfer::kSourceLedgerAccount);
  if (!stored.found()) {
    std::cerr << "make_fuzz_seeds: the source ledger was not stored\n";
    std::exit(1);
  }
  // The waiting desktop's state, as it keeps it while its invitation is
  // open.
  out.write_picked("stored_entries", "made-target-state", kTargetState,
                   json::write_text(key_transfer::target_recipient_state_desc(), state));
  out.write_picked("stored_entries", "made-source-ledger", kSourceLedger,
                   std::string(reinterpret_cast<const char*>(stored.bytes().data()), stored.bytes().size()));

  // The invitation's frames as the exchange-answers target reads them.
  const auto invitation = transfer_shapes::invitation(invitation_now);
  auto frames = made(key_transfer::split_into_carrier_frames(
                         made(key_transfer::canonical_invitation_bytes(invitation), "invitation"),
                         invitation.invitationId, "invitation"),
                     "invitation frames");
  out.write_picked("exchange_answers", "made-invitation-frames", kCarrierFrames, frames_text(frames));
}

// The alignment tests' session record, for the signed-in identity, key,
// session and expiry the exchange-answers target expects, waiting for
// approval and approved with its consume challenge, and the actor's answer
// creating the session that waits.
void alignment_session(SeedWriter& out) {
  namespace at = alignment::testing;
  const auto& id = kSignedInIdentity;
  const std::string key = "p256:x963:BAAA";
  for (const std::string_view state : {"awaiting_approval", "approved"}) {
    json::Value record = at::session_record(key, state, "2026-03-01T10:05:00Z");
    record = at::with(record, "alignmentSessionId", json::Value("alignment-session-1"));
    record = at::with(record, "targetAppInstanceId", json::Value(id.appInstanceId));
    record = at::with(record, "targetApplicationIdentity",
                      json::Value(json::Value::Object{{"applicationId", json::Value(id.applicationId)},
                                                      {"platform", json::Value(id.platform)},
                                                      {"signerIdentity", json::Value(id.signerIdentity)}}));
    record = at::with(record, "targetPublicKeyHash", json::Value(alignment::public_key_hash_hex(key)));
    out.write_picked("exchange_answers", "made-alignment-session-" + std::string(state), kAlignment,
                     json::write_compact(record));
    if (state != "awaiting_approval") continue;
    // The actor's answer creating that session: the session beside its
    // rendezvous and short code.
    json::Value rendezvous = at::rendezvous_record(key, "2026-03-01T10:05:00Z");
    rendezvous = at::with(rendezvous, "alignmentSessionId", json::Value("alignment-session-1"));
    rendezvous = at::with(rendezvous, "targetPublicKeyHash", json::Value(alignment::public_key_hash_hex(key)));
    const json::Value created(json::Value::Object{
        {"session", record}, {"rendezvous", rendezvous}, {"shortCode", json::Value("AB12-CD3")}});
    out.write_picked("exchange_answers", "made-alignment-creation", kAlignment, json::write_compact(created));
  }
}

void make_transfer_seeds(SeedWriter& out) {
  transfer(out);
  alignment_session(out);
}

const SeedMaker transfer_seeds(make_transfer_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
