/*
 * Keeps, for one app instance, the route from the installed Actor to the one that replaced it,
 * together with the evidence of the completed transition. Both are entries under one service name
 * in the credential store, written once, read back, and validated again on loading. The route has
 * to be retained first: evidence is checked against it, and a later transition settles it by
 * deleting the old evidence, then the old route, before writing the new one. Readers use the route
 * to pick a session's endpoint and to return the evidence, which can also be exported to a file.
 */
#include "core/recovery/authority_transition_route.hpp"

#include <cstdint>
#include <span>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::recovery {
namespace {

// Routes naming another application id fail validation, both when written and when loaded.
constexpr std::string_view kOwnApplicationId = "com.tarnwick.desktop.quillmarsh";

// Compares with the ASCII ranges directly, so the result does not depend on the locale and bytes
// above 127 simply do not match.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 128 letters, digits, '-', '.', ':' or '_'.
bool is_scope_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// 64 digits are the 32 bytes of a SHA-256. Capitals are refused, so a digest has a single
// spelling.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Returns a view into the argument, which must outlive the result. All slashes at the end go, so
// "x//" and "x" compare as equal.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view route_bytes_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

SecretBytes secret_of(std::string_view text) {
  return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The prefix keeps the route and evidence entries of one instance apart under the shared service
// name: prefix p and instance app1 give p:app1.
std::string entry_name(std::string_view prefix, std::string_view app_instance_id) {
  std::string name(prefix);
  name += ':';
  name += app_instance_id;
  return name;
}

// The one bound is the lower one: 1 passes, while 0, a negative number, a string and an absent
// member fail.
bool is_integer_in_range(const json::Value* value) {
  return value != nullptr && value->kind() == json::Kind::unsigned_integer && value->as_unsigned() >= 1;
}

// conflict and unavailable are reported before any write, so the store is as it was. write_failed
// and not_verified come after a write was tried, and the entry's content is then uncertain.
enum class WriteOnce { written, same, conflict, unavailable, write_failed, not_verified };

// Write-once by byte comparison: the first bytes stay; the same bytes again
// are success; anything read back but the bytes written is not verified.
WriteOnce write_once(const custody::CredentialStore& store, std::string_view service, std::string_view account,
                     std::string_view text) {
  auto stored = custody::read_stored_credential(store, service, account);
  // An entry already there settles the call without a write. The same bytes count as success so
  // that a repeated step can pass.
  if (stored.found()) return route_bytes_text(stored.bytes()) == text ? WriteOnce::same : WriteOnce::conflict;
  // A failed read is not taken for absence, since writing then could replace the first bytes.
  if (!stored.not_found()) return WriteOnce::unavailable;
  if (!custody::write_stored_credential(store, service, account, secret_of(text))) return WriteOnce::write_failed;
  auto back = custody::read_stored_credential(store, service, account);
  if (!back.found() || route_bytes_text(back.bytes()) != text) return WriteOnce::not_verified;
  return WriteOnce::written;
}

Outcome<void> write_route_once(const custody::CredentialStore& store, std::string_view app_instance_id,
                               std::string_view text) {
  // written and same both succeed, so a retried approval can retain its route again; a different
  // route is refused and the stored one stays.
  switch (write_once(store, kRouteServiceName, entry_name(kRouteEntryPrefix, app_instance_id), text)) {
    case WriteOnce::written:
    case WriteOnce::same:
      return {};
    case WriteOnce::conflict:
      return fail(std::string(kAnotherRouteRetained));
    case WriteOnce::unavailable:
      return fail(std::string(kRoutingUnavailable));
    case WriteOnce::write_failed:
      return fail(std::string(kRouteNotRetained));
    case WriteOnce::not_verified:
      return fail(std::string(kRouteNotVerified));
  }
  // Control gets here just for a value outside the enumeration; the line gives the function a
  // result on that path too.
  return fail(std::string(kRoutingUnavailable));
}

}  // namespace

// The id becomes part of an entry name, so it is tested before a name is built from it. The set is
// that of a scope identifier plus '+' and '@', and 256 characters pass while 257 do not.
bool is_valid_transition_scope(std::string_view app_instance_id) noexcept {
  if (app_instance_id.empty() || app_instance_id.size() > 256) return false;
  for (const char c : app_instance_id) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != ':' && c != '@' && c != '_') return false;
  }
  return true;
}

// Judges the route by itself, with no session at hand. The two origins must differ as text, which
// is why a transition back to the installed Actor cannot be kept as a route.
bool is_valid_authority_transition_route(const AuthorityTransitionRouteBinding& route) {
  return route.contract == kAuthorityTransitionRouteContract && !route.principalId.empty() &&
         !route.accountSpaceId.empty() && route.applicationId == kOwnApplicationId && !route.appInstanceId.empty() &&
         keystead::is_valid_https_origin(route.oldActorOrigin) && !route.oldActorRegistrationId.empty() &&
         keystead::is_valid_https_origin(route.newActorOrigin) && route.newActorOrigin != route.oldActorOrigin &&
         !route.newActorRegistrationId.empty() && !route.newActorRuntimeId.empty() &&
         is_sha256_digest_text(route.requestDigest);
}

// The session has to stand at the new end of the route: its Actor URL and registration are
// compared with the new values. A session from before the transition, still at the old Actor,
// therefore does not match.
bool authority_transition_route_matches(const AuthorityTransitionRouteBinding& route,
                                        const session::DesktopLinkedSession& session) {
  return is_valid_authority_transition_route(route) && route.principalId == session.principalId &&
         route.accountSpaceId == session.accountSpaceId && route.applicationId == session.applicationId &&
         route.appInstanceId == session.appInstanceId && route.newActorOrigin == session.actorBaseUrl &&
         route.newActorRegistrationId == session.actorRegistrationId;
}

// An empty optional means nothing is stored; an unreadable entry or one that breaks the rules is
// an error. Callers rely on the difference, since taking damage for absence would ignore a route
// that still counts.
Outcome<std::optional<AuthorityTransitionRouteBinding>> load_authority_transition_route(
    const custody::CredentialStore& store, std::string_view app_instance_id) {
  if (!is_valid_transition_scope(app_instance_id)) return fail(std::string(kScopeInvalid));
  auto stored = custody::read_stored_credential(store, kRouteServiceName, entry_name(kRouteEntryPrefix, app_instance_id));
  if (stored.not_found()) return std::optional<AuthorityTransitionRouteBinding>{};
  if (!stored.found()) return fail(std::string(kRoutingUnavailable));
  auto route = json::read_text(kAuthorityTransitionRouteBinding, route_bytes_text(stored.bytes()));
  // Stored bytes get the same validation as a new route, so callers can use the members without
  // testing them again.
  if (!route || !is_valid_authority_transition_route(*route)) return fail(std::string(kRoutingInvalid));
  return std::optional<AuthorityTransitionRouteBinding>(std::move(*route));
}

// No route gives false, not an error; a route that cannot be loaded passes its error on.
Outcome<bool> completed_authority_transition_route_matches(const custody::CredentialStore& store,
                                                           const session::DesktopLinkedSession& session) {
  auto route = load_authority_transition_route(store, session.appInstanceId);
  if (!route) return unexpected(route.error());
  return route->has_value() && authority_transition_route_matches(**route, session);
}

// Expects the session as it stands before the transition, because the old origin and registration
// are taken from it. The new side and the request digest come from the expectation.
Outcome<void> retain_authority_transition_route(const custody::CredentialStore& store,
                                                const session::TransitionExpectation& expectation,
                                                const session::DesktopLinkedSession& session) {
  const AuthorityTransitionRouteBinding route{
      .contract = std::string(kAuthorityTransitionRouteContract),
      .principalId = session.principalId,
      .accountSpaceId = session.accountSpaceId,
      .applicationId = session.applicationId,
      .appInstanceId = session.appInstanceId,
      .oldActorOrigin = session.actorBaseUrl,
      .oldActorRegistrationId = session.actorRegistrationId,
      .newActorOrigin = expectation.newActorBaseUrl,
      .newActorRegistrationId = expectation.newActorRegistrationId,
      .newActorRuntimeId = expectation.newActorRuntimeId,
      .requestDigest = expectation.requestDigest,
  };
  // Both checks precede the write: a bad route, once stored, would make later loads fail and would
  // block a good one as a conflict.
  if (!is_valid_authority_transition_route(route)) return fail(std::string(kValidatedRouteInvalid));
  if (!is_valid_transition_scope(session.appInstanceId)) return fail(std::string(kScopeInvalid));
  // A repeat is compared with this text byte by byte, so a change in member order or format would
  // turn a repeat into a conflict with entries already stored.
  const std::string text = json::write_text(kAuthorityTransitionRouteBinding, route);
  return write_route_once(store, session.appInstanceId, text);
}

// The caller names the route it means to remove, and the entry goes only if its bytes equal that
// route's serialization, which spares a route stored by another transition. A missing entry counts
// as cleared, so the call can be repeated.
Outcome<void> clear_authority_transition_route(const custody::CredentialStore& store,
                                               const AuthorityTransitionRouteBinding& route) {
  if (!is_valid_transition_scope(route.appInstanceId)) return fail(std::string(kScopeInvalid));
  const auto account = entry_name(kRouteEntryPrefix, route.appInstanceId);
  auto stored = custody::read_stored_credential(store, kRouteServiceName, account);
  if (stored.not_found()) return {};
  if (!stored.found()) return fail(std::string(kRoutingUnavailable));
  if (route_bytes_text(stored.bytes()) != json::write_text(kAuthorityTransitionRouteBinding, route)) {
    return fail(std::string(kAnotherRouteRetained));
  }
  if (!custody::delete_stored_credential(store, kRouteServiceName, account)) return fail(std::string(kRouteRemovalFailed));
  return {};
}

// Recognises a chain: the retained transition started where this route ends. With a route from A
// to B, a transition retained at B matches. An equal request digest means the route belongs to
// that same transition, so it is not an earlier one.
bool route_completed_before(const AuthorityTransitionRouteBinding& route,
                            const keystead::RetainedAuthorityTransition& retained) {
  return is_valid_authority_transition_route(route) && route.requestDigest != retained.expectation.requestDigest &&
         route.principalId == retained.principalId && route.accountSpaceId == retained.accountSpaceId &&
         route.applicationId == retained.applicationId && route.appInstanceId == retained.appInstanceId &&
         route.newActorOrigin == retained.actorBaseUrl && route.newActorRegistrationId == retained.actorRegistrationId;
}

// Moves the stored route on to the transition just applied. True tells the caller to retain
// evidence next; false says the session is back at the first Actor and no route remains. Once a
// route has been rewritten, a repeat leaves it alone, because its request digest then equals the
// retained one.
Outcome<bool> settle_authority_transition_route(const custody::CredentialStore& store,
                                                const keystead::RetainedAuthorityTransition& retained) {
  auto earlier = load_authority_transition_route(store, retained.appInstanceId);
  if (!earlier) return unexpected(earlier.error());
  // True covers a first transition, whose own route is already stored, and also no route at all;
  // retain_completion_evidence then reports the missing route.
  if (!earlier->has_value() || !route_completed_before(**earlier, retained)) return true;
  const auto& expectation = retained.expectation;
  // With a route from A to B, a transition to A is back home and one to C is not.
  const bool back_home = expectation.newActorBaseUrl == (*earlier)->oldActorOrigin;
  // The copy keeps the old origin and registration, so A to B followed by B to C is stored as A to
  // C. resolve_session_actor_authority needs this, since it compares the old origin with the
  // installed Actor.
  AuthorityTransitionRouteBinding route = **earlier;
  route.newActorOrigin = expectation.newActorBaseUrl;
  route.newActorRegistrationId = expectation.newActorRegistrationId;
  route.newActorRuntimeId = expectation.newActorRuntimeId;
  route.requestDigest = expectation.requestDigest;
  // Tested before anything is deleted, so a bad result leaves the earlier route and evidence in
  // place. A return home is exempt because its two origins are equal, which the validation
  // refuses.
  if (!back_home && !is_valid_authority_transition_route(route)) return fail(std::string(kValidatedRouteInvalid));
  // Evidence is write-once and bound to the earlier request digest, so left in place it would make
  // the new evidence a conflict.
  if (!custody::delete_stored_credential(store, kRouteServiceName,
                                         entry_name(kEvidenceEntryPrefix, retained.appInstanceId))) {
    return fail(std::string(kEvidenceStorageUnavailable));
  }
  // The write below would meet the earlier route as a conflict, so that route has to go first.
  if (auto cleared = clear_authority_transition_route(store, **earlier); !cleared) return unexpected(cleared.error());
  if (back_home) return false;
  auto written =
      write_route_once(store, retained.appInstanceId, json::write_text(kAuthorityTransitionRouteBinding, route));
  if (!written) return unexpected(written.error());
  return true;
}

// Tests the form of the attestation and that its claims name the given application. Unknown
// members are refused through the counts, three at the top and six in claims, because the expected
// names are looked up as well.
bool verify_session_route_attestation(std::string_view attestation, std::string_view application_id) {
  auto parsed = json::parse(attestation);
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 3) return false;
  const auto* version = parsed->find("version");
  const auto* signature = parsed->find("signature");
  const auto* claims = parsed->find("claims");
  if (version == nullptr || !version->is_string() || version->as_string() != kSessionRouteVersion) return false;
  if (signature == nullptr || !signature->is_string() || !is_canonical_base64_of_length(signature->as_string(), 64)) {
    return false;
  }
  if (claims == nullptr || !claims->is_object() || claims->as_object().size() != 6) return false;
  // Null covers an absent claim and one of another type, so the condition below tests for null
  // before it reads a value.
  const auto text_of = [&](std::string_view key) -> const json::String* {
    const auto* value = claims->find(key);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
  };
  const auto* claimed_application = text_of("applicationId");
  const auto* bearer = text_of("bearerSha256");
  const auto* issuer = text_of("issuerKeyId");
  const auto* realm = text_of("realmId");
  const auto* issued = claims->find("issuedAt");
  const auto* expires = claims->find("expiresAt");
  if (claimed_application == nullptr || *claimed_application != application_id || bearer == nullptr ||
      !is_lower_hex64(*bearer) || issuer == nullptr || !is_scope_identifier(*issuer) || realm == nullptr ||
      !is_scope_identifier(*realm) || !is_integer_in_range(issued) || !is_integer_in_range(expires)) {
    return false;
  }
  // Strictly less, so an empty span fails: 100 and 100 is refused, 100 and 101 passes.
  return issued->as_unsigned() < expires->as_unsigned();
}

// Binds the evidence to the route on one side and to the replacement session on the other. The
// session contributes its expiry time alone, so the caller must pass the route loaded for that
// same session.
bool verify_completion_evidence(const AuthorityTransitionCompletionEvidence& evidence,
                                const AuthorityTransitionRouteBinding& route,
                                const session::DesktopLinkedSession& session) {
  if (evidence.contract != keystead::kTransitionCompletionEvidenceContract) return false;
  if (!is_scope_identifier(evidence.transitionId)) return false;
  if (evidence.requestDigest != route.requestDigest || !is_sha256_digest_text(evidence.requestDigest) ||
      !is_sha256_digest_text(evidence.evidenceDigest) || !is_sha256_digest_text(evidence.configurationDigest)) {
    return false;
  }
  // Both have to be at least 1; a zero in either one refuses the evidence.
  if (evidence.promotionTerm == 0 || evidence.committedLogPosition == 0) return false;
  if (evidence.newActorRuntimeId != route.newActorRuntimeId ||
      evidence.newActorRegistrationId != route.newActorRegistrationId ||
      evidence.applicationId != route.applicationId || evidence.appInstanceId != route.appInstanceId ||
      evidence.sourcePrincipalId != route.principalId || evidence.newActorBaseUrl != route.newActorOrigin) {
    return false;
  }
  auto applied = parse_rfc3339(evidence.appliedAt);
  auto expires = parse_rfc3339(evidence.sessionExpiresAt);
  // Compared as parsed times, so differing offsets do not matter. The next check is on text, where
  // the expiry must be spelled exactly as in the session.
  if (!applied || !expires || !(*applied < *expires)) return false;
  if (evidence.sessionExpiresAt != session.expiresAt) return false;
  return verify_session_route_attestation(evidence.routingAttestation, route.applicationId);
}

// Comes after settle_authority_transition_route, since the evidence must carry the request digest
// of the route now stored. It is verified before the write because a bad entry would block the
// right one.
Outcome<void> retain_completion_evidence(const custody::CredentialStore& store,
                                         const AuthorityTransitionCompletionEvidence& evidence,
                                         const session::DesktopLinkedSession& replacement) {
  auto route = load_authority_transition_route(store, replacement.appInstanceId);
  if (!route) return unexpected(route.error());
  if (!route->has_value()) return fail(std::string(kCompletedRouteUnavailable));
  if (!verify_completion_evidence(evidence, **route, replacement)) return fail(std::string(kEvidenceInvalid));
  const std::string text = json::write_text(keystead::kAuthorityTransitionCompletionEvidence, evidence);
  // Repeating the step with identical evidence succeeds; other evidence for the same instance is
  // refused until settling a later transition deletes the stored entry.
  switch (write_once(store, kRouteServiceName, entry_name(kEvidenceEntryPrefix, replacement.appInstanceId), text)) {
    case WriteOnce::written:
    case WriteOnce::same:
      return {};
    case WriteOnce::conflict:
      return fail(std::string(kDifferentEvidence));
    case WriteOnce::unavailable:
      return fail(std::string(kEvidenceStorageUnavailable));
    case WriteOnce::write_failed:
      return fail(std::string(kEvidenceNotRetained));
    case WriteOnce::not_verified:
      return fail(std::string(kEvidenceNotVerified));
  }
  return fail(std::string(kEvidenceStorageUnavailable));
}

Outcome<std::optional<AuthorityTransitionCompletionEvidence>> read_completion_evidence(
    const custody::CredentialStore& store, const session::DesktopLinkedSession& session) {
  using Found = std::optional<AuthorityTransitionCompletionEvidence>;
  auto route = load_authority_transition_route(store, session.appInstanceId);
  if (!route) return unexpected(route.error());
  // A route that leads to another Actor or registration yields no evidence, not an error, as
  // happens while the session has yet to move.
  if (!route->has_value() || !authority_transition_route_matches(**route, session)) return Found{};
  auto stored = custody::read_stored_credential(store, kRouteServiceName,
                                                entry_name(kEvidenceEntryPrefix, session.appInstanceId));
  if (stored.not_found()) return Found{};
  if (!stored.found()) return fail(std::string(kEvidenceStorageUnavailable));
  auto evidence = json::read_text(keystead::kAuthorityTransitionCompletionEvidence, route_bytes_text(stored.bytes()));
  // Verified again on reading, since the entry, the route or the session may have changed after
  // the write.
  if (!evidence || !verify_completion_evidence(*evidence, **route, session)) return fail(std::string(kEvidenceInvalid));
  return Found(std::move(*evidence));
}

std::string indented_completion_evidence(const AuthorityTransitionCompletionEvidence& evidence) {
  std::string text = json::write_pretty(keystead::kAuthorityTransitionCompletionEvidence, evidence);
  // The pretty writer ends with its own line feed; the file carries exactly one.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += '\n';
  return text;
}

// Exporting the same evidence again succeeds, so a caller can repeat it freely. A complete file
// with different content at that path is refused and left as it is.
Outcome<RecoveryEvidenceExport> write_recovery_evidence_file(const AuthorityTransitionCompletionEvidence& evidence,
                                                             const std::optional<std::string>& home) {
  // The name comes from the service's transition id as it is: only the
  // characters the evidence check allows ever reach the file system (":"
  // among them, an ordinary file-name character here), so the name can name
  // no other folder and no hidden relative path.
  if (!is_scope_identifier(evidence.transitionId) || evidence.transitionId == "." ||
      evidence.transitionId == "..") {
    return fail(std::string(kEvidenceInvalid));
  }
  const std::string content = indented_completion_evidence(evidence);
  // The text ends with a line feed, so its size is at least 1 and the subtraction cannot wrap.
  // With a limit of 10, 10 bytes pass (9 > 9 is false) and 11 are refused.
  if (content.size() - 1 > kRecoveryEvidenceFileLimit - 1) return fail(std::string(kEvidenceTooLarge));
  if (!home || home->empty()) return fail(std::string(kNoEvidenceFolder));
  const std::string folder = platform::join_path(*home, kRecoveryEvidenceFolder);
  if (!platform::create_directories(folder)) return fail(std::string(kEvidenceFolderFailed));
  const std::string path = platform::join_path(
      folder, "quillmarsh-authority-transition-" + evidence.transitionId + ".json");
  // A view of content, not a copy, so content must stay unchanged until the last use of bytes.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  // Written whole, then named without replacing anything: a crash or a kill
  // leaves no file or the whole evidence, never an incomplete one that every
  // later export would refuse as different evidence. A cut copy of this
  // very evidence (a proper beginning of it, which no whole evidence file can
  // be) is what an earlier version of this writer left; it is taken away and
  // the export made whole.
  platform::CreateWholeStep step{};
  // Mode 0600 lets just the owner read and write. step tells how far the call got, which picks the
  // error sentence below.
  auto created = platform::create_file_whole(path, bytes, 0600, &step);
  if (!created && created.error().code == platform::PlatformErrc::already_exists) {
    // One retry follows, and only when a cut copy was in fact removed. Otherwise created keeps
    // already_exists and the file is judged by the comparison below.
    if (auto removed = platform::remove_unfinished_copy(path, bytes); removed && *removed) {
      created = platform::create_file_whole(path, bytes, 0600, &step);
    }
  }
  if (!created) {
    if (created.error().code != platform::PlatformErrc::already_exists) {
      return fail(std::string(step == platform::CreateWholeStep::write ? kEvidenceNotDurable : kEvidenceNotWritten));
    }
    auto status = platform::file_status(path);
    if (!status) return fail(std::string(kExistingNotInspected));
    // Kind and size are checked before reading, so a folder, a device or an oversized file is
    // turned down without its content being read.
    if (status->kind != platform::FileKind::regular || status->size > kRecoveryEvidenceFileLimit) {
      return fail(std::string(kExistingUnsafe));
    }
    auto existing = platform::read_file(path, kRecoveryEvidenceFileLimit);
    if (!existing) return fail(std::string(kExistingNotRead));
    // Equal content means an earlier export finished, so the call goes on to report success
    // without writing.
    if (std::string_view(reinterpret_cast<const char*>(existing->data()), existing->size()) != content) {
      return fail(std::string(kExistingDiffers));
    }
  }
  // The file lies at its real path; the page is shown that path as text, a
  // home folder's name that is not UTF-8 included.
  return RecoveryEvidenceExport{evidence.transitionId, utf8_with_replacements(path), content.size(),
                                evidence.appliedAt};
}

Outcome<Url> resolve_session_actor_authority(const custody::CredentialStore& store, const Url& installed_actor,
                                             const session::DesktopLinkedSession& session) {
  const std::string installed = installed_actor.href();
  // The session is at the installed Actor, so no route is read and a damaged route entry cannot
  // get in the way.
  if (without_trailing_slashes(installed) == without_trailing_slashes(session.actorBaseUrl)) return installed_actor;
  auto route = load_authority_transition_route(store, session.appInstanceId);
  if (!route) return unexpected(route.error());
  if (!route->has_value()) return fail(std::string(kOtherInstalledActor));
  // The route must begin at the installed Actor and end at the session's. If the installed Actor
  // is changed, an old route no longer applies.
  if ((*route)->oldActorOrigin != without_trailing_slashes(installed) ||
      !authority_transition_route_matches(**route, session)) {
    return fail(std::string(kNotCovered));
  }
  // The endpoint is built from the route's validated origin; the match above has already made it
  // equal to the session's Actor URL.
  auto endpoint = Url::parse((*route)->newActorOrigin);
  if (!endpoint) return fail(std::string(kRoutingInvalid));
  return std::move(*endpoint);
}

}  // namespace quillmarsh::recovery
