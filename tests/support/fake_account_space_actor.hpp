#pragma once

// The actor service's account-space routes, added to a fake HTTP service:
// the device-access closure and security-dependency inventories, the
// self-unlink review, the unlink itself and its operation status. Like the
// real service it accepts a request only with a gateway proof the
// authentication service issued for exactly that request, accepts an unlink
// only for the review it handed out (token, revision, membership), and
// writes its receipt from the unlink it carried out. Tests may change any
// answer before it leaves.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::test_support {

struct AccountSpaceRequestCheck {
  std::string method;
  std::string path;
  bool gateway_proof_ok = false;
  std::string body;
};

class FakeAccountSpaceActor {
 public:
  FakeAccountSpaceActor(FakeHttpService& http, FakeUserauth& userauth, std::string principal_id,
                        std::string account_space_id);
  // The account-space routes of one principal behind a service of another
  // fake (the development stack's actor origin), which checks the caller's
  // gateway proof of each request itself and hands the request over through
  // `answer_checked`; this one installs no routes of its own.
  struct ProofCheckedByServer {};
  FakeAccountSpaceActor(FakeUserauth& userauth, std::string principal_id, std::string account_space_id,
                        ProofCheckedByServer);

  // The answer to a request of the self-unlink or partition routes of this
  // principal (review, unlink and its status, partition consents, the
  // partition and its status) whose gateway proof the serving fake found
  // good for the caller; none for any other request.
  std::optional<ScriptedAnswer> answer_checked(const ReceivedRequest& request);

  // The answers of the two inventories (status 200 unless scripted).
  void set_closure_inventory(json::Value inventory) { set_answer(closure_, std::move(inventory)); }
  void set_dependency_inventory(json::Value inventory) { set_answer(dependencies_, std::move(inventory)); }
  void script_closure_inventory(ScriptedAnswer answer);
  void script_dependency_inventory(ScriptedAnswer answer);

  // The space's membership as the review shows it.
  void set_membership(std::uint64_t revision, std::uint64_t count);
  // Changes the review, the receipt or the status before they leave.
  std::function<void(json::Value&)> edit_review;
  std::function<void(json::Value&)> edit_receipt;
  std::function<void(json::Value&)> edit_status;
  // Carry the unlink out but answer with this status (a lost answer).
  std::optional<int> unlink_answer_status;
  // The status route answers this in place of its own answer.
  std::optional<ScriptedAnswer> status_answer;
  // Requests to none of its routes, and registry-record reads while it has
  // none, when set: another fake's routes behind the same service. Set
  // before requests arrive.
  std::function<ScriptedAnswer(const ReceivedRequest&)> otherwise;

  // A partition of the space the service proposes: the groups' members
  // (the first group keeps the space), as the review carrier's text with
  // every digest made as the service makes it.
  std::string partition_review_carrier(const std::string& realm, const std::string& operation_id,
                                       const std::string& expires_at,
                                       const std::vector<std::vector<std::string>>& groups) const;
  // Changes the partition receipt or status before they leave; carry the
  // partition out but answer with this status (a lost answer).
  std::function<void(json::Value&)> edit_partition_receipt;
  std::optional<int> partition_answer_status;
  std::vector<std::string> partitions_done() const;

  // Enrollment revocations (the closure of a device's access): the
  // disposition the answer reports, and the enrollments revoked in order.
  std::string revocation_disposition = "delivered";
  // The device account's signed registry record; none answers 404.
  std::optional<json::Value> registry_record;
  std::vector<std::string> revoked_enrollments() const;

  std::string membership_digest() const;
  std::vector<AccountSpaceRequestCheck> checks() const;
  std::vector<std::string> completed_operations() const;
  // The account space the principal is in now, and putting it back.
  std::string account_space_id() const;
  void rejoin(std::string account_space_id);

 private:
  struct Answer {
    std::optional<json::Value> body;
    std::optional<ScriptedAnswer> scripted;
  };
  void set_answer(Answer& answer, json::Value body);
  ScriptedAnswer checked(const ReceivedRequest& request, const std::function<ScriptedAnswer()>& body);
  ScriptedAnswer inventory(const Answer& answer);
  ScriptedAnswer on_review();
  ScriptedAnswer on_unlink(const ReceivedRequest& request);
  ScriptedAnswer on_status(const std::string& operation_id);
  ScriptedAnswer on_principal_route(const ReceivedRequest& request);
  ScriptedAnswer on_consent(const std::string& principal, const ReceivedRequest& request);
  ScriptedAnswer on_partition(const std::string& principal, const ReceivedRequest& request);
  ScriptedAnswer on_partition_status(const std::string& operation_id);
  bool gateway_proof_ok(const ReceivedRequest& request) const;
  ScriptedAnswer on_revoke(const std::string& enrollment_id);

  FakeUserauth& userauth_;
  const std::string principal_id_;
  bool proof_checked_by_server_ = false;
  mutable std::mutex mutex_;
  std::string account_space_id_;
  std::uint64_t revision_ = 7;
  std::uint64_t member_count_ = 3;
  Answer closure_;
  Answer dependencies_;
  std::set<std::string> completed_;
  std::vector<std::string> completed_order_;
  std::vector<AccountSpaceRequestCheck> checks_;
  // Consents issued: consent id to its record.
  std::map<std::string, json::Value> consents_;
  std::map<std::string, std::uint64_t> partitions_;  // operation id to its group count
  std::vector<std::string> partitions_order_;
  std::vector<std::string> revoked_;
};

}  // namespace quillmarsh::test_support
