// The answer's envelope read in one pass straight into the result kinds,
// against the longer road it stands in for (the envelope with the response
// as a value tree, its binding, the secret-field screen of that tree, then
// the tree read as its kind): over the same answers, well-formed and not,
// both come to the same record or to the same failure in the same words.
// The rows also say which answers the one pass takes itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/screen.hpp"
#include "base/json/tagged.hpp"
#include "base/json/writer.hpp"
#include "core/account_service/client_transport.hpp"
#include "core/account_service/desktop_records.hpp"

namespace quillmarsh::account_service::answer_reader {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// The rows for another installation or nonce overwrite the first character of these three texts
// with Q, B and 4 in turn. A new value must not begin with that character, or its row would no
// longer differ from a bound answer.
const std::string kIdentity = "quillmarsh-test-installation";
const std::string kServerNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kNonce = "3q2-7wABAgMEBQYHCAkKCwwNDg8QERIT";

// Built through the validator, as a real client would be, and not filled in by hand. The identity
// and server nonce given here are the ones an answer must repeat to count as bound. The request
// nonce belongs to a single request and is passed with each read instead.
AccountServiceClient client() {
  auto c = validate_account_service_client(std::string(kClientPipePrefix) + std::string(32, 'a'), kIdentity,
                                           "/usr/libexec/quillmarsh/account-service", std::string(64, 'a'),
                                           kServerNonce);
  EXPECT_TRUE(c);
  return *c;
}

// The reading as it was: every answer through the value tree.
Result<AccountServiceResponse, CoreError> by_the_tree(const AccountServiceClient& c, std::string_view text) {
  // The order of the three steps decides which failure is reported when an answer has several
  // faults. The caller row with an added passphrase member is both secret-bearing and a malformed
  // record, and it comes out as secret-bearing because the screen runs before the typed read.
  auto response = read_answer_envelope(c, text, kNonce);
  if (!response) return unexpected(CoreError::account_service_request_failed(response.error()));
  // The screen needs the whole tree, because the typed read passes over members it does not know
  // beside result and payload. A password member there would otherwise disappear without an error.
  // It also has to run before the next line moves the tree away.
  if (!json::reject_secret_bearing_fields(*response)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  auto read = read_account_service_response(std::move(*response));
  if (!read) return unexpected(CoreError::actor_hub_invalid_contract(read.error()));
  return std::move(*read);
}

// Gives the text with its quotes and any escapes, ready to stand as a JSON value.
std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// An envelope bound to the request, with `rest` after its four texts.
std::string bound(const std::string& rest) {
  // The argument is raw JSON that brings its own leading comma, and the closing brace is added
  // here. Because the head is the same for any rest, a position found in bound("") also holds in a
  // longer answer, and the rows that overwrite an identity or a nonce rely on this.
  return R"({"contract":")" + std::string(kEnvelopeContract) + R"(","installationIdentity":)" + json_text(kIdentity) +
         R"(,"serverNonce":)" + json_text(kServerNonce) + R"(,"requestNonce":)" + json_text(kNonce) + rest + "}";
}
std::string answering(const std::string& response) { return bound(R"(,"response":)" + response); }

const std::string kCaller =
    R"({"platform":"linux","applicationId":"quillmarsh","appInstanceId":"ai_1","signerIdentity":"self"})";
// The payload is raw JSON too, so a row can pass an array, a broken escape or a record with
// members missing.
std::string caller(const std::string& payload = kCaller) {
  return answering(R"({"result":"caller","payload":)" + payload + "}");
}

std::string delivery_with_grant(const std::string& grant) {
  desktop::AccountBootstrapDelivery d;
  d.localRequestId = "lr";
  d.grantId = "g";
  d.deviceAccountId = "da";
  d.audienceApplicationId = "app";
  d.audienceAppInstanceId = "ai";
  d.audienceSignerIdentity = "self";
  d.actorGrantRef = "ref";
  // A null grant leaves a known piece of text in the written record, which is then swapped for the
  // raw grant. The grant cannot be set as a value here, because some rows need a repeated key,
  // which would not survive being parsed first.
  d.actorGrant = json::Value(nullptr);
  d.issuedAt = "2026-01-01T00:00:00Z";
  d.expiresAt = "2026-01-02T00:00:00Z";
  d.state = "delivered";
  std::string payload = json::write_text(desktop::kAccountBootstrapDelivery, d);
  const std::string null_grant = R"("actorGrant":null)";
  // This relies on the writer putting no space after the colon. If the piece were not found,
  // replace would throw out_of_range, so a change in the writer cannot quietly leave the null
  // grant in place.
  payload.replace(payload.find(null_grant), null_grant.size(), R"("actorGrant":)" + grant);
  return answering(R"({"result":"bootstrap_delivery","payload":)" + payload + "}");
}

std::string nested(std::size_t depth) {
  // The answer ends in three closing braces, for the payload, the response and the envelope.
  // Inserting before the last two puts trace inside the response, next to the payload, where
  // unknown members are passed over. Two levels are already open there, so nested(124) reaches
  // level 126 and nested(126) reaches 128.
  return caller().insert(caller().size() - 2, R"(,"trace":)" + std::string(depth, '[') + std::string(depth, ']'));
}

// A false in direct does not mean that the answer is bad, only that the one pass leaves it to the
// tree. The last row, for example, is a plain updated answer whose key has an escaped letter.
// Whether a row succeeds is not written down anywhere: by_the_tree decides that.
struct AnswerRow {
  std::string name;
  std::string text;
  bool direct;  // read by the one pass itself
};

// Several rows edit a good answer by position. The text starts with {"contract":" which is 13
// characters, so replace(1, 11, ...) swaps the key with its colon, position 12 is the opening
// quote of the contract and 13 its first letter. Adding 2 to a length takes in both quotes, which
// turns a text into a number.
std::vector<AnswerRow> rows() {
  // The version comes last and the head stops right before it, so a row adds its own number, such
  // as 3, 3.0 or -1, and closes the payload and the response with two braces.
  const std::string protocol_head =
      R"({"result":"protocol","payload":{"contract":"c","minimumClientVersion":3,"registryContract":"r","capabilities":[],"keysteadPosture":"k","protocolVersion":)";
  return {
      // Answers the one pass reads itself.
      {"caller", caller(), true},
      {"payload before result", answering(R"({"payload":)" + kCaller + R"(,"result":"caller"})"), true},
      {"tagged array form", answering(R"(["caller",)" + kCaller + "]"), true},
      {"record array form", caller(R"(["linux","quillmarsh","ai_1","self"])"), true},
      {"updated", answering(R"({"result":"updated"})"), true},
      {"updated with null payload", answering(R"({"result":"updated","payload":null})"), true},
      {"tag as a one-member object", answering(R"({"result":{"updated":null}})"), true},
      {"other members passed over", answering(R"({"trace":{"id":[1,2]},"result":"updated","zz":"x"})"), true},
      {"accounts", answering(R"({"result":"accounts","payload":[]})"), true},
      {"protocol", answering(protocol_head + "3}}"), true},
      {"whitespace around", " \n" + caller() + " \r\n\t", true},
      {"whitespace before colons", caller().replace(1, 11, "\"contract\" \t:"), true},
      {"escapes in values", caller(R"({"platform":"li\"nu:x","applicationId":"a\\","appInstanceId":"\u0061","signerIdentity":"s"})"), true},
      {"a value that reads like a secret's name", caller(R"({"platform":"password","applicationId":"seed","appInstanceId":"wif","signerIdentity":"privateKey"})"), true},
      {"a grant value kept whole", delivery_with_grant(R"({"z":[2,1],"a":{"b":true}})"), true},
      {"a grant value with a repeated key", delivery_with_grant(R"({"a":1,"a":{"b":2}})"), true},
      {"nested 32 deep", nested(29), true},

      // Answers the envelope's own reading settles.
      {"nested past a quarter of the allowance", nested(40), false},
      {"nested 126 deep", nested(124), false},
      {"nested one too deep", nested(126), false},
      {"error", bound(R"(,"error":"vault_busy")"), false},
      {"error with a control character", bound(R"(,"error":"no\u0007pe")"), false},
      {"error null beside a response", bound(R"(,"response":{"result":"updated"},"error":null)"), false},
      {"response and error", bound(R"(,"response":{"result":"updated"},"error":"x")"), false},
      {"null response", answering("null"), false},
      {"null response and null error", bound(R"(,"response":null,"error":null)"), false},
      {"no response", bound(""), false},
      {"envelope array form", R"([")" + std::string(kEnvelopeContract) + R"(",)" + json_text(kIdentity) + "," +
                                  json_text(kServerNonce) + "," + json_text(kNonce) + R"(,{"result":"updated"},null])",
       false},
      {"envelope array form cut short", R"([")" + std::string(kEnvelopeContract) + R"(",)" + json_text(kIdentity) + "," +
                                            json_text(kServerNonce) + "," + json_text(kNonce) + R"(,{"result":"updated"}])",
       false},
      {"an unknown envelope member", bound(R"(,"response":{"result":"updated"},"extra":1)"), false},
      {"a repeated envelope member", bound(R"(,"response":{"result":"updated"},"requestNonce":")" + kNonce + "\""),
       false},
      {"a repeated response", bound(R"(,"response":{"result":"caller"},"response":{"result":"updated"})"), false},
      {"a contract of another kind", answering(R"({"result":"updated"})").replace(12, kEnvelopeContract.size() + 2, "1"), false},
      {"another contract", answering(R"({"result":"updated"})").replace(13, 10, "quillmarsX"), false},
      {"another installation", answering(R"({"result":"updated"})").replace(bound("").find(kIdentity), 1, "Q"),
       false},
      {"another server nonce", answering(R"({"result":"updated"})").replace(bound("").find(kServerNonce), 1, "B"),
       false},
      {"another request nonce", answering(R"({"result":"updated"})").replace(bound("").find(kNonce), 1, "4"), false},
      {"a request nonce of another kind", bound(R"(,"response":{"result":"updated"})")
                                              .replace(bound("").find(kNonce) - 1, kNonce.size() + 2, "7"),
       false},
      {"missing request nonce", R"({"contract":")" + std::string(kEnvelopeContract) + R"(","installationIdentity":)" +
                                    json_text(kIdentity) + R"(,"serverNonce":)" + json_text(kServerNonce) +
                                    R"(,"response":{"result":"updated"}})",
       false},
      {"trailing text", caller() + " x", false},
      {"cut short", caller().substr(0, caller().size() - 1), false},
      {"not an object", R"("caller")", false},
      {"an unknown result", answering(R"({"result":"callers","payload":{}})"), false},
      {"no result", answering(R"({"payload":{}})"), false},
      {"a repeated result", answering(R"({"result":"updated","result":"updated"})"), false},
      {"a repeated payload", answering(R"({"result":"caller","payload":)" + kCaller + R"(,"payload":)" + kCaller + "}"),
       false},
      {"a payload for updated", answering(R"({"result":"updated","payload":{}})"), false},
      {"a missing member", caller(R"({"platform":"linux","applicationId":"quillmarsh","appInstanceId":"ai_1"})"), false},
      {"two missing members", caller(R"({"platform":"linux","appInstanceId":"ai_1"})"), false},
      {"an extra member", caller(R"({"platform":"linux","applicationId":"q","appInstanceId":"a","signerIdentity":"s","x":1})"), false},
      {"a wrong-typed member", caller(R"({"platform":1,"applicationId":"q","appInstanceId":"a","signerIdentity":"s"})"), false},
      {"a wrong-typed member and a missing one", caller(R"({"platform":1,"applicationId":"q","appInstanceId":"a"})"), false},
      {"a repeated member", caller(R"({"platform":"a","platform":"b","applicationId":"q","appInstanceId":"a","signerIdentity":"s"})"), false},
      {"a repeated member, payload first", answering(R"({"payload":{"platform":"a","platform":"b","applicationId":"q","appInstanceId":"a","signerIdentity":"s"},"result":"caller"})"), false},
      {"a record array too short", caller(R"(["linux","quillmarsh","ai_1"])"), false},
      {"a payload of the wrong type", caller("[1]"), false},
      {"a version of a fraction", answering(protocol_head + "3.0}}"), false},
      {"a negative version", answering(protocol_head + "-1}}"), false},
      {"a version too large", answering(protocol_head + "70000}}"), false},
      {"a bad escape", caller(R"({"platform":"\q","applicationId":"q","appInstanceId":"a","signerIdentity":"s"})"), false},
      {"bad UTF-8", caller("{\"platform\":\"\xc3\x28\",\"applicationId\":\"q\",\"appInstanceId\":\"a\",\"signerIdentity\":\"s\"}"), false},
      {"bad UTF-8 in a member passed over", answering("{\"result\":\"updated\",\"t\":\"\xff\"}"), false},
      {"a secret's key passed over", answering(R"({"result":"updated","password":"x"})"), false},
      {"a secret's key written otherwise", answering(R"({"result":"updated","Private-Key":1})"), false},
      {"a secret's key with spaces", answering(R"({"result":"updated","access token":1})"), false},
      {"a secret's key escaped", answering(R"({"result":"updated","pass\u0077ord":1})"), false},
      {"a secret's key deep in a member passed over", answering(R"({"result":"updated","t":[{"a":{"mnemonic":[]}}]})"), false},
      {"a secret's key in a grant", delivery_with_grant(R"({"seed":"x"})"), false},
      {"a secret's key in a grant's repeated key", delivery_with_grant(R"({"a":{"wif":1},"a":2})"), false},
      {"a secret's key in the payload", caller(R"({"platform":"l","applicationId":"q","appInstanceId":"a","signerIdentity":"s","passphrase":"x"})"), false},
      {"any escaped key", answering(R"({"res\u0075lt":"updated"})"), false},
  };
}

TEST(AnswerReader, TheOnePassComesToWhatTheTreeDoes) {
  const AccountServiceClient c = client();
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name + ": " + row.text);
    const auto tree = by_the_tree(c, row.text);
    const auto read = read_account_service_answer(c, row.text, kNonce);
    // This stops the test on a mismatch, since the comparisons below read a value or an error from
    // both results. When the two disagree exactly one of them holds an error, and the message
    // prints that one.
    ASSERT_EQ(read.has_value(), tree.has_value()) << (tree ? read.error().sentence() : tree.error().sentence());
    if (tree) {
      EXPECT_EQ(*read, *tree);
    } else {
      EXPECT_EQ(read.error(), tree.error());
      EXPECT_EQ(read.error().sentence(), tree.error().sentence());
    }
    // The public reader gives the same result whichever road it took, so the checks above would
    // still pass if the one pass declined every answer. Calling it on its own shows which rows it
    // really takes.
    const auto direct = read_bound_answer_directly(c, row.text, kNonce);
    EXPECT_EQ(direct.has_value(), row.direct);
    // The one pass never answers where the tree fails.
    if (direct) {
      // A direct answer where the tree has none would be the worst outcome, an answer let through
      // that should have failed, and without a tree value there would be nothing to compare on the
      // next line.
      ASSERT_TRUE(tree);
      EXPECT_EQ(*direct, *tree);
    }
  }
}

}  // namespace
}  // namespace quillmarsh::account_service::answer_reader
