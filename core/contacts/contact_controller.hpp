#pragma once

// The contact controller: the Ed25519 key (from a 32-byte seed) that signs
// one principal's subject's contact-point sets in one scope. It never leaves
// this installation; the actor service knows only its public key. The seed
// and what it is bound to are kept as one ControllerRecord in the credential
// store, sealed like every small secret of this installation.
//
// A controller is created only where none is stored: an entry that cannot be
// read, or that holds a record for something else, stops the enrollment
// instead of being overwritten, since overwriting it would lose control of
// contact points that the old seed still signs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/random.hpp"
#include "base/json/value.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kContactApplicationId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kControllerAccountPrefix = "public-contact-controller-v1:";
inline constexpr std::string_view kPrincipalDigestDomain = "quillmarsh.desktop.contact-principal.v1\n";

inline constexpr std::string_view kContactStorageUnavailable = "Protected contact storage is unavailable.";
inline constexpr std::string_view kControllerNotHeld = "This installation does not hold the contact controller.";
inline constexpr std::string_view kControllerInvalid = "Protected contact controller is invalid.";
inline constexpr std::string_view kReplacementMissing = "The retained replacement controller is missing.";
inline constexpr std::string_view kReplacementInvalid = "The retained replacement controller is invalid.";
inline constexpr std::string_view kOnlyCurrentPointsShared =
    "Only current contact points matching this local controller can be shared.";
inline constexpr std::string_view kInvalidScope = "Invalid scope.";

std::string contact_principal_digest(std::string_view principal_id);
// The prefix and the first 32 hex digits of the SHA-256 of the canonical
// bytes of [principalId, subjectId, scope].
std::string contact_controller_account(std::string_view principal_id, std::string_view subject_id,
                                       const ContactScope& scope);

// The stored controller, checked against what it must be bound to.
Outcome<ControllerRecord> load_contact_controller(const custody::CredentialStore& store, std::string_view principal_id,
                                                  std::string_view subject_id, const ContactScope& scope);

// The controller an enrollment signs with: the stored one when it is bound
// to this principal, subject and scope; a new one (epoch 1, fresh seed and
// anchor), stored before it is returned, only when no entry exists. Every
// other failure ends the enrollment with its sentence.
Outcome<ControllerRecord> load_or_create_contact_controller(const custody::CredentialStore& store,
                                                            std::string_view principal_id,
                                                            std::string_view subject_id, const ContactScope& scope,
                                                            const crypto::FillRandom& random = crypto::system_random);

// A replacement of a rehome: the same anchor, the epoch one higher, a fresh
// seed. Not stored until the actor service accepted the rehome.
ControllerRecord new_replacement_contact_controller(const ControllerRecord& current,
                                                    const crypto::FillRandom& random = crypto::system_random);

// After the actor service accepted a rehome: checks the retained
// replacement against the request and the intent, then stores it in place of
// the old controller.
Outcome<void> store_replacement_contact_controller(const custody::CredentialStore& store,
                                                   const PendingMutation& pending);

struct ContactVerificationMaterial {
  json::Value item;
  std::string controllerPublicKey;
};

// The current public contact record with the controller's public key, only
// for a live set this controller signed.
Outcome<ContactVerificationMaterial> contact_verification_material(const json::Value& record,
                                                                   const ControllerRecord& controller,
                                                                   std::int64_t now);

}  // namespace quillmarsh::contacts
