#pragma once

// The rules of the actor service's receipt of a first native host
// activation, written here for the targets that take one: its contract, an
// activation reference of "knha_" and 48 lowercase hexadecimal digits, this
// app instance's host and revocation references, the state "active", and a
// registration time in the canonical UTC form no later than 30 seconds past
// now.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"

namespace quillmarsh::fuzz {

// YYYY-MM-DDTHH:MM:SSZ, a time the calendar has.
inline bool canonical_utc(std::string_view t) {
  if (t.size() != 20) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool ok = i == 4 || i == 7     ? c == '-'
                    : i == 10            ? c == 'T'
                    : i == 13 || i == 16 ? c == ':'
                    : i == 19            ? c == 'Z'
                                         : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return parse_rfc3339(t).has_value();
}

// Exactly `n` lowercase hexadecimal digits.
inline bool is_lower_hex(std::string_view t, std::size_t n) {
  return t.size() == n && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The prefix and 48 lowercase hexadecimal digits.
inline bool is_reference(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()), 48);
}

inline bool receipt_holds(const host::FirstNativeKeysteadHostActivationReceipt& r, std::string_view instance,
                          UtcTime now) {
  const auto registered = parse_rfc3339(r.registeredAt);
  return r.contract == "quillmarsh.keystead.first-native-host-activation-receipt.v1" &&
         is_reference(r.activationRef, "knha_") && r.appInstanceId == instance &&
         r.hostRef == "keystead-host:" + std::string(instance) && r.state == "active" &&
         r.revocationRef == "keystead-app:" + std::string(instance) && canonical_utc(r.registeredAt) && registered &&
         *registered <= now + std::chrono::seconds(30);
}

}  // namespace quillmarsh::fuzz
