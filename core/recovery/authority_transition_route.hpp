#pragma once

// After an actor authority transition the app instance works with the
// replacement Actor while the installed authority binding still names the
// one it left. Two write-once credential-store entries bridge that gap for
// one app instance: the route binding (which Actor was left, which one is
// used now) and the completion evidence (the proof the authentication
// service applied the transition). This module stores and checks both,
// resolves which Actor a linked session uses and writes the evidence as a
// file the person can keep.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/keystead/transition_completion.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/transition_response.hpp"

namespace quillmarsh::recovery {

inline constexpr std::string_view kAuthorityTransitionRouteContract = "quillmarsh.desktop.authority-transition-route.v1";
inline constexpr std::string_view kRouteServiceName = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kRouteEntryPrefix = "authority-transition-route-v1";
inline constexpr std::string_view kEvidenceEntryPrefix = "authority-transition-completion-evidence-v1";
inline constexpr std::string_view kSessionRouteVersion = "quillmarsh-native-session-route-v1";
inline constexpr std::string_view kRecoveryEvidenceFolder = "Quillmarsh Recovery Evidence";
inline constexpr std::size_t kRecoveryEvidenceFileLimit = 65'536;

inline constexpr std::string_view kScopeInvalid = "The authority transition application scope is invalid.";
inline constexpr std::string_view kRoutingUnavailable = "Protected authority transition routing is unavailable.";
inline constexpr std::string_view kRoutingInvalid = "Protected authority transition routing is invalid.";
inline constexpr std::string_view kValidatedRouteInvalid = "The validated authority transition route is invalid.";
inline constexpr std::string_view kAnotherRouteRetained = "Another authority transition route is already retained.";
inline constexpr std::string_view kRouteNotRetained = "Protected authority transition routing could not be retained.";
inline constexpr std::string_view kRouteNotVerified = "Protected authority transition routing could not be verified.";
inline constexpr std::string_view kRouteRemovalFailed = "Protected authority transition routing could not be cleared.";
inline constexpr std::string_view kCompletedRouteUnavailable = "The completed authority transition route is unavailable.";
inline constexpr std::string_view kEvidenceInvalid = "Authority transition completion evidence is invalid.";
inline constexpr std::string_view kEvidenceStorageUnavailable = "Authority transition evidence storage is unavailable.";
inline constexpr std::string_view kDifferentEvidence = "Different authority transition evidence is already retained.";
inline constexpr std::string_view kEvidenceNotRetained = "Authority transition evidence could not be retained.";
inline constexpr std::string_view kEvidenceNotVerified = "Authority transition evidence could not be verified.";
inline constexpr std::string_view kNoEvidence = "No completed authority transition evidence is available.";
inline constexpr std::string_view kEvidenceTooLarge = "Authority transition completion evidence exceeds its size limit.";
inline constexpr std::string_view kNoEvidenceFolder = "Could not resolve the recovery evidence folder.";
inline constexpr std::string_view kEvidenceFolderFailed = "Recovery evidence folder could not be created.";
inline constexpr std::string_view kEvidenceNotDurable = "Recovery evidence could not be durably written.";
inline constexpr std::string_view kExistingNotInspected = "Existing recovery evidence could not be inspected.";
inline constexpr std::string_view kExistingUnsafe = "Existing recovery evidence path is unsafe.";
inline constexpr std::string_view kExistingNotRead = "Existing recovery evidence could not be read.";
inline constexpr std::string_view kExistingDiffers = "Different recovery evidence already exists for this transition.";
inline constexpr std::string_view kEvidenceNotWritten = "Recovery evidence could not be written.";
inline constexpr std::string_view kOtherInstalledActor = "The linked session belongs to a different installed Actor authority.";
inline constexpr std::string_view kNotCovered = "The linked session is not covered by the retained authority transition.";

struct AuthorityTransitionRouteBinding {
  std::string contract;
  std::string principalId;
  std::string accountSpaceId;
  std::string applicationId;
  std::string appInstanceId;
  std::string oldActorOrigin;
  std::string oldActorRegistrationId;
  std::string newActorOrigin;
  std::string newActorRegistrationId;
  std::string newActorRuntimeId;
  std::string requestDigest;
  friend bool operator==(const AuthorityTransitionRouteBinding&, const AuthorityTransitionRouteBinding&) = default;
};

inline const auto kAuthorityTransitionRouteBinding = json::record<AuthorityTransitionRouteBinding>(
    "AuthorityTransitionRouteBinding", json::field("contract", &AuthorityTransitionRouteBinding::contract),
    json::field("principalId", &AuthorityTransitionRouteBinding::principalId),
    json::field("accountSpaceId", &AuthorityTransitionRouteBinding::accountSpaceId),
    json::field("applicationId", &AuthorityTransitionRouteBinding::applicationId),
    json::field("appInstanceId", &AuthorityTransitionRouteBinding::appInstanceId),
    json::field("oldActorOrigin", &AuthorityTransitionRouteBinding::oldActorOrigin),
    json::field("oldActorRegistrationId", &AuthorityTransitionRouteBinding::oldActorRegistrationId),
    json::field("newActorOrigin", &AuthorityTransitionRouteBinding::newActorOrigin),
    json::field("newActorRegistrationId", &AuthorityTransitionRouteBinding::newActorRegistrationId),
    json::field("newActorRuntimeId", &AuthorityTransitionRouteBinding::newActorRuntimeId),
    json::field("requestDigest", &AuthorityTransitionRouteBinding::requestDigest));

using keystead::AuthorityTransitionCompletionEvidence;

// The export command's result.
struct RecoveryEvidenceExport {
  std::string transitionId;
  std::string filePath;
  std::uint64_t byteCount = 0;
  std::string appliedAt;
};

inline const auto kRecoveryEvidenceExport = json::record<RecoveryEvidenceExport>(
    "RecoveryEvidenceExport", json::field("transitionId", &RecoveryEvidenceExport::transitionId),
    json::field("filePath", &RecoveryEvidenceExport::filePath),
    json::field("byteCount", &RecoveryEvidenceExport::byteCount),
    json::field("appliedAt", &RecoveryEvidenceExport::appliedAt));

// 1 to 256 characters of letters, digits, '+', '-', '.', ':', '@', '_'.
bool is_valid_transition_scope(std::string_view app_instance_id) noexcept;

// Every constraint of the binding: contract, this application, non-empty
// scope, two distinct Actor origins, a digest text.
bool is_valid_authority_transition_route(const AuthorityTransitionRouteBinding& route);

// Valid, and the session is the replacement session of that transition.
bool authority_transition_route_matches(const AuthorityTransitionRouteBinding& route,
                                        const session::DesktopLinkedSession& session);

// The stored route of an app instance, or none.
Outcome<std::optional<AuthorityTransitionRouteBinding>> load_authority_transition_route(
    const custody::CredentialStore& store, std::string_view app_instance_id);

Outcome<bool> completed_authority_transition_route_matches(const custody::CredentialStore& store,
                                                           const session::DesktopLinkedSession& session);

// Writes the route of the transition the session is about to make; the same
// bytes again succeed, other bytes are refused and the stored route stays.
Outcome<void> retain_authority_transition_route(const custody::CredentialStore& store,
                                                const session::TransitionExpectation& expectation,
                                                const session::DesktopLinkedSession& session);

// Removes the stored route when it is exactly `route` (bytes compared), so a
// route written by another transition is never removed by mistake.
Outcome<void> clear_authority_transition_route(const custody::CredentialStore& store,
                                               const AuthorityTransitionRouteBinding& route);

// A later transition made by the replacement session of a completed one
// takes over that route once it is applied: the installed binding still
// names the Actor the first transition left, so the stored route now leads
// from that Actor to the newest one (or goes, when the newest is the
// installed Actor again). The earlier transition's evidence goes with its
// route; the approval keeps it as a file first. A stored route of this
// very transition, or none, is left as it is. False when the transition
// went back to the installed Actor: no route remains, and so no evidence
// can be bound to one.
Outcome<bool> settle_authority_transition_route(const custody::CredentialStore& store,
                                                const keystead::RetainedAuthorityTransition& retained);

// Whether the stored route is that of an earlier, completed transition
// whose replacement session retained `retained`.
bool route_completed_before(const AuthorityTransitionRouteBinding& route,
                            const keystead::RetainedAuthorityTransition& retained);

bool verify_session_route_attestation(std::string_view attestation, std::string_view application_id);

bool verify_completion_evidence(const AuthorityTransitionCompletionEvidence& evidence,
                                const AuthorityTransitionRouteBinding& route,
                                const session::DesktopLinkedSession& session);

Outcome<void> retain_completion_evidence(const custody::CredentialStore& store,
                                         const AuthorityTransitionCompletionEvidence& evidence,
                                         const session::DesktopLinkedSession& replacement);

// The retained evidence while the session is the replacement session of the
// stored route; none otherwise.
Outcome<std::optional<AuthorityTransitionCompletionEvidence>> read_completion_evidence(
    const custody::CredentialStore& store, const session::DesktopLinkedSession& session);

// The evidence with two-space indentation and a final line feed.
std::string indented_completion_evidence(const AuthorityTransitionCompletionEvidence& evidence);

// Writes the evidence under `home`/"Quillmarsh Recovery Evidence", created
// new and never replaced; an identical existing file is success.
Outcome<RecoveryEvidenceExport> write_recovery_evidence_file(const AuthorityTransitionCompletionEvidence& evidence,
                                                             const std::optional<std::string>& home);

// The Actor a linked session uses: the installed one, or the replacement
// Actor of a completed transition that covers the session.
Outcome<Url> resolve_session_actor_authority(const custody::CredentialStore& store, const Url& installed_actor,
                                             const session::DesktopLinkedSession& session);

}  // namespace quillmarsh::recovery
