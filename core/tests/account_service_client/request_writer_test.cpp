// The requests as the desktop writes them: compact, keys sorted at every
// depth, `payload` only for the operations with fields.

#include <gtest/gtest.h>

#include <utility>

#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "core/account_service/client.hpp"

namespace quillmarsh::account_service {
namespace {

// Gives the text by way of the value tree. If building the tree fails, the expectation records it
// and an empty string is returned, so the failed result is never dereferenced and the caller's
// comparison fails too.
std::string written(const AccountServiceRequest& request) {
  auto value = serialize_account_service_request(request);
  EXPECT_TRUE(value);
  return value ? json::write_compact(*value) : std::string();
}

// Fields are filled in declaration order with values that differ from one another, so two swapped
// fields would show in the text. The expected rows list them sorted by key instead, starting with
// actorRuntimeId.
ActorLifecycleReceipt receipt() {
  return {"c", "rcpt", "op", "da", "en", "rt", "tk", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "sig"};
}

// Sorting applies to object keys only: the runtime families "zeta", "alpha" keep the order given.
// Empty values are still written, an empty list as [] and an empty string as "", so a member does
// not vanish when it has no content.
TEST(RequestWriter, WritesEachOperationSortedAndCompact) {
  struct Row {
    AccountServiceRequest request;
    std::string text;
  };
  const std::vector<Row> rows = {
      {Negotiate{3, 3}, R"({"operation":"negotiate","payload":{"maximumVersion":3,"minimumVersion":3}})"},
      {ListAccounts{}, R"({"operation":"list_accounts"})"},
      {DescribeCaller{}, R"({"operation":"describe_caller"})"},
      {DescribeKeysteadHostPresenceEnrollment{}, R"({"operation":"describe_keystead_host_presence_enrollment"})"},
      {InitializeKeysteadHostPresenceEnrollment{}, R"({"operation":"initialize_keystead_host_presence_enrollment"})"},
      {SelectAccount{"da_1", "2026-01-01T00:00:00Z"},
       R"({"operation":"select_account","payload":{"deviceAccountId":"da_1","now":"2026-01-01T00:00:00Z"}})"},
      {LogoutApp{"da_1", "2026-01-01T00:00:00Z"},
       R"({"operation":"logout_app","payload":{"deviceAccountId":"da_1","now":"2026-01-01T00:00:00Z"}})"},
      {RejectBootstrap{"", "t"}, R"({"operation":"reject_bootstrap","payload":{"localRequestId":"","now":"t"}})"},
      {BeginBootstrap{"da", "pk", "ch", {}, "n", "e"},
       R"({"operation":"begin_bootstrap","payload":{"challengeHash":"ch","deviceAccountId":"da","expiresAt":"e","now":"n","runtimeFamilies":[],"targetPublicKey":"pk"}})"},
      {BeginBootstrap{"da", "pk", "ch", {"zeta", "alpha"}, "n", "e"},
       R"({"operation":"begin_bootstrap","payload":{"challengeHash":"ch","deviceAccountId":"da","expiresAt":"e","now":"n","runtimeFamilies":["zeta","alpha"],"targetPublicKey":"pk"}})"},
      {PrepareFreshIdentityCredentialSlot{"old", "new", "n", "e"},
       R"({"operation":"prepare_fresh_identity_credential_slot","payload":{"candidateAppInstanceId":"new","expectedActiveAppInstanceId":"old","expiresAt":"e","now":"n"}})"},
      {CloseFreshIdentityOldAccess{"old", "new", "fic", receipt(), "n"},
       R"({"operation":"close_fresh_identity_old_access","payload":{"candidateAppInstanceId":"new","closureOperationId":"fic","expectedOldAppInstanceId":"old","now":"n","receipt":{"actorRuntimeId":"rt","actorSignature":"sig","actorTrustKeyId":"tk","contract":"c","deviceAccountId":"da","enrollmentId":"en","expiresAt":"2026-01-02T00:00:00Z","issuedAt":"2026-01-01T00:00:00Z","operation":"op","receiptId":"rcpt"}}})"},
      {RemoveDeviceAccount{receipt(), "n"},
       R"({"operation":"remove_device_account","payload":{"now":"n","receipt":{"actorRuntimeId":"rt","actorSignature":"sig","actorTrustKeyId":"tk","contract":"c","deviceAccountId":"da","enrollmentId":"en","expiresAt":"2026-01-02T00:00:00Z","issuedAt":"2026-01-01T00:00:00Z","operation":"op","receiptId":"rcpt"}}})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(written(row.request), row.text);
    // The text that is sent is made by a separate function, so each row checks it against the same
    // expected string as the tree's text.
    auto sent = write_account_service_request(row.request);
    ASSERT_TRUE(sent) << row.text;
    EXPECT_EQ(*sent, row.text);
  }
}

// What goes into the envelope is the sorted value's compact text for every
// operation, those without a payload (written without the tree) among them.
template <std::size_t... I>
std::vector<AccountServiceRequest> every_operation(std::index_sequence<I...>) {
  // Expands to one default-constructed request for each index of the variant, in index order.
  // Every alternative must therefore be default constructible.
  return {AccountServiceRequest(std::in_place_index<I>)...};
}

TEST(RequestWriter, EveryOperationGoesOutAsItsSortedScreenedValue) {
  // The list follows the operation count, so a newly added operation is covered here without a new
  // row.
  const auto requests = every_operation(std::make_index_sequence<kOperationCount>());
  ASSERT_EQ(requests.size(), kOperationCount);
  std::size_t without_payload = 0;
  for (const auto& request : requests) {
    SCOPED_TRACE(std::string(operation_name(request)));
    auto value = serialize_account_service_request(request);
    ASSERT_TRUE(value);
    // Requests with default values must pass the secret screen, so no field name of an operation
    // may itself look like a secret.
    EXPECT_TRUE(json::reject_secret_bearing_fields(*value));
    auto sent = write_account_service_request(request);
    ASSERT_TRUE(sent);
    // The tree's text serves as the reference for the sent text, whichever way the latter is
    // produced.
    EXPECT_EQ(*sent, json::write_compact(*value));
    // The predicate and the written tree must agree, so an operation with fields has a payload
    // member even while all its fields are empty.
    EXPECT_EQ(operation_has_payload(request), value->as_object().contains("payload"));
    if (!operation_has_payload(request)) {
      ++without_payload;
      // Without a payload the operation name is the entire content; no empty or null payload
      // member may appear.
      EXPECT_EQ(*sent, R"({"operation":")" + std::string(operation_name(request)) + R"("})");
    }
  }
  // list_accounts, list_migration_accounts, describe_caller and the
  // presence enrollment's describe and initialize.
  EXPECT_EQ(without_payload, 5u);
}

// The grant is free-form JSON carried inside a typed record, so sorting has to reach into it as
// well.
TEST(RequestWriter, HeldGrantValuesComeOutSortedWithArraysInOrder) {
  BootstrapDelivery delivery;
  delivery.localRequestId = "lr";
  // Given with "z" before "a" and with 2 before 1: the keys must change places and the array must
  // not.
  delivery.actorGrant = json::Value(json::Value::Object{{"z", json::Value::Array{json::Value(2), json::Value(1)}},
                                                        {"a", json::Value(true)}});
  const std::string text = written(RecordBootstrapDelivery{"lr", delivery});
  // Also fixes that actorGrant comes before actorGrantRef, since a shorter key sorts ahead of a
  // longer one that begins with it, and that the unset reference is written as an empty string.
  EXPECT_NE(text.find(R"("actorGrant":{"a":true,"z":[2,1]},"actorGrantRef":"")"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"operation":"record_bootstrap_delivery","payload":{"delivery":{)")) << text;
}

}  // namespace
}  // namespace quillmarsh::account_service
