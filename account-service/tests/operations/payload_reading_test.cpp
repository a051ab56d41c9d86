// The payload records read from a payload held before its operation: the
// same descriptors as the direct readers, so both orders give the same
// record or the same refusal.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "core/account_service/ipc.hpp"

namespace quillmarsh::account_service {
namespace {

// Reads one whole request. A value comes back only if nothing follows the request in the text,
// since `end()` turns trailing input into a refusal.
json::Read<IpcRequest> decode(const std::string& text) {
  json::TextReader r(text);
  auto out = decode_ipc_request(r);
  if (out) {
    if (auto end = r.end(); !end) return std::unexpected(end.error());
  }
  return out;
}

TEST(HeldPayloads, BothOrdersAgree) {
  // Two records here are written as arrays, read by position: `display` holds a label and no
  // detail, and each row of `enrollmentHosts` carries its state third.
  const std::string account =
      R"({"contract":"c","deviceAccountId":"a","actorRegistrationId":"r","actorAccountSpaceId":"as_x",)"
      R"("actorAccountSpaceRevision":1,"actorEndpointId":"e","selected":true,"defaultAccount":false,)"
      R"("display":["Work"],"deviceFamilyId":"f","enrollmentHosts":[["e1","i1","active","t"]],)"
      R"("appInstances":[{"appInstanceId":"i1","productId":"p","status":"active","lastSeenAt":"t"}],)"
      R"("alignmentState":"aligned","updatedAt":"t"})";
  const std::string assertion = R"({"contract":"c","assertionId":"x","actorRuntimeId":"r","actorTrustKeyId":"k",)"
                                R"("revision":1,"issuedAt":"t","expiresAt":"t","record":)" +
                                account + R"(,"actorSignature":"s"})";
  // The table does not say which cases are accepted; the loop asks only that both orders agree.
  // The `substr` case drops the assertion's closing brace to add a member `x` inside it. The two
  // deliveries differ in length, eleven elements against ten.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"select_account", R"({"deviceAccountId":"a","now":"t"})"},
      {"select_account", R"({"deviceAccountId":"a","now":null})"},
      {"select_account", R"({"deviceAccountId":"a","deviceAccountId":"b","now":"t"})"},
      {"synchronize_actor_account", R"({"assertion":)" + assertion + "}"},
      {"synchronize_actor_account", R"({"assertion":)" + assertion.substr(0, assertion.size() - 1) + R"(,"x":1})"},
      {"record_bootstrap_delivery",
       R"({"localRequestId":"q","delivery":["q","g","a","app","inst","sig","ref",{"b":1,"a":[null]},"t1","t2","issued"]})"},
      {"record_bootstrap_delivery",
       R"({"localRequestId":"q","delivery":["q","g","a","app","inst","sig","ref",null,"t1","t2"]})"},
      {"remove_device_account",
       R"({"receipt":{"contract":"c","receiptId":"r","operation":"o","deviceAccountId":"a","enrollmentId":"e",)"
       R"("actorRuntimeId":"x","actorTrustKeyId":"k","issuedAt":"t","expiresAt":"t","actorSignature":"s"},"now":"t"})"},
      {"logout_app", R"({"deviceAccountId":5,"now":"t"})"},
  };
  for (const auto& [operation, payload] : cases) {
    // With the operation first, its payload type is known when the payload is reached. In `held`
    // the payload comes before the name that decides how to read it.
    const auto first = decode(R"({"operation":")" + operation + R"(","payload":)" + payload + "}");
    const auto held = decode(R"({"payload":)" + payload + R"(,"operation":")" + operation + "\"}");
    // Has to stop the test on a mismatch, because the comparison below dereferences both results.
    ASSERT_EQ(first.has_value(), held.has_value()) << operation << " " << payload;
    // A refusal is answered "invalid_request" either way; its text stays inside.
    if (first) {
      EXPECT_EQ(*first, *held) << payload;
    }
  }
  // The array form of a display record reads with an empty detail.
  auto sync = decode(R"({"payload":{"assertion":)" + assertion + R"(},"operation":"synchronize_actor_account"})");
  // Agreement alone would also hold if both orders filled a field wrongly, so the values of one
  // payload-first record are checked directly.
  ASSERT_TRUE(sync);
  const auto& record = std::get<SynchronizeActorAccount>(*sync).assertion.record;
  EXPECT_EQ(record.display.label, "Work");
  // `value_or` lets an absent detail and an empty one both pass.
  EXPECT_EQ(record.display.detail.value_or(""), "");
  EXPECT_EQ(record.enrollmentHosts.at(0).state, "active");
}

}  // namespace
}  // namespace quillmarsh::account_service
