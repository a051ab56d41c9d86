/*
 * Enrolls the account service's presence key with a remote endpoint and has the account service
 * keep the receipt. One internal routine serves both public entry points, which differ in whether
 * the session may belong to a pending fresh-identity candidate. It loads the installed credential
 * and the gateway key, checks the presence key's descriptor, asks for a challenge, has the account
 * service prepare a signed answer, verifies it, adds the app's signature, posts it and commits the
 * receipt. The order matters, since later steps rely on values that earlier ones checked. The
 * stored credential and the selected device account are remembered and compared again between
 * steps, so a change during a wait ends the run.
 */
#include "core/host/presence_enrollment.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/host_presence.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::host {
namespace {

using account_service::AccountServiceClient;
using account_service::DesktopKeysteadHostPresencePolicyEvidence;
using account_service::desktop::DeviceAccountSummary;
using account_service::KeysteadHostPresenceKeyEnrollment;
using json::field;
using json::record;
using services::CoreError;
using services::CoreErrorKind;
using session::DesktopLinkedSession;

// Refusals decided here share one error, while errors from the account service, the gateway key
// and the network layer mostly keep their own.
auto rejected() { return unexpected(presence_enrollment_rejected_error()); }

// Contract names are compared and written as whole texts with their version suffix, so a
// descriptor or preparation of another version is refused.
constexpr std::string_view kDescriptorContract = "quillmarsh.desktop.keystead-host-presence-enrollment-descriptor.v1";
constexpr std::string_view kPreparationContract = "quillmarsh.desktop.keystead-host-presence-enrollment-preparation.v1";
constexpr std::string_view kPreparationRequestContract =
    "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1";
constexpr std::string_view kCommitRequestContract =
    "quillmarsh.desktop.keystead-host-presence-enrollment-commit-request.v1";
constexpr std::string_view kPolicyEvidenceContract = "quillmarsh.desktop.keystead-host-presence-key-policy-evidence.v1";
// The exchange families carry no version in the name; it travels in a separate contractVersion
// member.
constexpr std::string_view kChallengeRequestFamily = "userauth-keystead-host-presence-key-enrollment-challenge-request";
constexpr std::string_view kCompleteRequestFamily = "userauth-keystead-host-presence-key-enrollment-complete-request";
constexpr std::string_view kEnrollmentFamily = "userauth-keystead-host-presence-key";
constexpr std::string_view kAssuranceScope = "locally_verified_by_account_service";
// Measured from the local clock to the expiry. At 12:00:00 the latest expiry accepted is 12:02:05.
constexpr auto kEnrollmentChallengeLifetimeMax = std::chrono::seconds(125);
constexpr std::size_t kChallengeIdMaxBytes = 4096;

// The dot is not in this set, so a token can never contain the separator of a challenge id.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// all_of is true for an empty range, which is why emptiness is tested on its own.
bool is_token(std::string_view part) { return !part.empty() && std::all_of(part.begin(), part.end(), is_token_char); }

// "khpct1" '.' token '.' token of 43, at most 4096 bytes in all.
bool is_presence_challenge_id(std::string_view id) {
  // The length is bounded before any searching is done.
  if (id.size() > kChallengeIdMaxBytes) return false;
  const auto first = id.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = id.find('.', first + 1);
  // A third dot is refused, so the id splits in one way only. In "khpct1.ab." followed by 43
  // characters the dots are at 6 and 9, the middle is the 2 characters from 7, and the last part
  // starts at 10.
  if (second == std::string_view::npos || id.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view middle = id.substr(first + 1, second - first - 1);
  const std::string_view last = id.substr(second + 1);
  return id.substr(0, first) == "khpct1" && is_token(middle) && is_token(last) && last.size() == 43;
}

bool is_presence_challenge_ref(std::string_view ref) {
  constexpr std::string_view prefix = "khpc_";
  // The size test must come first: it guarantees that the iterator moved past the 5 prefix
  // characters stays inside the text. An accepted reference has 53 characters, the last 48 in
  // lower-case hex.
  return ref.size() == prefix.size() + 48 && ref.starts_with(prefix) &&
         std::all_of(ref.begin() + static_cast<std::ptrdiff_t>(prefix.size()), ref.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One permitted combination. The three words have to match within a single row; words that are
// each known but come from different rows do not count.
struct CustodyWords {
  std::string_view platform;
  std::string_view custody;
  std::string_view presence;
};

// The custody and presence mechanisms a presence key may have per platform.
constexpr std::array<CustodyWords, 4> kCustodyWords{{
    {"windows", "windows_tpm_cng_p256_non_exportable", "windows_cng_high_protection_per_use"},
    {"macos", "macos_secure_enclave_p256_non_exportable", "macos_local_authentication_per_use"},
    {"macos", "macos_keychain_access_control_p256", "macos_local_authentication_per_use"},
    {"linux", "linux_tpm2_p256_non_exportable", "linux_polkit_pam_one_use"},
}};

// The value goes in as it stands, so it must already be valid JSON; plain text has to pass through
// json_string first. The first member after an opening brace needs first set to true, or the
// object would begin with a comma.
void append_member(std::string& out, std::string_view key, std::string_view raw_json, bool first = false) {
  if (!first) out += ',';
  json::write_string(out, key);
  out += ':';
  out += raw_json;
}

// Quotes and escapes a text so that it can be handed to append_member.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// What is read at the start and compared again at every recheck.
struct EnrollmentStart {
  // The stored bytes are kept whole, so a recheck notices any rewrite of the entry, even one that
  // would parse to the same session.
  SecretBytes credential_bytes;
  // Empty when no account was selected. That is a state of its own: a recheck then expects that
  // there is still none.
  std::optional<DeviceAccountSummary> selection;
  // Acting for a fresh identity's pending candidate, whose device account
  // the account service does not hold before the switch.
  bool for_candidate = false;
};

Result<std::optional<DeviceAccountSummary>, CoreError> selected_account(const AccountServiceClient& account_service,
                                                                       const DesktopLinkedSession& session,
                                                                       bool for_candidate) {
  // The list is fetched anew on each call, which is what lets a recheck see a change. An empty
  // optional is an answer, not an error.
  auto accounts = account_service.list_accounts();
  if (!accounts) return unexpected(accounts.error());
  if (for_candidate) return installation::select_fresh_identity_candidate_device_account(*accounts, session);
  return installation::select_session_device_account(*accounts, session);
}

// The installed session credential and the selected device account must be
// what they were at the start: a change while the operation waited for the
// person, the account service or the network stops it.
Result<void, CoreError> recheck_presence_enrollment_state(const custody::CredentialStore& store,
                                                          const DesktopLinkedSession& session,
                                                          const AccountServiceClient& account_service,
                                                          const EnrollmentStart& start) {
  // Reads the store again instead of trusting what is in memory, under the same entry name as at
  // the start.
  const auto read = custody::read_stored_credential(store, session.applicationId,
                                                    session::installed_session_entry_name(session.appInstanceId));
  if (!read.found()) return rejected();
  const auto& now_bytes = read.bytes();
  // The sizes are compared first because std::equal takes its length from the first range and
  // would read past the end of a shorter second one.
  if (now_bytes.size() != start.credential_bytes.size() ||
      !std::equal(now_bytes.span().begin(), now_bytes.span().end(), start.credential_bytes.span().begin())) {
    return rejected();
  }
  // Selects by the same rule as the stored selection. With the other rule the comparison would set
  // answers to two different questions side by side.
  auto selection = selected_account(account_service, session, start.for_candidate);
  if (!selection) return unexpected(selection.error());
  // Compares the optionals, so an account that appeared, vanished or changed is refused alike.
  if (*selection != start.selection) return rejected();
  return {};
}

Result<json::Value, CoreError> post_exchange(const services::HttpClient& http, const Url& endpoint,
                                             std::string_view path, std::string body, std::string_view access_token,
                                             const std::optional<std::string>& routing_attestation) {
  // The path is joined to an endpoint that was already validated as a bare origin.
  auto target = endpoint.join(path);
  if (!target) return rejected();
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = target->href();
  request.json_body = std::move(body);
  // Limits how much of an answer is read. An answer beyond it comes back as a failed send and is
  // turned into a refusal by read_userauth_exchange_answer.
  request.max_response_bytes = kUserauthExchangeAnswerMaxBytes;
  // The header value is built in a buffer that is cleared when it goes.
  SecretString bearer("Bearer ");
  bearer.append(access_token);
  request.headers.push_back({"authorization", std::move(bearer)});
  // A view into the caller's string, which outlives this call. A missing attestation stays missing
  // and does not become an empty one.
  std::optional<std::string_view> attestation;
  if (routing_attestation) attestation = *routing_attestation;
  // The request is moved in, so it has to be complete by now, and only the authorized one is sent.
  auto authorized = services::attach_session_authorization(std::move(request), access_token, attestation);
  if (!authorized) return unexpected(authorized.error());
  return read_userauth_exchange_answer(http.send(*authorized));
}

}  // namespace

// Used to read the first exchange's answer when it is not a receipt. The values it yields are
// judged afterwards by verify_presence_enrollment_challenge.
const json::RecordDesc<PresenceEnrollmentChallenge> kPresenceEnrollmentChallenge = record<PresenceEnrollmentChallenge>(
    "Challenge", field("contractFamily", &PresenceEnrollmentChallenge::contractFamily),
    field("contractVersion", &PresenceEnrollmentChallenge::contractVersion),
    field("challengeId", &PresenceEnrollmentChallenge::challengeId),
    field("challengeRef", &PresenceEnrollmentChallenge::challengeRef),
    field("challenge", &PresenceEnrollmentChallenge::challenge),
    field("provider", &PresenceEnrollmentChallenge::provider),
    field("expiresAt", &PresenceEnrollmentChallenge::expiresAt));

CoreError presence_enrollment_rejected_error() {
  // Shares its error constructor with the missing presence source in require_host_presence_source,
  // but passes its own reason text.
  return CoreError::first_native_host_user_presence_unavailable(kPresenceEnrollmentRejected);
}

// Accepts only a bare origin: no user name or password, query, fragment or path beyond "/". The
// exchange paths are joined to it later, and the access token is sent there, so this runs before
// anything is posted.
Result<void, CoreError> validate_presence_enrollment_endpoint(const Url& endpoint) {
  if (endpoint.has_credentials()) return rejected();
  if (endpoint.query() || endpoint.fragment()) return rejected();
  if (endpoint.has_opaque_path() || endpoint.path() != "/") return rejected();
  const auto host = endpoint.host();
  // Plain http is accepted for these two exact host names only; any other host needs https. The
  // host may be absent, so it is tested before it is read.
  const bool loopback_http = endpoint.scheme() == "http" && host && (*host == "127.0.0.1" || *host == "localhost");
  if (endpoint.scheme() != "https" && !loopback_http) return rejected();
  return {};
}

// Despite its name this returns no description, only whether the descriptor is acceptable for this
// session's platform and gateway key.
Result<void, CoreError> describe_presence_key_custody(const KeysteadHostPresenceEnrollmentDescriptor& d,
                                                      const DesktopLinkedSession& session,
                                                      std::string_view gateway_public_key) {
  // The platform comes from the session and the two mechanisms from the descriptor, so a Windows
  // mechanism reported for a macOS session finds no row.
  const bool words_ok = std::any_of(kCustodyWords.begin(), kCustodyWords.end(), [&](const CustodyWords& w) {
    return w.platform == session.platform && w.custody == d.custodyMechanism && w.presence == d.userPresenceMechanism;
  });
  const auto& e = d.enrollment;
  // The presence key must differ from the gateway key, otherwise a single key would vouch for both
  // the person and the app instance. It must also require user authentication and be valid P-256
  // key text, which later steps rely on.
  if (!words_ok || d.contract != kDescriptorContract || e.algorithm != "P-256" ||
      e.contractFamily != kEnrollmentFamily || e.contractVersion != "1" || e.custodyClass != kDesktopPresenceProvider ||
      e.provider != kDesktopPresenceProvider || !e.userAuthenticationRequired || e.publicKey == gateway_public_key ||
      !crypto::is_valid_p256_key_text(e.publicKey)) {
    return rejected();
  }
  return {};
}

// Runs twice per enrollment: when the challenge arrives and again, with a newer time, before the
// completion is built. A challenge that ran out while the person was deciding is caught by the
// second run.
Result<void, CoreError> verify_presence_enrollment_challenge(const PresenceEnrollmentChallenge& c, UtcTime now) {
  const auto expires = parse_rfc3339(c.expiresAt);
  if (!expires) return rejected();
  auto decoded = base64url_decode(c.challenge);
  if (!decoded) return rejected();
  if (c.contractFamily != kPresenceChallengeFamily || c.contractVersion != "1" ||
      c.provider != kDesktopPresenceProvider || !is_presence_challenge_id(c.challengeId) ||
      !is_presence_challenge_ref(c.challengeRef)) {
    return rejected();
  }
  // Besides the 32 bytes, the text must be the encoder's own spelling. The later hashes and
  // signatures cover this text rather than the decoded bytes, so a second spelling would be a
  // different message.
  if (decoded->size() != 32 || base64url_encode(std::span<const std::uint8_t>(*decoded)) != c.challenge) {
    return rejected();
  }
  // An expiry equal to now already counts as run out.
  if (!(*expires > now) || *expires > now + kEnrollmentChallengeLifetimeMax) return rejected();
  return {};
}

// Builds the evidence from values held on this side, so that the account service's version can be
// compared as a whole instead of being believed.
DesktopKeysteadHostPresencePolicyEvidence expected_presence_policy_evidence(
    const PresenceEnrollmentChallenge& challenge, const KeysteadHostPresenceEnrollmentDescriptor& descriptor,
    const DesktopLinkedSession& session, std::string_view gateway_public_key) {
  return DesktopKeysteadHostPresencePolicyEvidence{
      .contract = std::string(kPolicyEvidenceContract),
      .assuranceScope = std::string(kAssuranceScope),
      .platform = session.platform,
      .applicationId = session.applicationId,
      .appInstanceId = session.appInstanceId,
      .challengeRef = challenge.challengeRef,
      .challengeSha256 = sha256_prefixed_hex(challenge.challenge),
      .installationPublicKeySha256 = sha256_prefixed_hex(gateway_public_key),
      .presencePublicKeySha256 = sha256_prefixed_hex(descriptor.enrollment.publicKey),
      .custodyMechanism = descriptor.custodyMechanism,
      .userPresenceMechanism = descriptor.userPresenceMechanism,
  };
}

// Twelve lines, each closed by a line feed, in the order the presence key signed them; changing
// the order or a line makes the signature check fail. The word true is fixed text and not read
// from the enrollment. The policy evidence enters through its digest.
std::string presence_key_proof_text(const PresenceEnrollmentChallenge& challenge,
                                    const KeysteadHostPresenceKeyEnrollment& enrollment,
                                    std::string_view policy_evidence_digest) {
  std::string text;
  for (const std::string_view line :
       {kPresenceProofContract, std::string_view(challenge.challengeId), std::string_view(challenge.challengeRef),
        std::string_view(challenge.challenge), std::string_view(enrollment.algorithm),
        std::string_view(enrollment.contractFamily), std::string_view(enrollment.contractVersion),
        std::string_view(enrollment.custodyClass), std::string_view(enrollment.provider),
        std::string_view(enrollment.publicKey), std::string_view("true"), policy_evidence_digest}) {
    text += line;
    text += '\n';
  }
  return text;
}

// The text whose digest the app signs. The final body cannot serve for this because it contains
// the app's signature. The evidence appears here as a digest, while the body carries it in full,
// and the member order is fixed because the text is hashed.
std::string presence_completion_binding_text(const KeysteadHostPresenceEnrollmentPreparation& preparation,
                                             std::string_view policy_evidence_digest) {
  std::string out = "{";
  append_member(out, "challengeId", json_string(preparation.challengeId), true);
  append_member(out, "enrollment",
                json::write_text(account_service::kKeysteadHostPresenceKeyEnrollment, preparation.enrollment));
  append_member(out, "policyEvidenceSha256", json_string(policy_evidence_digest));
  append_member(out, "presenceKeyProof",
                json::write_text(account_service::kKeysteadHostPresenceEnrollmentProof, preparation.presenceKeyProof));
  out += '}';
  return out;
}

Result<std::string, CoreError> complete_presence_key_enrollment(const KeysteadHostPresenceEnrollmentPreparation& p,
                                                                const PresenceEnrollmentChallenge& challenge,
                                                                const KeysteadHostPresenceEnrollmentDescriptor& descriptor,
                                                                const DesktopLinkedSession& session,
                                                                const gateway::GatewayClient& gateway, UtcTime now) {
  // The time passed in is read after the preparation came back, so the wait for the person counts
  // against the challenge's lifetime.
  if (auto verified = verify_presence_enrollment_challenge(challenge, now); !verified) return unexpected(verified.error());
  // Recomputed here and compared in full below, which ties the preparation to this challenge, this
  // app instance and both keys.
  const auto expected_evidence =
      expected_presence_policy_evidence(challenge, descriptor, session, gateway.public_key_text());
  // Equality with the descriptor's enrollment means the key was already judged by
  // describe_presence_key_custody and has not been exchanged since.
  if (p.contract != kPreparationContract || p.challengeId != challenge.challengeId ||
      p.enrollment != descriptor.enrollment || p.policyEvidence != expected_evidence) {
    return rejected();
  }
  if (p.presenceKeyProof.algorithm != "ES256") return rejected();

  // The evidence equals the expected one by now, so its digest stands for values known on this
  // side.
  const std::string evidence_digest =
      sha256_prefixed_hex(json::write_text(account_service::kDesktopKeysteadHostPresencePolicyEvidence, p.policyEvidence));
  // The signed text is rebuilt locally, so the signature is checked against what this side expects
  // and not against a text the preparation supplies.
  const std::string proof_text = presence_key_proof_text(challenge, p.enrollment, evidence_digest);
  auto presence_key = crypto::parse_p256_public_key_text(p.enrollment.publicKey);
  if (!presence_key) return rejected();
  auto signature = base64url_decode(p.presenceKeyProof.signature);
  // The signature text is copied unchanged into the binding and the body, so it has to be in the
  // encoder's own spelling as well as the right length.
  if (!signature || signature->size() != crypto::p256_raw_signature_size ||
      base64url_encode(std::span<const std::uint8_t>(*signature)) != p.presenceKeyProof.signature) {
    return rejected();
  }
  // verify refuses r or s of zero or not below the group order.
  if (!presence_key->verify(crypto::as_bytes(proof_text), *signature)) return rejected();

  // Built only after the presence signature held, so the app never adds its own signature to a
  // proof it has not checked.
  const std::string binding = presence_completion_binding_text(p, evidence_digest);
  // The signature is bound to the method, the path, the binding's digest, the challenge and the
  // app instance. The path has to be the one the body is posted to, or the signature would speak
  // of another request.
  const std::string signed_lines = gateway::gateway_request_signed_text(
      "POST", kPresenceCompletePath, sha256_prefixed_hex(binding), challenge.challenge, gateway.app_instance_id(),
      gateway.public_key_text());
  // This signature is DER in base64, while the presence key's is raw in base64url, so the two
  // formats must not be mixed up.
  const std::string app_signature = gateway::sign_p256_der_base64(gateway, signed_lines);

  // Joins the two signatures, the app instance's and the presence key's, in one nested object.
  std::string proof = "{";
  append_member(proof, "appInstanceProofSignature", json_string(app_signature), true);
  append_member(proof, "presenceKeyProof",
                json::write_text(account_service::kKeysteadHostPresenceEnrollmentProof, p.presenceKeyProof));
  proof += '}';

  // The text returned here is posted as it is. Every value in it has been checked above or is a
  // constant.
  std::string body = "{";
  append_member(body, "contractFamily", json_string(kCompleteRequestFamily), true);
  append_member(body, "contractVersion", json_string("1"));
  append_member(body, "challengeId", json_string(challenge.challengeId));
  append_member(body, "enrollment", json::write_text(account_service::kKeysteadHostPresenceKeyEnrollment, p.enrollment));
  append_member(body, "policyEvidence",
                json::write_text(account_service::kDesktopKeysteadHostPresencePolicyEvidence, p.policyEvidence));
  append_member(body, "proof", proof);
  body += '}';
  return body;
}

Result<json::Value, CoreError> read_userauth_exchange_answer(Result<services::HttpResponse, services::HttpFailure> sent) {
  if (!sent) {
    // An oversized answer is a refusal; other send failures keep their cause, so the caller can
    // tell a network problem from an answer that was not accepted.
    if (sent.error().is_over_bound()) return rejected();
    return unexpected(CoreError::actor_hub_request_failed(sent.error()));
  }
  // The body of an unsuccessful answer is not looked at.
  if (!sent->is_success()) return rejected();
  auto value = json::parse(sent->body_text());
  if (!value) return rejected();
  // Screened before any member is used, and reported under its own kind rather than as a plain
  // refusal.
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return std::move(*value);
}

bool is_acceptable_presence_receipt(const KeysteadHostPresenceEnrollmentReceipt& r,
                                    std::string_view presence_public_key, bool answers_challenge) {
  // The key digest ties the receipt to this presence key, so a receipt for another key is not
  // accepted. When the receipt answers the challenge request, it must be idempotent: a false value
  // passes only with answers_challenge false, a true value passes in both cases.
  return r.contractFamily == kPresenceReceiptFamily && r.contractVersion == "1" &&
         r.provider == kDesktopPresenceProvider && r.assuranceClass == kHostPresenceAssuranceClass &&
         r.state == "enrolled" && r.sessionRefreshRequired &&
         r.publicKeyDigest == sha256_prefixed_hex(presence_public_key) && (!answers_challenge || r.idempotent);
}

// Only builds a value. The entry points take their client settings as a parameter, so this has no
// effect until it is passed to one.
services::HttpClientSettings presence_enrollment_http_settings() {
  return services::default_http_client_settings(services::kExchangeClientTimeout);
}

namespace {

// Decides which account rule applies at first and whether the session may name an app instance
// other than the caller's.
enum class EnrolledFor { calling_app_instance, fresh_identity_candidate };

// The account service's fresh-identity slot names `candidate` as the pending
// app instance beside the caller's active one, and its time has not run out.
Result<void, CoreError> check_pending_candidate(const AccountServiceClient& account_service,
                                                std::string_view candidate, std::string_view active,
                                                const Clock& clock) {
  // One reading of the clock serves both the request and the expiry test, so both judge the same
  // moment.
  const UtcTime now = clock.now();
  auto slot =
      account_service.describe_fresh_identity_credential_slot(fresh_identity::format_fresh_identity_timestamp(now));
  if (!slot) return unexpected(slot.error());
  const auto expires = parse_rfc3339(slot->pendingExpiresAt);
  // Both instances must match, so a slot opened for another candidate or beside another active
  // instance does not count. The expiry is tested for presence before it is read, and one equal to
  // now has run out.
  if (slot->pendingCandidateAppInstanceId != candidate || slot->activeAppInstanceId != active || !expires ||
      !(now < *expires)) {
    return rejected();
  }
  return {};
}

Result<void, CoreError> run_enrollment(const Url& endpoint, std::string_view actor_realm,
                                       const DesktopLinkedSession& session, const AccountServiceClient& account_service,
                                       const custody::CredentialStore& store, const Clock& clock,
                                       const services::HttpClientSettings& http_settings, EnrolledFor enrolled_for) {
  // 1-3: the installed credential, and its session must be the given one.
  EnrollmentStart start;
  {
    // The inner block ends the life of the read result once its bytes have been moved out, leaving
    // start as the holder that the rechecks compare with.
    auto read = custody::read_stored_credential(store, session.applicationId,
                                                session::installed_session_entry_name(session.appInstanceId));
    if (!read.found()) return rejected();
    start.credential_bytes = std::move(std::get<custody::StoredCredentialRead::Found>(read.outcome).bytes);
  }
  // A view into start's buffer, so start must keep these bytes while the text is being parsed.
  const std::string_view credential_text(reinterpret_cast<const char*>(start.credential_bytes.data()),
                                         start.credential_bytes.size());
  // The access token lives in the credential's SecretString, cleared when
  // the credential goes on every path.
  auto credential = session::parse_installed_session_credential(credential_text);
  if (!credential) return unexpected(credential.error());
  // The entry was found by application and app instance alone. This also refuses a stored session
  // that has the same ids but differs elsewhere, for example in its principal.
  if (credential->session != session) return rejected();

  // 4-5: the gateway key, and the device account selected now.
  auto gateway = gateway::open_existing_gateway_client(store, session.applicationId, session.appInstanceId);
  if (!gateway) return unexpected(gateway.error());
  // Set before the first selection, because the selection and each recheck use this flag to choose
  // the account rule.
  start.for_candidate = enrolled_for == EnrolledFor::fresh_identity_candidate;
  auto selection = selected_account(account_service, session, start.for_candidate);
  if (!selection) return unexpected(selection.error());
  start.selection = std::move(*selection);

  // 6-8: the address, the token, the caller and the session.
  if (auto ok = validate_presence_enrollment_endpoint(endpoint); !ok) return ok;
  // A view into the credential, which therefore has to live until the last exchange.
  const std::string_view access_token = credential->accessToken.view();
  // Reported as an invalid stored session, since the fault lies in the installed credential and
  // not in the enrollment.
  if (!is_valid_access_token_text(access_token)) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  auto caller = account_service.describe_caller();
  if (!caller) return unexpected(caller.error());
  // Platform, application and signer are taken from what the account service reports about the
  // caller, so the session is not checked against its own claims.
  const services::VerifiedApplicationIdentity verified{caller->platform, caller->applicationId, caller->signerIdentity};
  if (auto ok = session::verify_linked_session_for(session, gateway->application_id(), gateway->app_instance_id(),
                                                   verified, clock);
      !ok) {
    return ok;
  }
  // Enrollment is limited to device-native sessions of the desktop application, and the realm must
  // be well formed before it goes into any request.
  if (session.authProvider != "device_native" || session.applicationId != kDesktopApplicationId ||
      !is_valid_opaque_id(actor_realm)) {
    return rejected();
  }
  // Given session B and caller A, the ordinary entry point refuses, and the candidate one goes on
  // only if the account service names B as pending beside A. Given session A and caller A, no slot
  // is needed.
  if (session.appInstanceId != caller->appInstanceId) {
    if (enrolled_for != EnrolledFor::fresh_identity_candidate) return rejected();
    if (auto named = check_pending_candidate(account_service, session.appInstanceId, caller->appInstanceId, clock);
        !named) {
      return named;
    }
  } else if (start.for_candidate) {
    // The candidate is the caller already: its account is judged as any
    // caller's.
    start.for_candidate = false;
    // The selection is redone together with the flag. If only the flag changed, the next recheck
    // would compare an account chosen by one rule with an account chosen by the other.
    auto own = selected_account(account_service, session, false);
    if (!own) return unexpected(own.error());
    start.selection = std::move(*own);
  }
  // Captures start by reference, so it is defined once the flag and the selection are settled;
  // later changes to start would alter what the rechecks expect.
  const auto recheck = [&]() { return recheck_presence_enrollment_state(store, session, account_service, start); };
  if (auto ok = recheck(); !ok) return ok;

  // 9: the account service's key.
  auto descriptor = account_service.initialize_keystead_host_presence_enrollment();
  if (!descriptor) return unexpected(descriptor.error());
  // The key is judged before it is named to the endpoint.
  if (auto ok = describe_presence_key_custody(*descriptor, session, gateway->public_key_text()); !ok) return ok;
  if (auto ok = recheck(); !ok) return ok;
  // A reference into the descriptor, which must stay in place until the receipt has been checked.
  const std::string& presence_key = descriptor->enrollment.publicKey;

  // 10: the challenge request.
  const services::HttpClient http(http_settings);
  // The request names only the presence key and the provider. The account itself is conveyed by
  // the session authorization that post_exchange attaches.
  std::string challenge_body = "{";
  append_member(challenge_body, "contractFamily", json_string(kChallengeRequestFamily), true);
  append_member(challenge_body, "contractVersion", json_string("1"));
  append_member(challenge_body, "presencePublicKey", json_string(presence_key));
  append_member(challenge_body, "provider", json_string(kDesktopPresenceProvider));
  challenge_body += '}';
  auto answer = post_exchange(http, endpoint, kPresenceChallengePath, std::move(challenge_body), access_token,
                              credential->routingAttestation);
  if (!answer) return unexpected(answer.error());

  KeysteadHostPresenceEnrollmentReceipt receipt;
  // The endpoint may answer with a receipt or a challenge, and the family decides which. An answer
  // without a usable family takes the challenge branch and is refused there, either in reading or
  // by the family check.
  const json::Value* family = answer->is_object() ? answer->find("contractFamily") : nullptr;
  if (family != nullptr && family->is_string() && family->as_string() == kPresenceReceiptFamily) {
    // 11: already enrolled; the receipt must say so.
    auto read = json::read_value(account_service::kKeysteadHostPresenceEnrollmentReceipt, std::move(*answer));
    // A receipt that comes without a completion can only confirm an earlier enrollment, so it has
    // to be idempotent. In this branch no preparation is requested.
    if (!read || !read->idempotent) return rejected();
    if (!is_acceptable_presence_receipt(*read, presence_key, true)) return rejected();
    receipt = std::move(*read);
  } else {
    // 12-15: challenge, preparation by the account service (it asks the
    // person), completion.
    auto challenge = json::read_value(kPresenceEnrollmentChallenge, std::move(*answer));
    if (!challenge) return rejected();
    // Checked before the account service sees it, so the person is not asked about a challenge
    // that is malformed or has run out.
    if (auto ok = verify_presence_enrollment_challenge(*challenge, clock.now()); !ok) return ok;
    if (auto ok = recheck(); !ok) return ok;

    // Carries the challenge together with the session's identity and the gateway key, the values
    // the returned evidence is later compared with.
    const account_service::KeysteadHostPresenceEnrollmentPreparationRequest preparation_request{
        .contract = std::string(kPreparationRequestContract),
        .challengeId = challenge->challengeId,
        .challengeRef = challenge->challengeRef,
        .challenge = challenge->challenge,
        .expiresAt = challenge->expiresAt,
        .actorRealm = std::string(actor_realm),
        .principalId = session.principalId,
        .actorRegistrationId = session.actorRegistrationId,
        .platform = session.platform,
        .applicationId = session.applicationId,
        .appInstanceId = session.appInstanceId,
        .installationPublicKey = gateway->public_key_text(),
    };
    auto preparation = account_service.prepare_keystead_host_presence_enrollment(preparation_request);
    if (!preparation) return unexpected(preparation.error());
    // The person may have taken a while, so the state is confirmed again before the gateway key
    // signs anything.
    if (auto ok = recheck(); !ok) return ok;

    // Reads the clock afresh, so that the challenge's expiry is judged after the wait and not
    // before it.
    auto completion =
        complete_presence_key_enrollment(*preparation, *challenge, *descriptor, session, *gateway, clock.now());
    if (!completion) return unexpected(completion.error());
    // Goes to the same path that complete_presence_key_enrollment signed, with the same token and
    // attestation as the first exchange.
    auto completed = post_exchange(http, endpoint, kPresenceCompletePath, std::move(*completion), access_token,
                                   credential->routingAttestation);
    if (!completed) return unexpected(completed.error());
    auto read = json::read_value(account_service::kKeysteadHostPresenceEnrollmentReceipt, std::move(*completed));
    if (!read) return rejected();
    // 16: the receipt of a completion need not be idempotent.
    if (!is_acceptable_presence_receipt(*read, presence_key, false)) return rejected();
    receipt = std::move(*read);
  }
  // Both branches meet here. The account service is not given the receipt if the credential or the
  // account changed during the exchange.
  if (auto ok = recheck(); !ok) return ok;

  // 17: the account service keeps the receipt.
  const account_service::KeysteadHostPresenceEnrollmentCommitRequest commit{
      .contract = std::string(kCommitRequestContract),
      .actorRealm = std::string(actor_realm),
      .principalId = session.principalId,
      .actorRegistrationId = session.actorRegistrationId,
      .platform = session.platform,
      .applicationId = session.applicationId,
      .appInstanceId = session.appInstanceId,
      .installationPublicKey = gateway->public_key_text(),
      .receipt = std::move(receipt),
  };
  // By now the endpoint has accepted the key, and a failed commit does not undo that.
  if (auto ok = account_service.commit_keystead_host_presence_enrollment(commit); !ok) return ok;
  // A change noticed only now is still reported as an error, although the receipt has been
  // committed and is not withdrawn.
  return recheck();
}

}  // namespace

// For the caller's own session: one that belongs to a different app instance is refused without
// looking at the fresh-identity slot.
Result<void, CoreError> run_keystead_host_presence_enrollment(const Url& endpoint, std::string_view actor_realm,
                                                              const DesktopLinkedSession& session,
                                                              const AccountServiceClient& account_service,
                                                              const custody::CredentialStore& store, const Clock& clock,
                                                              const services::HttpClientSettings& http_settings) {
  return run_enrollment(endpoint, actor_realm, session, account_service, store, clock, http_settings,
                        EnrolledFor::calling_app_instance);
}

// Also works when the candidate has become the calling app instance; it is then treated like an
// ordinary caller and needs no pending slot.
Result<void, CoreError> run_fresh_identity_candidate_presence_enrollment(
    const Url& endpoint, std::string_view actor_realm, const DesktopLinkedSession& candidate,
    const AccountServiceClient& account_service, const custody::CredentialStore& store, const Clock& clock,
    const services::HttpClientSettings& http_settings) {
  return run_enrollment(endpoint, actor_realm, candidate, account_service, store, clock, http_settings,
                        EnrolledFor::fresh_identity_candidate);
}

}  // namespace quillmarsh::host
