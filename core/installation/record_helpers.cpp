/*
 * Stateless checks on carrier references and delivered activations, plus a digest helper that
 * returns hex text.
 */
#include "core/installation/record_helpers.hpp"

namespace quillmarsh::installation {
namespace {

bool is_reference_tail_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_valid_carrier_reference(CarrierFamily family, std::string_view reference, std::string_view kind) {
  if (family == CarrierFamily::transfer) {
    if (kind != "envelope" && kind != "invitation") return false;
    // Has to come before the substr calls, which throw when the start lies past the end. The
    // minimum of 12 leaves at least 8 characters after the prefix.
    if (reference.size() < 12 || reference.size() > 256) return false;
    const auto prefix = reference.substr(0, 4);
    if (prefix != "kri_" && prefix != "krt_") return false;
    for (char c : reference.substr(4)) {
      if (!is_reference_tail_byte(c)) return false;
    }
    return true;
  }
  if (kind != "approval" && kind != "candidate") return false;
  // 37 is the 5-character prefix plus 32 digits; unlike the transfer tail, upper-case letters are
  // refused.
  if (reference.size() != 37 || reference.substr(0, 5) != "rpcf_") return false;
  for (char c : reference.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string sha256_bytes(crypto::Bytes bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

bool activation_already_delivered(const std::deque<std::pair<std::string, std::string>>& delivered,
                                  std::string_view delivery_id, std::string_view request_id) {
  for (const auto& [delivery, request] : delivered) {
    // Both ids must match in one entry: a known request under a new delivery id counts as not yet
    // delivered.
    if (delivery == delivery_id && request == request_id) return true;
  }
  return false;
}

}  // namespace quillmarsh::installation
