#pragma once

// The desktop's side of private-object carriers: reading a pending carrier
// again from its path (the path rules first, then at most the carrier bound
// of bytes, never through a link), and opening it into a new file beside it.
// The commands that answer for the pending carrier and the recipient command
// live in private_object_commands.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/private_objects/recipient_registration.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kPrivateObjectPendingUnavailable = "private-object pending state is unavailable";
inline constexpr std::string_view kNoPrivateObjectPending = "no private-object carrier is pending";

// The carrier's bytes after every path and content check, with the
// canonical path they were read from.
struct CheckedCarrier {
  std::string canonical_path;
  std::vector<std::uint8_t> bytes;
};
Outcome<CheckedCarrier> read_checked_private_object_carrier(const std::string& path);

// Reads and checks the carrier again, then opens it (the typed confirmation,
// this device's key, the output beside the carrier).
Outcome<private_objects::PrivateObjectDecryptionResult> decrypt_private_object_carrier(
    const std::string& path, std::string_view confirmation, const custody::CredentialStore& store);

// The recipient made or loaded on the blocking pool, then registered for
// every persona subject through the custody host context.
Outcome<private_objects::PrivateObjectRecipientView> register_private_object_recipient(
    const DesktopServices& services);

}  // namespace quillmarsh::desktop
