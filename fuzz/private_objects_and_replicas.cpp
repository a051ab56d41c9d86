// Reads arbitrary bytes as a private-object carrier (the file a person
// hands the program) and, parsed as JSON, as the three replica requests the
// page sends. The carrier keeps the record roads; a carrier that passes every
// check reviews to its own manifest; the requests either read or fail with a
// message, and nothing crashes or leaks on the way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/private_objects/carrier.hpp"
#include "core/replicas/approval_request.hpp"
#include "core/replicas/pairing_request.hpp"
#include "fuzz/record_roads.hpp"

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
    auto approval = replicas::read_approval_request(*value);
    check(approval || !approval.error().message.empty());
    auto exchange = replicas::read_exchange_request(*value);
    check(exchange || !exchange.error().message.empty());
  }
  return 0;
}
