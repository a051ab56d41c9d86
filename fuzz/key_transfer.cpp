// Reads arbitrary bytes the way a desktop meets a key transfer from another
// device: as a list of carrier frames (then reassembled), as an invitation,
// an envelope and an import receipt. Whatever reads must write back to text
// that reads as the same record; reassembly either fails with its sentence
// or returns a payload whose length and digest the frames declared, and
// splitting that payload again and reassembling gives it back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::key_transfer;

void check(bool ok) {
  if (!ok) std::abort();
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

  auto frames = json::read_list_text(carrier_frame_desc(), text);
  if (!frames) return 0;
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
