#include "tests/support/stand_ins/stand_in_alignment.hpp"

#include <stdexcept>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kHostApprovalContract = "quillmarsh.stand-in.keystead-host-alignment-approval.v1";
constexpr std::string_view kAssertionContract = "quillmarsh.stand-in.actor-alignment-assertion.v1";
constexpr std::string_view kAnswerFamily = "userauth-alignment-session-bootstrap";
constexpr std::string_view kActorRuntimeId = "actor-rt-1";
// The account-space revision of every account the stand-in service makes.
constexpr std::uint64_t kAccountSpaceRevision = 1;
// How long the computer has to trade the assertion for its session.
constexpr auto kAssertionLifetime = std::chrono::minutes(5);

crypto::Ed25519PrivateKey key_from(std::string_view name) {
  auto made = crypto::Ed25519PrivateKey::from_seed(crypto::sha256(name));
  if (!made) throw std::runtime_error("a stand-in alignment key cannot be made");
  return std::move(*made);
}

// The key the stand-in actor signs the assertions it hands out with.
const crypto::Ed25519PrivateKey& actor_key() {
  static const auto key = key_from("quillmarsh stand-in actor alignment assertion key");
  return key;
}

// The key of the existing Keystead host of an account: one per principal,
// fixed, so the actor knows every account's host across restarts.
crypto::Ed25519PrivateKey host_key(const std::string& principal_id) {
  return key_from("quillmarsh stand-in existing Keystead host of " + principal_id);
}

std::string alignment_member(const json::Value& object, std::string_view key) {
  const auto* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

std::string joined_lines(std::string_view contract, std::initializer_list<std::string> values) {
  std::string out = std::string(contract) + "\n";
  for (const auto& value : values) out += value + "\n";
  return out;
}

std::string sign(const crypto::Ed25519PrivateKey& key, const std::string& text) {
  const auto signature = key.sign(crypto::as_bytes(text));
  return base64_encode(std::span<const std::uint8_t>(signature));
}

bool alignment_signed_by(const crypto::Ed25519PublicKey& key, const std::string& text, const std::string& signature) {
  auto bytes = base64_decode(signature);
  return bytes && key.verify(crypto::as_bytes(text), *bytes).has_value();
}

std::string public_key_hash(const std::string& key) { return crypto::to_hex(crypto::sha256(key)); }

// What the host signs: its approval of exactly this pending alignment, for
// the computer whose short code the person compared.
std::string host_approval_text(const AlignmentFakeActor::Creation& creation, const std::string& short_code) {
  const std::string key = alignment_member(creation.body, "targetPublicKey");
  return joined_lines(kHostApprovalContract,
                      {AlignmentFakeActor::kSessionId,
                       "sha256:" + crypto::to_hex(crypto::sha256(std::string(AlignmentFakeActor::kNonce))),
                       alignment_member(creation.body, "targetAppInstanceId"), public_key_hash(key), short_code,
                       alignment_member(creation.body, "expiresAt"), creation.caller.principal_id,
                       creation.caller.actor_registration_id});
}

// What the actor signs of an assertion (the signature itself aside).
std::string assertion_text(const json::Value& assertion) {
  const auto* revision = assertion.find("accountSpaceRevision");
  const std::string revision_text =
      revision != nullptr && revision->kind() == json::Kind::unsigned_integer ? std::to_string(revision->as_unsigned())
                                                                              : std::string();
  return joined_lines(
      kAssertionContract,
      {alignment_member(assertion, "alignmentSessionId"), alignment_member(assertion, "principalId"),
       alignment_member(assertion, "accountSpaceId"), revision_text, alignment_member(assertion, "actorRegistrationId"),
       alignment_member(assertion, "targetAppInstanceId"), alignment_member(assertion, "targetPublicKey"),
       alignment_member(assertion, "audience"), alignment_member(assertion, "actorRuntimeId"),
       alignment_member(assertion, "actorRef"), alignment_member(assertion, "expiresAt")});
}

ScriptedAnswer alignment_refused(int status, std::string_view why) {
  return ScriptedAnswer::json(status, json::write_compact(json::Value(json::Value::Object{{"error", json::Value(why)}})));
}

}  // namespace

StandInAlignment::StandInAlignment(AlignmentFakeActor& actor, AlignmentFakeUserauthExchanges& exchanges,
                                   FakeNativeAccount& account)
    : actor_(actor), account_(account) {
  actor_.http().handle("POST", std::string(kApprovalPath), [this](const ReceivedRequest& r) { return on_approval(r); });
  exchanges.set_alignment_answer_maker([this](const json::Value& assertion) { return session_answer(assertion); });
}

ScriptedAnswer StandInAlignment::on_approval(const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  const json::Value* code = body && body->is_object() ? body->find("shortCode") : nullptr;
  if (code == nullptr || !code->is_string()) return alignment_refused(400, "shortCode is required");
  auto creation = actor_.creation();
  if (!creation || actor_.state() != "awaiting_approval") return alignment_refused(409, "no alignment awaits approval");
  // The person compares the code on the computer with the one the host
  // shows; a different code approves nothing.
  if (code->as_string() != AlignmentFakeActor::kShortCode) {
    return alignment_refused(403, "the short code is not the one the computer shows");
  }
  const auto now = system_clock().now();
  auto expiry = parse_rfc3339(alignment_member(creation->body, "expiresAt"));
  if (!expiry || !(now < *expiry)) return alignment_refused(409, "the alignment has expired");

  // The host signs its decision; the actor takes it only under the key of
  // that account's host.
  const std::string statement = host_approval_text(*creation, code->as_string());
  const std::string decision = sign(host_key(creation->caller.principal_id), statement);
  if (!alignment_signed_by(host_key(creation->caller.principal_id).public_key(), statement, decision)) {
    return alignment_refused(403, "the host's approval is not signed by the account's host");
  }

  // The assertion for the computer: the account the alignment's creator
  // signed in to, for the app instance and key that created it.
  const auto& caller = creation->caller;
  json::Value::Object a;
  a.emplace("contractFamily", json::Value("actor-alignment-session-bootstrap-assertion"));
  a.emplace("contractVersion", json::Value("1"));
  a.emplace("requestedOutcome", json::Value("align_account"));
  a.emplace("alignmentSessionId", json::Value(AlignmentFakeActor::kSessionId));
  a.emplace("accountSpaceId", json::Value(caller.account_space_id));
  a.emplace("accountSpaceRevision", json::Value(kAccountSpaceRevision));
  a.emplace("actorRegistrationId", json::Value(caller.actor_registration_id));
  a.emplace("principalId", json::Value(caller.principal_id));
  a.emplace("audience", json::Value(alignment_member(creation->body, "audience")));
  a.emplace("targetAppInstanceId", json::Value(alignment_member(creation->body, "targetAppInstanceId")));
  a.emplace("targetPublicKey", json::Value(alignment_member(creation->body, "targetPublicKey")));
  a.emplace("targetApplicationIdentity", *creation->body.find("targetApplicationIdentity"));
  a.emplace("actorRuntimeId", json::Value(kActorRuntimeId));
  a.emplace("actorRef", json::Value("actor:" + actor_.base_url()));
  a.emplace("expiresAt", json::Value(format_rfc3339_seconds(now + kAssertionLifetime)));
  a.emplace("runtimeFamilies", *creation->body.find("runtimeFamilies"));
  json::Value assertion(std::move(a));
  const std::string signature = sign(actor_key(), assertion_text(assertion));
  assertion.as_object().emplace("actorSignature", json::Value(signature));
  {
    std::lock_guard lock(mutex_);
    unused_assertions_.insert(signature);
  }
  actor_.set_consume_answer(json::Value(json::Value::Object{{"actorAssertion", std::move(assertion)}}));
  actor_.set_state("approved");
  return ScriptedAnswer::json(200, R"({"state":"approved"})");
}

// The session the authentication service issues for an assertion the actor
// signed and nobody traded yet: of the same account, for the app instance
// and key the assertion names.
std::optional<json::Value> StandInAlignment::session_answer(const json::Value& assertion) {
  const std::string signature = alignment_member(assertion, "actorSignature");
  if (!alignment_signed_by(actor_key().public_key(), assertion_text(assertion), signature)) return std::nullopt;
  auto expiry = parse_rfc3339(alignment_member(assertion, "expiresAt"));
  if (!expiry || !(system_clock().now() < *expiry)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (unused_assertions_.erase(signature) == 0) return std::nullopt;
  }
  auto further = account_.issue_further_session(alignment_member(assertion, "principalId"), alignment_member(assertion, "actorRegistrationId"),
                                                alignment_member(assertion, "targetAppInstanceId"),
                                                alignment_member(assertion, "targetPublicKey"));
  if (!further) return std::nullopt;
  json::Value answer = session_answer_for(assertion, std::string(kAnswerFamily), further->access_token);
  answer.as_object().insert_or_assign("deviceId", json::Value(further->holder.device_id));
  return answer;
}

}  // namespace quillmarsh::test_support
