// Reads arbitrary bytes as a private-object carrier (the file a person
// hands the program) and, parsed as JSON, as the three replica requests the
// page sends. The carrier keeps the record roads; a carrier that passes every
// check reviews to its own manifest; the requests either read or fail with a
// message, and nothing crashes or leaks on the way. A pairing request that
// reads is judged by the request's form, written here (record_shape.hpp):
// one of its twelve actions, named by its object's "action" or its array's
// first element and matching the step it reads as, with exactly that step's
// members, a scope among them of role, runtime family and lane.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/private_objects/carrier.hpp"
#include "core/replicas/approval_request.hpp"
#include "core/replicas/pairing_request.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/record_shape.hpp"

namespace {

using quillmarsh::fuzz::RecordShape;

// Each pairing step's action and members, in the request's own order.
struct PairingStep {
  std::string_view action;
  RecordShape members;
};

const PairingStep kPairingSteps[] = {
    {"prepare_files", {{}, {}}},
    {"list_files", {{}, {}}},
    {"preview_file", {{"fileName"}, {}}},
    {"begin_target", {{"runtimeFamilyId", "runtimeNetworkLaneId", "stores", "replicaExpiresAt", "confirmation"}, {}}},
    {"join_target", {{"fileName", "candidateDigest", "confirmation"}, {}}},
    {"list", {{"scope"}, {}}},
    {"export", {{"scope", "handle"}, {}}},
    {"import", {{"scope", "handle", "fileName", "candidateDigest"}, {}}},
    {"review", {{"scope", "handle"}, {}}},
    {"confirm", {{"scope", "handle", "displayedFingerprint", "independentlyCompared"}, {}}},
    {"cancel", {{"scope", "handle"}, {}}},
    {"retire_expired", {{"scope", "confirmation"}, {}}},
};
const RecordShape kPairingScope{{"role", "runtimeFamilyId", "runtimeNetworkLaneId"}, {}};

bool pairing_holds(const quillmarsh::json::Value& value, std::size_t step) {
  const PairingStep& s = kPairingSteps[step];
  if (value.is_array()) {
    const auto& items = value.as_array();
    return !items.empty() && items[0].is_string() && items[0].as_string().view() == s.action &&
           items.size() - 1 <= s.members.required.size();
  }
  const quillmarsh::json::Value* action = value.find("action");
  if (action == nullptr || !action->is_string() || action->as_string().view() != s.action) return false;
  quillmarsh::json::Value rest = value;
  rest.as_object().erase("action");
  const quillmarsh::json::Value* scope = rest.find("scope");
  return quillmarsh::fuzz::has_shape(rest, s.members) &&
         (scope == nullptr || quillmarsh::fuzz::has_shape(*scope, kPairingScope));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  fuzz::check_record_roads(private_objects::kNativePrivateObjectCarrier, text,
                           [](std::string_view t) { return json::read_text(private_objects::kNativePrivateObjectCarrier, t); });
  auto carrier = private_objects::parse_private_object_carrier(bytes);
  if (!carrier) {
    check(!carrier.error().message.empty());
  } else {
    auto review = private_objects::review_private_object_carrier(bytes);
    check(review && review->attachmentManifestId == carrier->manifest.attachmentManifestId &&
          review->originalSize == carrier->manifest.originalSize &&
          private_objects::is_safe_output_file_name(review->originalFilename));
  }

  auto value = json::parse(text);
  if (value) {
    auto pairing = replicas::read_pairing_request(*value);
    check(pairing || !pairing.error().message.empty());
    if (pairing) check(pairing_holds(*value, pairing->index()));
    auto approval = replicas::read_approval_request(*value);
    check(approval || !approval.error().message.empty());
    auto exchange = replicas::read_exchange_request(*value);
    check(exchange || !exchange.error().message.empty());
  }
  return 0;
}
