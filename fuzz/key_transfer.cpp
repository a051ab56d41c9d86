// Reads arbitrary bytes the way a desktop meets a key transfer from another
// device: as a list of carrier frames (then reassembled), as an invitation,
// an envelope and an import receipt. Whatever reads must write back to text
// that reads as the same record; reassembly either fails with its sentence
// or returns a payload whose length and digest the frames declared, and
// splitting that payload again and reassembling gives it back. An envelope
// is also opened by a desktop waiting for a transfer (the fixed recipient of
// fuzz/transfer_shapes.hpp, trusting the tests' Actor key) with the codes a
// person would type, so an envelope sealed to it is searched through the
// whole opening; an opened bundle must describe as the envelope said.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/custody/portable_records.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "core/tests/key_transfer/transfer_fixture.hpp"
#include "fuzz/transfer_shapes.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::key_transfer;

void check(bool ok) {
  if (!ok) std::abort();
}

const UtcTime kNow = UtcTime::from_unix_seconds(1'772'359'200);  // 2026-03-01T10:00:00Z

template <class Outcome>
void said(const Outcome& outcome) {
  if (!outcome) check(!outcome.error().message.empty());
}

// When the waiting desktop opens: half a minute after the tests' source
// sealed its envelope, within the invitation's window.
const UtcTime kOpenAt = key_transfer::testdata::kNow + std::chrono::seconds(30);

// The desktop waiting for a transfer opens the frames with the comparison
// code it showed and the transfer code the envelope carries (what the
// source's screen shows).
void opened_by_waiting_target(const std::vector<CarrierFrame>& frames) {
  static const TargetRecipientState state = fuzz::transfer_shapes::target_state(key_transfer::testdata::kNow);
  static const ActorTrustKeys trust = key_transfer::testdata::trust_keys();
  auto carrier = reassemble_carrier_frames(frames);
  if (!carrier) return;
  auto envelope = deserialize_key_replication_envelope(carrier->payload);
  if (!envelope) return;
  auto opened = open_device_transfer(frames, state.invitation.comparisonCode, envelope->transferCode, state, trust,
                                     kOpenAt);
  said(opened);
  if (!opened) return;
  check(describe_portable_key_bundle(opened->bundle) == opened->envelope.bundleDescriptor);
  custody::zeroize_portable_key_bundle(opened->bundle);
}

// The checks a record that reads must pass before the transfer goes on.
void checked_records(std::string_view text) {
  if (auto invitation = deserialize_key_replication_invitation(text)) {
    said(validate_key_replication_invitation(*invitation, kNow));
    said(validate_key_replication_recipient(invitation->recipient));
  }
  if (auto receipt = deserialize_key_replication_import_receipt(text)) {
    said(validate_key_replication_import_receipt(*receipt, kNow));
  }
  if (auto envelope = deserialize_key_replication_envelope(text)) {
    said(verify_envelope_source_signature(*envelope));
    // The same envelope as it arrives in frames, at a target that has no
    // invitation of its own.
    auto frames = split_into_carrier_frames(std::string(text), envelope->replicationId, "envelope");
    if (frames) {
      said(read_envelope_frames(*frames, "", "", KeyReplicationInvitation{}, {}, kNow));
      auto opened = open_device_transfer(*frames, "", "", TargetRecipientState{}, {}, kNow);
      said(opened);
      if (opened) custody::zeroize_portable_key_bundle(opened->bundle);
      opened_by_waiting_target(*frames);
    }
  }
}

template <class T>
void round_trip(const json::RecordDesc<T>& desc, std::string_view text) {
  auto read = json::read_text(desc, text);
  if (!read) return;
  auto again = json::read_text(desc, json::write_text(desc, *read));
  check(again.has_value() && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(key_replication_invitation_desc(), text);
  round_trip(key_replication_import_receipt_desc(), text);
  round_trip(key_replication_envelope_desc(), text);
  checked_records(text);

  auto frames = json::read_list_text(carrier_frame_desc(), text);
  if (!frames) return 0;
  said(read_envelope_frames(*frames, "", "", KeyReplicationInvitation{}, {}, kNow));
  opened_by_waiting_target(*frames);
  auto carrier = reassemble_carrier_frames(*frames);
  if (!carrier) {
    check(!carrier.error().message.empty());
    return 0;
  }
  const auto& first = frames->front();
  check(carrier->payload.size() == first.payloadByteLength);
  check(installation::sha256_bytes(crypto::as_bytes(carrier->payload)) == first.payloadSha256);
  auto split = split_into_carrier_frames(carrier->payload, carrier->transferId, carrier->payloadKind);
  if (!split) return 0;  // a payload past what this side cuts (chunks above 800 bytes)
  auto back = reassemble_carrier_frames(*split);
  check(back.has_value() && back->payload == carrier->payload);
  return 0;
}
