/*
 * Binds each member of the answer record to its JSON key in a descriptor that is built once, on
 * the first call, and shared by later ones.
 */
#include "core/custody/custody_wire.hpp"

namespace quillmarsh::custody {

const json::RecordDesc<WireResponse>& wire_response_desc() {
  using R = WireResponse;
  static const auto desc = json::record<R>(
      "WireResponse", json::field("contract", &R::contract), json::field("policyBinding", &R::policyBinding),
      json::field("requestNonce", &R::requestNonce), json::optional("payloadBase64", &R::payloadBase64).write_null(),
      json::optional("error", &R::error).write_null());
  return desc;
}

}  // namespace quillmarsh::custody
