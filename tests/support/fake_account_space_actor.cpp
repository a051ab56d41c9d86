#include "tests/support/fake_account_space_actor.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kReviewToken = "unlink-review-token-0001";
constexpr std::string_view kCompletedAt = "2029-05-01T00:00:00Z";

ScriptedAnswer answer_json(int status, const json::Value& body) {
  return ScriptedAnswer::json(status, json::write_compact(body));
}

ScriptedAnswer refused(int status, std::string_view word) { return ScriptedAnswer::json(status, std::string(word)); }

}  // namespace

FakeAccountSpaceActor::FakeAccountSpaceActor(FakeHttpService& http, FakeUserauth& userauth, std::string principal_id,
                                             std::string account_space_id)
    : http_(http), userauth_(userauth), principal_id_(std::move(principal_id)),
      account_space_id_(std::move(account_space_id)) {
  const std::string base = "/actor/principals/" + principal_id_ + "/account-space/";
  http_.handle("GET", "/actor/desktop/device-account/compromise-operations", [this](const ReceivedRequest& r) {
    return checked(r, [this] { return inventory(closure_); });
  });
  http_.handle("GET", base + "security-dependency-inventory", [this](const ReceivedRequest& r) {
    return checked(r, [this] { return inventory(dependencies_); });
  });
  http_.handle("GET", base + "unlink-review",
               [this](const ReceivedRequest& r) { return checked(r, [this] { return on_review(); }); });
  http_.handle("POST", base + "unlink",
               [this](const ReceivedRequest& r) { return checked(r, [this, &r] { return on_unlink(r); }); });
  const std::string status_prefix = base + "unlink-operations/";
  http_.answer_all([this, status_prefix](const ReceivedRequest& r) {
    if (r.method == "GET" && r.path.starts_with(status_prefix)) {
      const std::string id = r.path.substr(status_prefix.size());
      return checked(r, [this, id] { return on_status(id); });
    }
    return ScriptedAnswer::json(404, "{}");
  });
}

void FakeAccountSpaceActor::set_answer(Answer& answer, json::Value body) {
  std::lock_guard lock(mutex_);
  answer.body = std::move(body);
  answer.scripted.reset();
}

void FakeAccountSpaceActor::script_closure_inventory(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  closure_.scripted = std::move(answer);
}

void FakeAccountSpaceActor::script_dependency_inventory(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  dependencies_.scripted = std::move(answer);
}

void FakeAccountSpaceActor::set_membership(std::uint64_t revision, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  revision_ = revision;
  member_count_ = count;
}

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

void FakeAccountSpaceActor::rejoin(std::string account_space_id) {
  std::lock_guard lock(mutex_);
  account_space_id_ = std::move(account_space_id);
}

bool FakeAccountSpaceActor::gateway_proof_ok(const ReceivedRequest& request) const {
  const auto header = request.header("x-quillmarsh-userauth-keystead-proof");
  if (!header || *header != base64url_encode(std::string(R"({"a":[true],"kind":"fake","z":1})"))) return false;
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
  checks_.push_back({request.method, request.path, proof_ok, request.body});
  if (!proof_ok) return refused(401, "unauthorized");
  return body();
}

ScriptedAnswer FakeAccountSpaceActor::inventory(const Answer& answer) {
  if (answer.scripted) return *answer.scripted;
  if (!answer.body) return refused(404, "none");
  return answer_json(200, *answer.body);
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
  if (edit_review) edit_review(review);
  return answer_json(200, review);
}

ScriptedAnswer FakeAccountSpaceActor::on_unlink(const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || body->as_object().size() != 6) return refused(400, "malformed");
  auto text_of = [&](std::string_view key) -> std::string {
    const auto* v = body->find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  auto number_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto* v = body->find(key);
    if (v == nullptr || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_unsigned();
  };
  const std::string operation_id = text_of("operationId");
  if (text_of("accountSpaceId") != account_space_id_ || number_of("accountSpaceRevision") != revision_ ||
      number_of("membershipCount") != member_count_ || text_of("membershipDigest") != membership_digest() ||
      text_of("reviewToken") != kReviewToken || operation_id.empty()) {
    return refused(409, "stale review");
  }
  const std::string former = account_space_id_;
  const std::uint64_t reviewed_revision = revision_;
  const std::string digest = membership_digest();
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
  completed_.insert(operation_id);
  completed_order_.push_back(operation_id);
  if (unlink_answer_status) return refused(*unlink_answer_status, "gateway lost the answer");
  if (edit_receipt) edit_receipt(receipt);
  return answer_json(200, receipt);
}

ScriptedAnswer FakeAccountSpaceActor::on_status(const std::string& operation_id) {
  if (status_answer) return *status_answer;
  if (!completed_.contains(operation_id)) return refused(404, "unknown operation");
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
  return answer_json(200, status);
}

}  // namespace quillmarsh::test_support
