/*
 * Plays the account-space side of the actor service for tests: inventories, unlinking a principal
 * from its space, splitting a space into groups, and revoking enrollments. Requests arrive either
 * through the routes the first constructor registers or through answer_checked, called by a server
 * that has checked the proof itself. Both ways lead recognised requests through checked(), which
 * logs them and runs the handler with the mutex held, so the on_ handlers take no lock of their
 * own. An unlink or partition leaves a record that the matching status route answers from later,
 * even when its own answer was replaced by a failure.
 */
#include "tests/support/fake_account_space_actor.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::test_support {
namespace {

// on_review hands this token out and on_unlink demands it back, which ties an unlink to a review.
constexpr std::string_view kReviewToken = "unlink-review-token-0001";
// One fixed time for receipts and statuses, so both tell the same completion time for an
// operation.
constexpr std::string_view kCompletedAt = "2029-05-01T00:00:00Z";

ScriptedAnswer account_space_answer_json(int status, const json::Value& body) {
  return ScriptedAnswer::json(status, json::write_compact(body));
}

// The body is the bare word and not a JSON document, although it goes out through the same json()
// call as the real answers.
ScriptedAnswer account_space_refused(int status, std::string_view word) {
  return ScriptedAnswer::json(status, std::string(word));
}

}  // namespace

FakeAccountSpaceActor::FakeAccountSpaceActor(FakeHttpService& http, FakeUserauth& userauth, std::string principal_id,
                                             std::string account_space_id)
    : userauth_(userauth), principal_id_(std::move(principal_id)), account_space_id_(std::move(account_space_id)) {
  // The paths are built once from the principal given here. The handlers capture this, so the
  // object has to outlive the requests that http still serves.
  const std::string base = "/actor/principals/" + principal_id_ + "/account-space/";
  http.handle("GET", "/actor/desktop/device-account/compromise-operations", [this](const ReceivedRequest& r) {
    return checked(r, [this] { return inventory(closure_); });
  });
  http.handle("GET", base + "security-dependency-inventory", [this](const ReceivedRequest& r) {
    return checked(r, [this] { return inventory(dependencies_); });
  });
  http.handle("GET", base + "unlink-review",
              [this](const ReceivedRequest& r) { return checked(r, [this] { return on_review(); }); });
  // Capturing r by reference is enough, because checked() runs the inner function before it
  // returns.
  http.handle("POST", base + "unlink",
              [this](const ReceivedRequest& r) { return checked(r, [this, &r] { return on_unlink(r); }); });
  // Without a registry record the request goes to the fallback, if there is one, and then appears
  // in no checks() entry. With neither, it is checked as usual and answered with 404.
  http.handle("GET", "/actor/desktop/device-account/registry-record", [this](const ReceivedRequest& r) {
    if (!registry_record && otherwise) return otherwise(r);
    return checked(r, [this] {
      return registry_record ? account_space_answer_json(200, *registry_record) : account_space_refused(404, "none");
    });
  });
  // The routes below carry an id in their path, so they are matched by prefix and the id is cut
  // out of the rest.
  const std::string status_prefix = base + "unlink-operations/";
  http.answer_all([this, status_prefix](const ReceivedRequest& r) {
    constexpr std::string_view kEnrollments = "/actor/desktop/device-account/enrollments/";
    if (r.method == "POST" && r.path.starts_with(kEnrollments) && r.path.ends_with("/revoke")) {
      // The 7 is the length of "/revoke": a path ending in "enrollments/enr_1/revoke" gives the id
      // "enr_1".
      const std::string id = r.path.substr(kEnrollments.size(), r.path.size() - kEnrollments.size() - 7);
      return checked(r, [this, id] { return on_revoke(id); });
    }
    if (r.method == "GET" && r.path.starts_with(status_prefix)) {
      const std::string id = r.path.substr(status_prefix.size());
      return checked(r, [this, id] { return on_status(id); });
    }
    // Paths outside the principals' part belong to the fallback. Those inside it stay here, where
    // on_principal_route answers unknown ones with 404.
    if (!r.path.starts_with("/actor/principals/") && otherwise) return otherwise(r);
    return on_principal_route(r);
  });
}

FakeAccountSpaceActor::FakeAccountSpaceActor(FakeUserauth& userauth, std::string principal_id,
                                             std::string account_space_id, ProofCheckedByServer)
    : userauth_(userauth), principal_id_(std::move(principal_id)), proof_checked_by_server_(true),
      account_space_id_(std::move(account_space_id)) {}

// The partition's routes are every member's, as on the service itself (each
// identity asks for its own consent under its own principal); the unlink's
// are this principal's alone.
std::optional<ScriptedAnswer> FakeAccountSpaceActor::answer_checked(const ReceivedRequest& r) {
  // Here the route is what follows this principal's own prefix, or empty for another path, so the
  // three comparisons below cannot match another principal's unlink.
  const std::string base = "/actor/principals/" + principal_id_ + "/account-space/";
  const std::string route = r.path.starts_with(base) ? r.path.substr(base.size()) : std::string();
  if (r.method == "GET" && route == "unlink-review") return checked(r, [this] { return on_review(); });
  if (r.method == "POST" && route == "unlink") return checked(r, [this, &r] { return on_unlink(r); });
  constexpr std::string_view kStatus = "unlink-operations/";
  if (r.method == "GET" && route.starts_with(kStatus)) {
    const std::string id = route.substr(kStatus.size());
    return checked(r, [this, id] { return on_status(id); });
  }
  // These tests look only at the end or middle of the path, because the principal in front may be
  // any member; on_principal_route reads that name out of the path.
  const bool partition = r.path.ends_with("/account-space/partition-consents") ||
                         r.path.ends_with("/account-space/partition") ||
                         r.path.find("/account-space/partition-operations/") != std::string::npos;
  if (partition && r.path.starts_with("/actor/principals/")) return on_principal_route(r);
  // No value tells the caller that the request is not for this actor and that nothing was logged.
  return std::nullopt;
}

// Dropping the scripted answer makes the latest call count, since inventory() would otherwise
// prefer the script to the new body.
void FakeAccountSpaceActor::set_answer(Answer& answer, json::Value body) {
  std::lock_guard lock(mutex_);
  answer.body = std::move(body);
  answer.scripted.reset();
}

// The body set earlier is kept but no longer shown: inventory() looks at the scripted answer
// first.
void FakeAccountSpaceActor::script_closure_inventory(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  closure_.scripted = std::move(answer);
}

void FakeAccountSpaceActor::script_dependency_inventory(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  dependencies_.scripted = std::move(answer);
}

// Changing either number makes a review fetched earlier stale, and an unlink that still quotes the
// old numbers gets 409.
void FakeAccountSpaceActor::set_membership(std::uint64_t revision, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  revision_ = revision;
  member_count_ = count;
}

// The digest covers the space id and the member count, for instance "as_1", a newline and "3", but
// not the revision, which on_unlink compares on its own. No lock is taken here, because the
// handlers call this with the mutex already held.
std::string FakeAccountSpaceActor::membership_digest() const {
  return "sha256:" + crypto::to_hex(crypto::sha256(account_space_id_ + "\n" + std::to_string(member_count_)));
}

std::vector<AccountSpaceRequestCheck> FakeAccountSpaceActor::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::vector<std::string> FakeAccountSpaceActor::completed_operations() const {
  std::lock_guard lock(mutex_);
  return completed_order_;
}

std::string FakeAccountSpaceActor::account_space_id() const {
  std::lock_guard lock(mutex_);
  return account_space_id_;
}

// Only the space id changes. Revision, member count and finished operations stay, so on_status
// still knows an unlink done before, while a review of the previous space no longer matches.
void FakeAccountSpaceActor::rejoin(std::string account_space_id) {
  std::lock_guard lock(mutex_);
  account_space_id_ = std::move(account_space_id);
}

bool FakeAccountSpaceActor::gateway_proof_ok(const ReceivedRequest& request) const {
  if (proof_checked_by_server_) return true;
  const auto header = request.header("x-quillmarsh-userauth-keystead-proof");
  // The header is compared with the encoding of this exact text, so the same JSON with other
  // spacing or member order is refused.
  if (!header || *header != base64url_encode(std::string(R"({"a":[true],"kind":"fake","z":1})"))) return false;
  // This is the part of the signed text that describes the request: method, target and body
  // digest, each on its own line. The newlines at both ends make whole lines match, so "/a" is not
  // found in "/ab". A request without a body has the digest of the empty text here.
  const std::string described = "\n" + request.method + "\n" + request.target + "\nsha256:" +
                                crypto::to_hex(crypto::sha256(request.body)) + "\n";
  for (const auto& check : userauth_.gateway_proof_checks()) {
    if (check.bearer_ok && check.routing_ok && check.signature_ok &&
        check.signed_text.find(described) != std::string::npos) {
      return true;
    }
  }
  return false;
}

ScriptedAnswer FakeAccountSpaceActor::checked(const ReceivedRequest& request,
                                              const std::function<ScriptedAnswer()>& body) {
  const bool proof_ok = gateway_proof_ok(request);
  std::lock_guard lock(mutex_);
  // Refused requests are logged too, with their proof marked as failed, so a test can see what was
  // sent even when the handler did not run.
  checks_.push_back({request.method, request.path, proof_ok, request.body});
  if (!proof_ok) return account_space_refused(401, "unauthorized");
  // The handler runs under the lock, so its changes show up in the accessors all at once. The edit
  // hooks it calls run under the lock as well.
  return body();
}

// A scripted answer goes first, whatever its status; without one, a missing body means 404 and a
// present one 200.
ScriptedAnswer FakeAccountSpaceActor::inventory(const Answer& answer) {
  if (answer.scripted) return *answer.scripted;
  if (!answer.body) return account_space_refused(404, "none");
  return account_space_answer_json(200, *answer.body);
}

ScriptedAnswer FakeAccountSpaceActor::on_review() {
  json::Value review(json::Value::Object{
      {"contractFamily", "actor-account-space-unlink-review"},
      {"contractVersion", "1"},
      {"accountSpaceId", account_space_id_},
      {"revision", revision_},
      {"membershipDigest", membership_digest()},
      {"membershipCount", member_count_},
      {"reviewToken", std::string(kReviewToken)},
  });
  // The hook changes only the answer and not the state. A client that sends an altered revision
  // back therefore fails the comparison in on_unlink.
  if (edit_review) edit_review(review);
  return account_space_answer_json(200, review);
}

ScriptedAnswer FakeAccountSpaceActor::on_unlink(const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  // The six members are the operation id and the five values copied from the review; a body with
  // one more or one fewer is malformed.
  if (!body || !body->is_object() || body->as_object().size() != 6) return account_space_refused(400, "malformed");
  // A missing member or one of another type reads as empty text, which fails the comparisons below
  // instead of needing an error path of its own.
  auto text_of = [&](std::string_view key) -> std::string {
    const auto* v = body->find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  // Only an unsigned integer counts. A negative number or a number sent as text gives no value,
  // which is unequal to any revision or count.
  auto number_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto* v = body->find(key);
    if (v == nullptr || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_unsigned();
  };
  const std::string operation_id = text_of("operationId");
  // Every reviewed value must still hold at this moment. After a successful unlink the space id
  // has changed, so the same body sent again names the former space and is refused; its outcome is
  // to be had from on_status.
  if (text_of("accountSpaceId") != account_space_id_ || number_of("accountSpaceRevision") != revision_ ||
      number_of("membershipCount") != member_count_ || text_of("membershipDigest") != membership_digest() ||
      text_of("reviewToken") != kReviewToken || operation_id.empty()) {
    return account_space_refused(409, "stale review");
  }
  // These copies are taken before the state changes, because the receipt describes the space as it
  // was reviewed.
  const std::string former = account_space_id_;
  const std::uint64_t reviewed_revision = revision_;
  const std::string digest = membership_digest();
  // The receipt puts the former space one revision further than the review: reviewed at 7, it is
  // reported at 8, while reviewedScope still says 7. The new space is named after the last eight
  // characters of the operation id, so "op-12345678" gives "as_own_12345678".
  json::Value receipt(json::Value::Object{
      {"contractFamily", "actor-account-space-unlink-receipt"},
      {"contractVersion", "1"},
      {"operationId", operation_id},
      {"detachedPrincipalId", principal_id_},
      {"formerAccountSpaceId", former},
      {"formerAccountSpaceRevision", reviewed_revision + 1},
      {"newAccountSpaceId", "as_own_" + operation_id.substr(operation_id.size() - 8)},
      {"newAccountSpaceRevision", std::uint64_t{1}},
      {"ownershipMigrated", false},
      {"authorityInherited", false},
      {"completedAt", std::string(kCompletedAt)},
      {"reviewedScope", json::Value(json::Value::Object{{"accountSpaceId", former},
                                                        {"revision", reviewed_revision},
                                                        {"membershipDigest", digest},
                                                        {"membershipCount", member_count_}})},
  });
  // The unlink happens whatever becomes of the answer.
  account_space_id_ = receipt.find("newAccountSpaceId")->as_string();
  // The set answers on_status's lookups, and the list keeps the order for completed_operations().
  completed_.insert(operation_id);
  completed_order_.push_back(operation_id);
  // This comes after the records are made, so a test can lose the answer and have the client find
  // the operation completed through its status.
  if (unlink_answer_status) return account_space_refused(*unlink_answer_status, "gateway lost the answer");
  if (edit_receipt) edit_receipt(receipt);
  return account_space_answer_json(200, receipt);
}

ScriptedAnswer FakeAccountSpaceActor::on_status(const std::string& operation_id) {
  // A scripted status outranks the record, so a test can answer for an operation that was never
  // carried out or hide one that was.
  if (status_answer) return *status_answer;
  if (!completed_.contains(operation_id)) return account_space_refused(404, "unknown operation");
  json::Value status(json::Value::Object{
      {"contractFamily", "actor-account-space-unlink-operation-status"},
      {"contractVersion", "1"},
      {"operationId", operation_id},
      {"status", "completed"},
      {"ownershipMigrated", false},
      {"authorityInherited", false},
      {"completedAt", std::string(kCompletedAt)},
  });
  if (edit_status) edit_status(status);
  return account_space_answer_json(200, status);
}

namespace {

std::string canonical_digest(const json::Value& value) {
  // Object members are kept in key order, so compact text is canonical.
  return "sha256:" + crypto::to_hex(crypto::sha256(json::write_compact(value)));
}

json::Value texts(const std::vector<std::string>& items) {
  json::Value::Array list;
  for (const auto& item : items) list.emplace_back(item);
  return json::Value(std::move(list));
}

// Anything but a text member of an object gives empty text, so callers can compare without
// checking the shape first.
std::string member_text(const json::Value& object, std::string_view key) {
  const auto* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

// Builds the review document that a partition starts from. Each group needs at least one member,
// since its first one becomes the primary principal, and the first group is the one that keeps the
// source space. With the groups {a, b} and {c}, a's group retains the space and membershipCount is
// 3.
std::string FakeAccountSpaceActor::partition_review_carrier(const std::string& realm, const std::string& operation_id,
                                                            const std::string& expires_at,
                                                            const std::vector<std::vector<std::string>>& groups) const {
  std::lock_guard lock(mutex_);
  json::Value::Array group_values;
  std::uint64_t members = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const bool retains = i == 0;
    const std::string primary = groups[i].front();
    // The digest is taken over an object with contract and version of its own, which is not sent;
    // the review carries only the result.
    const std::string digest = canonical_digest(json::Value(json::Value::Object{
        {"contract", "actor.account-space-partition-group-membership"},
        {"members", texts(groups[i])},
        {"primaryPrincipalId", primary},
        {"retainsSourceSpace", retains},
        {"version", "1.0.0"}}));
    group_values.emplace_back(json::Value::Object{{"memberPrincipalIds", texts(groups[i])},
                                                  {"membershipDigest", digest},
                                                  {"primaryPrincipalId", primary},
                                                  {"retainsSourceSpace", retains}});
    members += groups[i].size();
  }
  // The source has a fixed digest of 64 times "d", not the one membership_digest() gives, while id
  // and revision come from the current state.
  json::Value source(json::Value::Object{{"accountSpaceId", account_space_id_},
                                         {"membershipDigest", "sha256:" + std::string(64, 'd')},
                                         {"revision", revision_}});
  // The groups are copied here and moved only into the review below, so digest and review describe
  // the same list. Operation id and expiry are outside this digest.
  const std::string partition_digest = canonical_digest(json::Value(json::Value::Object{
      {"contract", "actor.account-space-partition"},
      {"groups", json::Value(group_values)},
      {"source", source},
      {"version", "1.0.0"}}));
  json::Value review(json::Value::Object{{"contract", "actor.account-space-partition-scope.v1"},
                                         {"source", source},
                                         {"membershipCount", members},
                                         {"groups", json::Value(std::move(group_values))},
                                         {"partitionDigest", partition_digest},
                                         {"reviewToken", "partition-review-token-1"}});
  return json::write_pretty(json::Value(json::Value::Object{{"contract", "quillmarsh.account-space-partition-review.v1"},
                                                           {"version", "1.0.0"},
                                                           {"actorRealm", realm},
                                                           {"operationId", operation_id},
                                                           {"expiresAt", expires_at},
                                                           {"reviewedScope", std::move(review)}}));
}

std::vector<std::string> FakeAccountSpaceActor::partitions_done() const {
  std::lock_guard lock(mutex_);
  return partitions_order_;
}

ScriptedAnswer FakeAccountSpaceActor::on_principal_route(const ReceivedRequest& request) {
  constexpr std::string_view kPrefix = "/actor/principals/";
  if (!request.path.starts_with(kPrefix)) return ScriptedAnswer::json(404, "{}");
  // "/actor/principals/p1/account-space/partition" splits into the principal "p1" and the route
  // "/account-space/partition". The route keeps its slash, and the comparisons below rely on that.
  const std::string rest = request.path.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return ScriptedAnswer::json(404, "{}");
  const std::string principal = rest.substr(0, slash);
  const std::string route = rest.substr(slash);
  if (request.method == "POST" && route == "/account-space/partition-consents") {
    return checked(request, [&] { return on_consent(principal, request); });
  }
  if (request.method == "POST" && route == "/account-space/partition") {
    return checked(request, [&] { return on_partition(principal, request); });
  }
  constexpr std::string_view kStatus = "/account-space/partition-operations/";
  if (request.method == "GET" && route.starts_with(kStatus)) {
    const std::string id = route.substr(kStatus.size());
    return checked(request, [&] { return on_partition_status(id); });
  }
  // An unknown route is answered without a proof check and leaves no entry in checks().
  return ScriptedAnswer::json(404, "{}");
}

ScriptedAnswer FakeAccountSpaceActor::on_consent(const std::string& principal, const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || body->find("reviewedScope") == nullptr)
    return account_space_refused(400, "malformed");
  const std::string consent_id = member_text(*body, "consentId");
  if (!consent_id.starts_with("aspartitionconsent_") || member_text(*body, "operationId").empty()) {
    return account_space_refused(400, "malformed");
  }
  // The consent is issued in the name of the principal in the path. Its digest covers the whole
  // parsed body written compactly, so spacing and member order in the request make no difference.
  json::Value consent(json::Value::Object{
      {"issuerPrincipalId", principal},
      {"consentId", consent_id},
      {"consentDigest", canonical_digest(*body)},
      {"expiresAt", member_text(*body, "expiresAt")},
  });
  // A consent id used again replaces the earlier consent, and on_partition then accepts only the
  // newer digest.
  consents_[consent_id] = consent;
  return account_space_answer_json(200, consent);
}

ScriptedAnswer FakeAccountSpaceActor::on_partition(const std::string& principal, const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return account_space_refused(400, "malformed");
  // The initiator named in the body must be the principal whose path was called.
  if (member_text(*body, "initiatingPrincipalId") != principal ||
      member_text(*body, "contract") != "actor.account-space-partition-request.v1") {
    return account_space_refused(400, "malformed");
  }
  // Every consent must be one this service issued, named by its issuer, id
  // and digest only.
  const auto* consents = body->find("memberConsents");
  const auto* scope = body->find("reviewedScope");
  if (consents == nullptr || !consents->is_array() || scope == nullptr || !scope->is_object()) {
    return account_space_refused(400, "malformed");
  }
  for (const auto& consent : consents->as_array()) {
    auto issued = consents_.find(member_text(consent, "consentId"));
    // The lookup result is tested first, because the later comparisons read the consent it points
    // to. Exactly three members are allowed, so a consent sent with its expiry or other extras is
    // refused.
    if (issued == consents_.end() || !consent.is_object() || consent.as_object().size() != 3 ||
        member_text(consent, "issuerPrincipalId") != member_text(issued->second, "issuerPrincipalId") ||
        member_text(consent, "consentDigest") != member_text(issued->second, "consentDigest")) {
      return account_space_refused(403, "consent not issued here");
    }
  }
  const std::string operation_id = member_text(*body, "operationId");
  // The scope is read in the shape that partition_review_carrier writes, with its groups and
  // source.
  const auto& groups = scope->find("groups")->as_array();
  json::Value::Array receipt_groups;
  // The group that retains the source space keeps its id and goes one revision up, and the others
  // get a new space at revision 1. At revision 7, two groups give the current id at 8 and
  // "as_split_1" at 1.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const bool retains = groups[i].find("retainsSourceSpace")->as_bool();
    receipt_groups.emplace_back(json::Value::Object{
        {"accountSpaceId", retains ? account_space_id_ : "as_split_" + std::to_string(i)},
        {"revision", retains ? revision_ + 1 : std::uint64_t{1}},
        {"primaryPrincipalId", member_text(groups[i], "primaryPrincipalId")},
        {"membershipDigest", member_text(groups[i], "membershipDigest")},
        {"memberCount", static_cast<std::uint64_t>(groups[i].find("memberPrincipalIds")->as_array().size())},
        {"retainedSourceSpace", retains}});
  }
  const std::uint64_t group_count = groups.size();
  json::Value receipt(json::Value::Object{
      {"contractFamily", "actor-account-space-partition-receipt"},
      {"contractVersion", "1"},
      {"operationId", operation_id},
      {"sourceAccountSpaceId", member_text(scope->find("source") ? *scope->find("source") : json::Value(), "accountSpaceId")},
      {"sourceRevision", scope->find("source")->find("revision")->as_unsigned()},
      {"partitionDigest", member_text(*scope, "partitionDigest")},
      {"groups", json::Value(std::move(receipt_groups))},
      {"ownershipMigrated", false},
      {"authorityInherited", false},
      {"completedAt", std::string(kCompletedAt)},
  });
  // The group count is what on_partition_status reports later. An operation id sent again
  // overwrites this entry but is listed a second time in partitions_done().
  partitions_[operation_id] = group_count;
  partitions_order_.push_back(operation_id);
  // As with the unlink, the operation is on record before its answer can be replaced by a failure.
  if (partition_answer_status) return account_space_refused(*partition_answer_status, "gateway lost the answer");
  if (edit_partition_receipt) edit_partition_receipt(receipt);
  return account_space_answer_json(200, receipt);
}

ScriptedAnswer FakeAccountSpaceActor::on_partition_status(const std::string& operation_id) {
  auto done = partitions_.find(operation_id);
  if (done == partitions_.end()) return account_space_refused(404, "unknown operation");
  return account_space_answer_json(200, json::Value(json::Value::Object{
                              {"contractFamily", "actor-account-space-partition-operation-status"},
                              {"contractVersion", "1"},
                              {"operationId", operation_id},
                              {"status", "completed"},
                              {"resultGroupCount", done->second},
                              {"ownershipMigrated", false},
                              {"authorityInherited", false},
                              {"completedAt", std::string(kCompletedAt)},
                          }));
}

// Revoking an enrollment answers a lifecycle receipt written from the
// revocation carried out, numbered in the order they happened.
ScriptedAnswer FakeAccountSpaceActor::on_revoke(const std::string& enrollment_id) {
  // Adding the id first makes the list's size the receipt number, so the first revocation gets
  // "lrc_1". Any enrollment id is accepted, and revoking one twice gives two receipts.
  revoked_.push_back(enrollment_id);
  json::Value receipt(json::Value::Object{
      {"contract", "quillmarsh.actor.lifecycle-receipt.v1"},
      {"receiptId", "lrc_" + std::to_string(revoked_.size())},
      {"operation", "revoke_device_account_enrollment"},
      {"deviceAccountId", "dacct_0001"},
      {"enrollmentId", enrollment_id},
      {"actorRuntimeId", "runtime-1"},
      {"actorTrustKeyId", "trust-1"},
      {"issuedAt", "2026-03-01T12:00:00Z"},
      {"expiresAt", "2026-03-01T12:10:00Z"},
      {"actorSignature", "sig_" + enrollment_id},
  });
  return account_space_answer_json(200, json::Value(json::Value::Object{{"lifecycleReceipt", std::move(receipt)},
                                                          {"userauthRevocationDisposition", revocation_disposition}}));
}

std::vector<std::string> FakeAccountSpaceActor::revoked_enrollments() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

}  // namespace quillmarsh::test_support
