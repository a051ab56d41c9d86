#pragma once

// The four changes a person can make to a subject's public contact points,
// prepared as management requests for the actor service: enroll (the first
// set of a new contact authority), advance (the next revision by the same
// controller), rehome (the next revision handed to a new controller, which
// the current one authorises) and revoke. Nothing is sent from here; only
// enroll may store something, the new controller, and only where none is
// stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/random.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kManagementContract = "quillmarsh.actor.contact-point-management.v1";
inline constexpr std::string_view kControllerBindingContract = "quillmarsh.contact-point-controller-binding.v1";
inline constexpr std::string_view kRehomeFamily = "quillmarsh-contact-point-rehome";
inline constexpr std::string_view kRehomeDomain = "quillmarsh.contact-point.rehome.v1\n";
inline constexpr std::int64_t kRehomeLifetimeSeconds = 300;

inline constexpr std::string_view kTerminallyRevoked = "This contact authority is terminally revoked.";
inline constexpr std::string_view kAlreadyRevoked = "This contact authority is already terminally revoked.";
inline constexpr std::string_view kCurrentScopeInvalid = "Current contact scope is invalid.";
inline constexpr std::string_view kCurrentSubjectInvalid = "Current contact subject is invalid.";
inline constexpr std::string_view kControllerNotCurrentHead = "The local controller does not match Actor's current head.";
inline constexpr std::string_view kCurrentRevisionInvalid = "Current contact revision is invalid.";
inline constexpr std::string_view kCurrentDigestInvalid = "Current contact digest is invalid.";
inline constexpr std::string_view kSuccessorIssueTimeInvalid = "Successor contact issue time is invalid.";

struct ContactPreparationEnvironment {
  const Clock* clock = &system_clock();
  crypto::FillRandom random = crypto::system_random;
};

Outcome<json::Value> prepare_contact_enroll(const custody::CredentialStore& store, std::string_view principal_id,
                                            std::string_view subject_id, const ContactScope& scope,
                                            std::span<const ContactPointInput> points, std::int64_t expires_at,
                                            const ContactPreparationEnvironment& environment = {});

Outcome<json::Value> prepare_contact_advance(const custody::CredentialStore& store, std::string_view principal_id,
                                             const json::Value& current, std::span<const ContactPointInput> points,
                                             std::int64_t expires_at,
                                             const ContactPreparationEnvironment& environment = {});

struct PreparedRehome {
  json::Value request;
  ControllerRecord replacement;
};

Outcome<PreparedRehome> prepare_contact_rehome(const custody::CredentialStore& store, std::string_view principal_id,
                                               const json::Value& current, std::span<const ContactPointInput> points,
                                               std::int64_t expires_at,
                                               const ContactPreparationEnvironment& environment = {});

Outcome<json::Value> prepare_contact_revoke(const custody::CredentialStore& store, std::string_view principal_id,
                                            const json::Value& current);

}  // namespace quillmarsh::contacts
