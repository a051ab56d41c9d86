// The approval and exchange requests: read by action like the pairing
// request, checked in their order (the ceremony's values with the approval
// refusal, the exchange's own with the exchange refusal), then refused.

#include "core/replicas/approval_request.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace quillmarsh::replicas {
namespace {

// Strings at namespace scope are built from top to bottom within a file, so kHex must stay above
// kPeer and kCeremony, which copy it.
const std::string kHex(64, 'a');
const std::string kFile = "rpcf_" + std::string(32, '1') + ".quillmarsh-replica.json";
const std::string kScope = R"("scope":{"role":"target","runtimeFamilyId":"chatterly","runtimeNetworkLaneId":"local"})";
const std::string kPeer = R"("peer":{"peerConsentId":")" + kHex + R"("})";
const std::string kCeremony = R"({"ceremonyId":")" + kHex + R"(","reviewDigest":")" + kHex + R"("})";

// Folds the two stages into one string: a failure to read the request carries the prefix "read: ",
// while a failure of the run is the bare message. A row can thus tell which stage stopped it. The
// parse result is dereferenced unchecked, so the text must be valid JSON even when the request in
// it is wrong.
std::string approval_outcome(std::string_view text, std::string_view account = "dacc_1") {
  auto read = read_approval_request(*json::parse(text));
  if (!read) return "read: " + read.error().message;
  auto ran = run_native_replica_approval(*read, account);
  return ran ? "ok" : ran.error().message;
}

// Same folding as approval_outcome, for the exchange reader and its run.
std::string exchange_outcome(std::string_view text, std::string_view account = "dacc_1") {
  auto read = read_exchange_request(*json::parse(text));
  if (!read) return "read: " + read.error().message;
  auto ran = run_native_replica_exchange(*read, account);
  return ran ? "ok" : ran.error().message;
}

TEST(ReplicaApprovalRequest, ReadsChecksAndRefuses) {
  const std::string refused(kApprovalsUnavailable);
  const std::string refusal(kApprovalRefusal);
  // Pins the length of the refusal text, so an edit to its wording that changes the size shows up
  // here.
  EXPECT_EQ(refusal.size(), 100u);
  const std::string approve = R"({"action":"approve",)" + kScope + "," + kPeer + R"(,"ceremony":)" + kCeremony +
                              R"(,"displayedReviewDigest":")" + kHex + R"(","confirmation":"APPROVE READ-ONLY REPLICA"})";
  EXPECT_EQ(approval_outcome(approve), refused);
  // The same sound request with an empty account gets the approval refusal, so the account is
  // checked before the unavailable answer is given.
  EXPECT_EQ(approval_outcome(approve, ""), refusal);
  EXPECT_EQ(approval_outcome(R"({"action":"list",)" + kScope + "}"), refused);
  // The array form puts the action first and then the fields by position, with scope and peer as
  // arrays too. It gets as far as the object form does.
  EXPECT_EQ(approval_outcome(R"(["issue",["source","f","l"],[")" + kHex + R"("]])"), refused);
  EXPECT_EQ(approval_outcome(R"({"action":"issue",)" + kScope + R"(,"peer":{"peerConsentId":"x"}})"), refusal);
  EXPECT_EQ(approval_outcome(R"({"action":"cancel",)" + kScope + R"(,"ceremony":)" + kCeremony +
                     R"(,"confirmation":"CANCEL REPLICA APPROVAL"})"),
            refused);
  std::string other_digest = approve;
  // The searched key with its quotes, colon and opening quote is 25 characters long, so the offset
  // lands on the first digit of the value. The 64 new digits are well formed but no longer equal
  // the ceremony's reviewDigest, and that mismatch alone brings the refusal.
  other_digest.replace(other_digest.find(R"("displayedReviewDigest":")") + 25, 64, std::string(64, 'b'));
  EXPECT_EQ(approval_outcome(other_digest), refusal);
  // The role is matched with its case. The short family and lane pass in the array row above, so
  // "Target" is what fails here.
  EXPECT_EQ(approval_outcome(R"({"action":"list","scope":{"role":"Target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"}})"),
            refusal);
  EXPECT_EQ(approval_outcome(R"({"action":"issue",)" + kScope + "}"), "read: missing field `peer`");
  EXPECT_EQ(approval_outcome(R"({"action":"Issue"})"),
            "read: unknown variant `Issue`, expected one of `issue`, `resume`, `list`, `approve`, `cancel`");
  // The length counts the elements after the action, so an array holding just the action has
  // length 0.
  EXPECT_EQ(approval_outcome(R"(["resume"])"),
            "read: invalid length 0, expected struct variant ApprovalRequest::Resume with 3 elements");
}

TEST(ReplicaExchangeRequest, ReadsChecksAndRefuses) {
  const std::string refused(kExchangeUnavailable);
  const std::string approval_refused(kApprovalRefusal);
  const std::string exchange_refused(kExchangeRefusal);
  EXPECT_EQ(exchange_refused.size(), 128u);
  const std::string prepare = R"({"action":"prepare",)" + kScope + "," + kPeer + R"(,"localCeremony":)" + kCeremony +
                              R"(,"fileName":")" + kFile + R"(","previewDigest":")" + kHex +
                              R"(","confirmation":"PREPARE READ-ONLY REPLICA"})";
  EXPECT_EQ(exchange_outcome(prepare), refused);
  // An account of 257 bytes is refused with the exchange's message, although the scope, peer and
  // ceremony are sound.
  EXPECT_EQ(exchange_outcome(prepare, std::string(257, 'd')), exchange_refused);
  EXPECT_EQ(exchange_outcome(R"({"action":"prepare_files",)" + kScope + "}"), refused);
  EXPECT_EQ(exchange_outcome(R"({"action":"list_files","scope":{"role":"x","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"}})"),
            approval_refused);
  std::string bad_file = prepare;
  // The name is still a JSON string, so reading succeeds and the refusal comes from the check of
  // the file name.
  bad_file.replace(bad_file.find(kFile), kFile.size(), "x.json");
  EXPECT_EQ(exchange_outcome(bad_file), exchange_refused);
  std::string bad_peer = prepare;
  // The key, quotes and colon take 17 characters, so this changes the first digit of the consent
  // id from "a" to "A". Upper-case hex is refused, and with the approval message, because the peer
  // is one of the ceremony's values.
  bad_peer.replace(bad_peer.find(R"("peerConsentId":")") + 17, 1, "A");
  EXPECT_EQ(exchange_outcome(bad_peer), approval_refused);
  EXPECT_EQ(exchange_outcome(R"({"action":"retry_retained",)" + kScope + "," + kPeer + R"(,"localCeremony":)" + kCeremony +
                     R"(,"operation":"sha256:)" + kHex + R"(","confirmation":"RETRY RETAINED REPLICA PREPARATION"})"),
            refused);
  // Differs from the row above just by the missing "sha256:" before the operation's digits.
  EXPECT_EQ(exchange_outcome(R"({"action":"retry_retained",)" + kScope + "," + kPeer + R"(,"localCeremony":)" + kCeremony +
                     R"(,"operation":")" + kHex + R"(","confirmation":"RETRY RETAINED REPLICA PREPARATION"})"),
            exchange_refused);
  EXPECT_EQ(exchange_outcome(R"({"action":"list_retained",)" + kScope +
                     R"(,"localCeremony":{"ceremonyId":"x","reviewDigest":"y"}})"),
            approval_refused);
  // The field name is rejected before its value matters, so the number 1 in place of a peer object
  // is not what gets reported.
  EXPECT_EQ(exchange_outcome(R"({"action":"prepare_files",)" + kScope + R"(,"peer":1})"),
            "read: unknown field `peer`, expected `scope`");
  // The six elements are scope, peer, localCeremony, fileName, previewDigest and confirmation, as
  // in the prepare request above.
  EXPECT_EQ(exchange_outcome(R"(["prepare"])"),
            "read: invalid length 0, expected struct variant ExchangeRequest::Prepare with 6 elements");
  EXPECT_EQ(exchange_outcome("true"), "read: invalid type: boolean `true`, expected internally tagged enum ExchangeRequest");
}

}  // namespace
}  // namespace quillmarsh::replicas
