/*
 * Answers the propose, confirm and result actions of a device enrollment that begins with an
 * invitation made here. The first well-signed request binds its authorization query to the
 * invitation, and later ones must repeat that query exactly. Approval comes from the test through
 * approve or approve_as; confirm needs the approval, and result needs the confirm. A result ends
 * the invitation and returns a callback URL with a code issued by the fake account. mutex_ guards
 * the invitations, checks and scripted behavior, and on_action lets go of it only while the code
 * is issued.
 */
#include "tests/support/fake_remote_enrollment.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr const char* kEnrollmentPath = "/api/mobile/enrollment";
constexpr const char* kContract = "quillmarsh.userauth.device-enrollment.v1";

// A missing key, a value that is not a string and a value that is not an object all read as empty
// text.
std::string remote_enrollment_text_of(const json::Value& object, std::string_view key) {
  const auto* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// Puts the query behind a placeholder host that is never contacted, so that the URL parser splits
// it. When a name is repeated, emplace keeps the first value; a query that cannot be parsed gives
// an empty map.
std::map<std::string, std::string> query_by_name(const std::string& query) {
  std::map<std::string, std::string> asked;
  auto url = Url::parse("https://query.invalid/?" + query);
  if (!url) return asked;
  for (auto& [name, value] : url->query_pairs()) asked.emplace(name, value);
  return asked;
}

// Written here from the protocol, not taken from the desktop's code.
std::string request_digest(const std::string& query) {
  const auto digest = crypto::sha256(query);
  return base64url_encode(std::span<const std::uint8_t>(digest));
}

// Shows the first six hash bytes as three groups of four hex digits: 1A 2B 3C 4D 5E 6F becomes
// "1A2B-3C4D-5E6F". The code depends on both the invitation and the query digest, so another query
// gives another code.
std::string display_code_of(const std::string& invitation_id, const std::string& digest) {
  const auto hash = crypto::sha256(invitation_id + "\n" + digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string code;
  for (int i = 0; i < 6; ++i) {
    if (i == 2 || i == 4) code += '-';
    code += kHex[hash[i] >> 4];
    code += kHex[hash[i] & 0xF];
  }
  return code;
}

}  // namespace

FakeRemoteEnrollment::FakeRemoteEnrollment(FakeNativeAccount& account) : account_(account) {
  account_.http().handle("POST", kEnrollmentPath, [this](const ReceivedRequest& r) { return on_action(r); });
}

// The new invitation has no account and an empty query, which marks it as not yet bound to a
// device's request.
std::string FakeRemoteEnrollment::invite() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::system_random(bytes);
  const std::string id = "den_" + base64url_encode(bytes);
  std::lock_guard lock(mutex_);
  invitations_.emplace(id, Invitation{});
  return "quillmarsh://device-enrollment/" + id;
}

std::optional<std::string> FakeRemoteEnrollment::invite_as(std::string_view token) {
  auto account = account_.account_of(token);
  if (!account) return std::nullopt;
  // invite() locks mutex_ itself, so it has to run before the lock below is taken.
  const std::string link = invite();
  std::lock_guard lock(mutex_);
  // The id is the last 47 characters of the link: "den_" is 4, and 32 bytes in unpadded base64url
  // are 43.
  invitations_[link.substr(link.size() - 47)].account = std::move(*account);
  return link;
}

// The caller must hold mutex_, also for as long as it uses the returned pointer. An invitation
// made by plain invite() has no account, so it matches no token.
const FakeRemoteEnrollment::Invitation* FakeRemoteEnrollment::invitation_of_account(
    std::string_view token, const std::string& invitation_id) const {
  auto account = account_.account_of(token);
  auto found = invitations_.find(invitation_id);
  if (!account || found == invitations_.end() || found->second.account != account) return nullptr;
  return &found->second;
}

std::string FakeRemoteEnrollment::display_code_as(std::string_view token, const std::string& invitation_id) const {
  std::lock_guard lock(mutex_);
  const Invitation* invitation = invitation_of_account(token, invitation_id);
  // There is no code to show until a device's request has bound its query.
  if (invitation == nullptr || invitation->query.empty()) return {};
  return display_code_of(invitation_id, request_digest(invitation->query));
}

bool FakeRemoteEnrollment::approve_as(std::string_view token, const std::string& invitation_id) {
  std::lock_guard lock(mutex_);
  if (invitation_of_account(token, invitation_id) == nullptr) return false;
  // Looked up again because the helper returns a const pointer; the mutex is still held, so at()
  // cannot miss.
  Invitation& invitation = invitations_.at(invitation_id);
  if (invitation.query.empty()) return false;
  invitation.approved = true;
  return true;
}

// Approves whatever account the invitation belongs to. An unknown invitation, or one that no
// device has answered yet, is left as it is.
void FakeRemoteEnrollment::approve(const std::string& invitation_id) {
  std::lock_guard lock(mutex_);
  auto found = invitations_.find(invitation_id);
  if (found != invitations_.end() && !found->second.query.empty()) found->second.approved = true;
}

std::string FakeRemoteEnrollment::display_code(const std::string& invitation_id) const {
  std::lock_guard lock(mutex_);
  auto found = invitations_.find(invitation_id);
  if (found == invitations_.end() || found->second.query.empty()) return {};
  return display_code_of(invitation_id, request_digest(found->second.query));
}

json::Value FakeRemoteEnrollment::saved_invitations() const {
  std::lock_guard lock(mutex_);
  json::Value::Object saved;
  for (const auto& [id, invitation] : invitations_) {
    json::Value::Object entry;
    entry.emplace("query", json::Value(invitation.query));
    entry.emplace("approved", json::Value(invitation.approved));
    entry.emplace("confirmed", json::Value(invitation.confirmed));
    entry.emplace("delivered", json::Value(invitation.delivered));
    // The two account ids are written together or not at all, which restore_invitations insists
    // on.
    if (invitation.account) {
      entry.emplace("principalId", json::Value(invitation.account->principal_id));
      entry.emplace("accountSpaceId", json::Value(invitation.account->account_space_id));
    }
    saved.emplace(id, json::Value(std::move(entry)));
  }
  return json::Value(std::move(saved));
}

// Everything is read into a separate map first, so a bad entry returns false and leaves the
// present invitations untouched. On success the saved set replaces them all; an empty object
// clears them.
bool FakeRemoteEnrollment::restore_invitations(const json::Value& saved) {
  if (!saved.is_object()) return false;
  std::map<std::string, Invitation> restored;
  for (const auto& [id, entry] : saved.as_object()) {
    // Gives null for an entry that is not an object, so such an entry fails at the query check.
    const auto member = [&entry](const char* name) { return entry.is_object() ? entry.find(name) : nullptr; };
    const json::Value* query = member("query");
    if (!id.starts_with("den_") || query == nullptr || !query->is_string()) return false;
    Invitation invitation;
    invitation.query = query->as_string();
    for (auto [name, flag] : {std::pair{"approved", &invitation.approved}, std::pair{"confirmed", &invitation.confirmed},
                              std::pair{"delivered", &invitation.delivered}}) {
      const json::Value* value = member(name);
      if (value == nullptr || !value->is_bool()) return false;
      *flag = value->as_bool();
    }
    const json::Value* principal = member("principalId");
    const json::Value* space = member("accountSpaceId");
    if ((principal == nullptr) != (space == nullptr)) return false;
    if (principal != nullptr) {
      if (!principal->is_string() || !space->is_string()) return false;
      invitation.account = FakeNativeAccount::HeldAccount{principal->as_string(), space->as_string()};
    }
    restored.emplace(id, std::move(invitation));
  }
  std::lock_guard lock(mutex_);
  invitations_ = std::move(restored);
  return true;
}

// A spoiler is kept per action, and one under the empty name applies to every successful answer.
// Setting a name again replaces its spoiler, and an empty function turns it off.
void FakeRemoteEnrollment::spoil(std::string action, std::function<void(json::Value::Object&)> spoil) {
  std::lock_guard lock(mutex_);
  spoilers_[std::move(action)] = std::move(spoil);
}

// From then on every request gets this answer, before any check is made and without an entry in
// checks().
void FakeRemoteEnrollment::script(int status, std::string body) {
  std::lock_guard lock(mutex_);
  scripted_.emplace(status, std::move(body));
}

void FakeRemoteEnrollment::set_review_lifetime_seconds(int seconds) {
  std::lock_guard lock(mutex_);
  review_lifetime_ = seconds;
}

std::vector<EnrollmentActionCheck> FakeRemoteEnrollment::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

// Checks run in a fixed order: form (400), signature (401), known invitation (404), then binding
// and state (409). An invitation is therefore touched only by a request whose signature held.
ScriptedAnswer FakeRemoteEnrollment::on_action(const ReceivedRequest& request) {
  std::unique_lock lock(mutex_);
  if (scripted_) return ScriptedAnswer::json(scripted_->first, scripted_->second);
  EnrollmentActionCheck check;
  // Records the check as far as it got, so the flags of steps not reached keep their initial
  // values.
  auto refuse = [&](int status) {
    checks_.push_back(check);
    return ScriptedAnswer::json(status, R"({"error":"invalid_request"})");
  };
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return refuse(400);
  check.action = remote_enrollment_text_of(*body, "action");
  const bool is_result = check.action == "result";
  std::set<std::string> keys;
  for (const auto& [key, value] : body->as_object()) {
    if (!value.is_string()) return refuse(400);
    keys.insert(key);
  }
  std::set<std::string> expected{"action", "authorizationQuery", "invitationId", "signature"};
  if (is_result) expected.insert("codeVerifier");
  // The body must equal its own compact rewriting, so extra spacing is refused, and the key set
  // must match exactly: codeVerifier is required for result and refused for the others.
  // Authorization and cookie headers are refused too, leaving the signature as the proof of the
  // sender.
  check.shape_ok = json::write_compact(*body) == request.body && keys == expected &&
                   (check.action == "propose" || check.action == "confirm" || is_result) &&
                   request.header("content-type") == std::optional<std::string>("application/json") &&
                   !request.header("authorization") && !request.header("cookie");
  if (!check.shape_ok) return refuse(400);

  const std::string invitation_id = remote_enrollment_text_of(*body, "invitationId");
  const std::string query = remote_enrollment_text_of(*body, "authorizationQuery");
  auto asked = query_by_name(query);
  const std::string digest = request_digest(query);
  // Four lines, each ending in a newline: contract, action, invitation id and query digest. With
  // the action inside, a signature made for propose does not pass for confirm.
  const std::string signed_text =
      std::string(kContract) + "\n" + check.action + "\n" + invitation_id + "\n" + digest + "\n";
  // The key comes from the query, and the signed text covers that query's digest, so the sender
  // shows it holds the key it names. A missing parameter reads as empty, because operator[] adds
  // it.
  auto key = crypto::parse_p256_public_key_text(asked["targetPublicKey"]);
  auto der = base64_decode(remote_enrollment_text_of(*body, "signature"));
  check.signature_ok = key && der && key->verify_digest_der(crypto::sha256(signed_text), *der);
  if (!check.signature_ok) return refuse(401);

  auto found = invitations_.find(invitation_id);
  if (found == invitations_.end()) return refuse(404);
  Invitation& invitation = found->second;
  // The first request to get this far claims the invitation. A different query gets 409
  // afterwards, and so does any request once the result was delivered.
  if (invitation.query.empty()) invitation.query = query;
  check.binding_ok = invitation.query == query && !invitation.delivered;
  if (!check.binding_ok) return refuse(409);

  if (check.action == "confirm") {
    if (!invitation.approved) return refuse(409);
    invitation.confirmed = true;
  }
  json::Value::Object answer;
  std::string spoil_key = check.action;
  if (is_result) {
    if (!invitation.confirmed) return refuse(409);
    // The verifier's SHA-256 in base64url must equal the codeChallenge of the bound query. A wrong
    // verifier is refused before delivered is set, so the device can try again.
    if (base64url_encode(crypto::sha256(remote_enrollment_text_of(*body, "codeVerifier"))) != asked["codeChallenge"])
      return refuse(400);
    // Set before the lock is released below, so a second result arriving meanwhile is refused and
    // no second code is issued.
    invitation.delivered = true;
    auto callback = Url::parse(asked["redirectUri"]);
    if (!callback) return refuse(400);
    // Copied while the lock is held. restore_invitations may replace the map during the unlocked
    // call, so the invitation reference must not be used after it.
    auto joins = invitation.account;
    lock.unlock();
    const std::string code = account_.issue_authorization_code(asked, std::move(joins));
    lock.lock();
    callback->append_query_pair("state", asked["state"]);
    callback->append_query_pair("code", code);
    answer = {{"state", "delivered"}, {"callbackUri", callback->href()}};
  } else {
    // Counted afresh from the present time for each answer, so a repeated propose gets a later
    // expiry.
    const auto expires = system_clock().now() + std::chrono::seconds(review_lifetime_);
    // A propose may be repeated with the same query and reports "target_proposed" until the
    // approval, then "approved"; in that way a device can wait for it. A confirm gets here only
    // after approval.
    answer = {{"contract", kContract},
              {"invitationId", invitation_id},
              {"state", invitation.approved ? "approved" : "target_proposed"},
              {"requestDigest", digest},
              {"displayCode", display_code_of(invitation_id, digest)},
              {"expiresAt", format_rfc3339_seconds(expires)},
              {"targetProductId", asked["targetProductId"]},
              {"platform", asked["platform"]},
              {"targetConfirmed", json::Value(invitation.confirmed)}};
  }
  checks_.push_back(check);
  // The action's own spoiler runs first, then the general one, which sees its changes. Both run
  // with mutex_ held, so a spoiler must not call methods of this object that lock it. They change
  // only the answer, not the stored invitation.
  for (const auto& name : {spoil_key, std::string()}) {
    if (auto spoiler = spoilers_.find(name); spoiler != spoilers_.end() && spoiler->second) spoiler->second(answer);
  }
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace quillmarsh::test_support
