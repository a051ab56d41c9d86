#pragma once

// Making this device's private-object recipient known to the actor service:
// the persona subjects of the signed-in principal in the runtime scope are
// asked for, and the recipient key is registered once for each of them, each
// echo checked against what was sent. Every request carries the gateway
// proof of exactly itself; every answer is read within the actor client's
// body bound and screened for secret-bearing members.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::private_objects {

inline constexpr std::string_view kRuntimeFamilyId = "chatterly";
inline constexpr std::string_view kRuntimeNetworkLaneId = "local";
inline constexpr std::string_view kSubjectsContract = "quillmarsh.actor.runtime-private-object-subjects.v1";
inline constexpr std::string_view kSubjectsPathPrefix = "/actor/desktop/keystead/runtime-recipient-subjects/";
inline constexpr std::string_view kRecipientKeysPath = "/actor/desktop/keystead/runtime-recipient-keys";
inline constexpr std::size_t kMaxPersonaSubjects = 256;
// Where the key is kept, in the word the actor service knows on every
// platform (here the key is a sealed credential of this device, not one held
// inside the TPM; the word is what the service must read).
inline constexpr std::string_view kRecipientSource = "keystead_non_exportable_device";
inline constexpr std::string_view kCustodyInitializationFailed = "private-object custody initialization failed";

struct PrivateObjectRecipientView {
  std::string recipientRef;
  std::string algorithm;
  std::string publicKeySpki;
  std::string custody;
  std::uint64_t registeredPersonaCount = 0;
  friend bool operator==(const PrivateObjectRecipientView&, const PrivateObjectRecipientView&) = default;
};

inline const auto kPrivateObjectRecipientView = json::record<PrivateObjectRecipientView>(
    "PrivateObjectRecipientView", json::field("recipientRef", &PrivateObjectRecipientView::recipientRef),
    json::field("algorithm", &PrivateObjectRecipientView::algorithm),
    json::field("publicKeySpki", &PrivateObjectRecipientView::publicKeySpki),
    json::field("custody", &PrivateObjectRecipientView::custody),
    json::field("registeredPersonaCount", &PrivateObjectRecipientView::registeredPersonaCount));

// The seventeen-member registration body of one persona subject (a JSON
// object; written compactly its keys come out in ascending order).
json::Value recipient_registration_body(const PrivateObjectRecipientDescriptor& descriptor,
                                        std::string_view principal_id, std::string_view subject_id);

// Registers the descriptor for every persona subject the actor service
// lists for `principal_id`; gives the number registered.
Result<std::size_t, services::CoreError> register_private_object_recipient_subjects(
    const services::ActorClient& client, std::string_view principal_id,
    const PrivateObjectRecipientDescriptor& descriptor);

}  // namespace quillmarsh::private_objects
