#pragma once

// The three contact-point actions that only read: the person's public
// contact records with the change this installation retains for the
// selected device account, one subject's record, and that record with the
// local controller's public key when the controller signed its live set.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/contacts/retained_operations.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kListContract = "quillmarsh.actor.contact-point-list.v1";
inline constexpr std::string_view kReadContract = "quillmarsh.actor.contact-point-read.v1";
inline constexpr std::size_t kListLimit = 64;
inline constexpr std::string_view kAwaitingReview = "awaiting Actor review";

inline constexpr std::string_view kInvalidContactList = "Actor returned an invalid contact-point list.";
inline constexpr std::string_view kInvalidContactRecord = "Actor returned an invalid contact record.";

struct PendingContactOperation {
  std::string operationId;
  std::string reviewDigest;
  std::string operation;
  std::string intentExpiresAt;
  friend bool operator==(const PendingContactOperation&, const PendingContactOperation&) = default;
};

inline const auto kPendingContactOperation = json::record<PendingContactOperation>(
    "PendingContactOperation", json::field("operationId", &PendingContactOperation::operationId),
    json::field("reviewDigest", &PendingContactOperation::reviewDigest),
    json::field("operation", &PendingContactOperation::operation),
    json::field("intentExpiresAt", &PendingContactOperation::intentExpiresAt));

struct ContactRecords {
  std::vector<json::Value> items;
  std::optional<PendingContactOperation> pending;
};

// What the reading actions use of one contact-point request.
struct ContactReadContext {
  const ContactLifecycleContext& lifecycle;
  const ContactOwner& owner;  // its principal id is the actor principal
};

Outcome<ContactRecords> list_contact_points(const ContactReadContext& context, std::string_view device_account_id);
Outcome<json::Value> read_contact_point(const ContactReadContext& context, std::string_view subject_id,
                                        const ContactScope& scope);
Outcome<ContactVerificationMaterial> contact_point_verification_material(const ContactReadContext& context,
                                                                         std::string_view subject_id,
                                                                         const ContactScope& scope,
                                                                         const Clock& clock = system_clock());

}  // namespace quillmarsh::contacts
