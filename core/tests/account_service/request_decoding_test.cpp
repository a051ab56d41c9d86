/*
 * Checks which request texts the account service's decoder takes, which it refuses, and what
 * record comes out. Each text goes through decode, which runs decode_ipc_request over a fresh
 * reader and then requires the text to end. One table holds accepted spellings with the operation
 * each must give, another holds texts that must fail. The remaining tests look at the decoded
 * values, which the tables leave unchecked, and at the writer's text for operations that have no
 * payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/account_service/ipc.hpp"

namespace quillmarsh::account_service {
namespace {

// decode_ipc_request reads one value from a reader that may stand in the middle of a longer text,
// as it does inside an envelope, so it cannot insist on the end itself. The call to end does that
// here, and text left over after a good request turns the result into an error.
json::Read<IpcRequest> decode(const std::string& request_text) {
  json::TextReader r(request_text);
  auto out = decode_ipc_request(r);
  if (!out) return out;
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return out;
}

// A complete receipt for remove_device_account. The refusals use the same text inside
// activate_fresh_identity_credential_slot, where it does not pass: a receipt good for one
// operation is not good for another.
const std::string kReceipt =
    R"({"contract":"c","receiptId":"r","operation":"o","deviceAccountId":"d","enrollmentId":"e",)"
    R"("actorRuntimeId":"a","actorTrustKeyId":"k","issuedAt":"i","expiresAt":"x","actorSignature":"s"})";
// The grant is free-form JSON, so it may nest and even repeat the key "a", which a record's own
// members may not do. The optional deliveredAt is left out on purpose, so that every use also
// covers its absence.
const std::string kDelivery =
    R"({"localRequestId":"l","grantId":"g","deviceAccountId":"d","audienceApplicationId":"a",)"
    R"("audienceAppInstanceId":"i","audienceSignerIdentity":"s","actorGrantRef":"r","actorGrant":{"z":[1,{"y":null}],"a":1,"a":2},)"
    R"("issuedAt":"t1","expiresAt":"t2","state":"issued"})";

// Every request below decodes; the operation index says to which case.
TEST(RequestDecoding, AcceptedForms) {
  struct Case {
    std::string text;
    std::size_t index;
  } cases[] = {
      {R"({"operation":"list_accounts"})", 1},
      {R"({"operation":"list_accounts","payload":null})", 1},
      {R"({"payload":null,"operation":"list_accounts"})", 1},
      {R"({"operation":{"list_accounts":null}})", 1},
      {R"(["list_accounts",null])", 1},
      {R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3}})", 0},
      {R"({"operation":"negotiate","payload":{"maximumVersion":65535,"minimumVersion":0}})", 0},
      {R"({"payload":{"minimumVersion":3,"maximumVersion":3},"operation":"negotiate"})", 0},
      {R"(["negotiate",{"minimumVersion":3,"maximumVersion":3}])", 0},
      {R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"d","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":[],"now":"n","expiresAt":"e"}})", 15},
      {R"({"operation":"describe_fresh_identity_credential_slot","payload":{"now":""}})", 11},
      {R"({"operation":"remove_device_account","payload":{"now":"n","receipt":)" + kReceipt + "}}", 24},
      {R"({"payload":{"now":"n","receipt":)" + kReceipt + R"(},"operation":"remove_device_account"})", 24},
      {R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"l","delivery":)" + kDelivery + "}}", 18},
      {R"({"operation":"revoke_keystead_host_presence_enrollment","payload":{"request":["c","r","e"]}})", 10},
      {"{\"operation\":\"describe_caller\"}", 4},
      {"{\"\\u006fperation\":\"describe_caller\"}", 4},
  };
  for (const auto& c : cases) {
    auto out = decode(c.text);
    // This has to stop the test on a failure, because the next line reads the index out of the
    // decoded value.
    ASSERT_TRUE(out) << c.text << "\n" << out.error().sentence();
    EXPECT_EQ(out->index(), c.index) << c.text;
  }
}

TEST(RequestDecoding, Refusals) {
  // An operation's payload must be an object, so [3,3] fails for negotiate, although a record
  // inside a payload may be an array, as the accepted ["c","r","e"] shows. Versions are plain
  // whole numbers from 0 to 65535: 65536, -1, 3.5 and "3" fail, and so does 3e0 although it equals
  // 3. Names must match to the letter, including case and spaces. Repeated and unknown members are
  // refused whether the payload comes before or after the operation.
  const std::string refused[] = {
      R"("list_accounts")",
      "null",
      "{}",
      R"({"operation":"list_accounts","payload":{}})",
      R"({"operation":"list_accounts","payload":[]})",
      R"({"operation":"list_accounts","payload":false})",
      R"({"operation":"list_accounts","payload":0})",
      R"({"operation":"list_accounts","payload":""})",
      R"({"operation":"negotiate"})",
      R"({"operation":"negotiate","payload":[3,3]})",
      R"({"operation":"negotiate","payload":{"minimumVersion":65536,"maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":-1,"maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":3.5,"maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":3e0,"maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":"3","maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"MinimumVersion":3,"maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3,"x":1}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":3,"minimumVersion":3,"maximumVersion":3}})",
      R"({"operation":"negotiate","payload":{"minimumVersion":3}})",
      R"({"payload":{"minimumVersion":3,"minimumVersion":3,"maximumVersion":3},"operation":"negotiate"})",
      R"({"payload":[3,3],"operation":"negotiate"})",
      R"({"operation":"List_accounts"})",
      R"({"operation":"list_accounts "})",
      R"({"operation":"no_such_operation"})",
      R"({"x":null,"operation":"list_accounts"})",
      R"({"operation":"list_accounts","x":null})",
      R"({"operation":"list_accounts","payload":null,"x":null})",
      R"({"operation":"list_accounts","operation":"list_accounts"})",
      R"({"operation":"list_accounts","payload":null,"payload":null})",
      R"({"payload":null})",
      R"({"payload":null,"payload":null,"operation":"list_accounts"})",
      R"({"payload":null,"operation":"list_accounts","operation":"list_accounts"})",
      R"({"operation":{"list_accounts":{}}})",
      R"({"operation":{"list_accounts":null,"describe_caller":null}})",
      R"({"operation":5})",
      R"(["list_accounts"])",
      "[]",
      R"(["list_accounts",null,null])",
      R"([{"list_accounts":null},null])",
      R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"d","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":"home","now":"n","expiresAt":"e"}})",
      R"({"operation":"begin_bootstrap","payload":{"deviceAccountId":"d","targetPublicKey":"k","challengeHash":"h","runtimeFamilies":[1],"now":"n","expiresAt":"e"}})",
      R"({"operation":"list_pending_bootstraps","payload":{"now":1700000000}})",
      R"({"operation":"logout_app","payload":{"now":"n"}})",
      R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"l","now":"n","delivery":)" + kDelivery + "}}",
      R"({"operation":"close_fresh_identity_old_access","payload":{"expectedOldAppInstanceId":"a","candidateAppInstanceId":"b","closureOperationId":"c","receipt":null,"now":"n"}})",
      R"({"operation":"activate_fresh_identity_credential_slot","payload":{"expectedOldAppInstanceId":"a","candidateAppInstanceId":"b","closureOperationId":"c","now":"n","receipt":)" + kReceipt + "}}",
      R"({"operation":"revoke_keystead_host_presence_enrollment","payload":{"request":{"contract":"c","actorRegistrationId":"r","enrollmentRef":"e","x":"y"}}})",
      R"({"operation":"synchronize_actor_account","payload":{"contract":"c"}})",
  };
  // Only the refusal is checked, not its reason. A new row therefore proves something only if the
  // fault it is meant for is the one thing wrong with it.
  for (const auto& text : refused) EXPECT_FALSE(decode(text)) << text;
}

// With the payload first, its type is not yet known when the decoder meets it, which is a
// different way through the decoder from the usual order. The second text also swaps the two
// members inside the payload. Neither may change the record.
TEST(RequestDecoding, BothOrdersGiveTheSameRecord) {
  auto a = decode(R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"l","delivery":)" + kDelivery +
                  "}}");
  auto b = decode(R"({"payload":{"delivery":)" + kDelivery +
                  R"(,"localRequestId":"l"},"operation":"record_bootstrap_delivery"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  const auto& delivery = std::get<RecordBootstrapDelivery>(*a).delivery;
  // A repeated key inside the grant keeps the later value; deliveredAt is none.
  EXPECT_EQ(delivery.actorGrant.find("a")->as_unsigned(), 2u);
  EXPECT_FALSE(delivery.deliveredAt);

  // The two ends of the range differ from each other, so this also shows that minimum and maximum
  // land in their own fields, which the index in the table above cannot show.
  auto n = decode(R"({"operation":"negotiate","payload":{"minimumVersion":0,"maximumVersion":65535}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<Negotiate>(*n), (Negotiate{0, 65535}));
}

TEST(RequestDecoding, WriterRoundTripsEveryOperationWithoutPayload) {
  // These are positions in the same variant, turned into names by operation_name. Each of the five
  // decodes from its name alone, and the writer must give the short text back, leaving the payload
  // member out where it could have written null.
  for (std::size_t i : {1u, 2u, 4u, 6u, 7u}) {
    auto text = std::string("{\"operation\":\"") + std::string(operation_name(i)) + "\"}";
    auto out = decode(text);
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(write_ipc_request(*out), text);
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
