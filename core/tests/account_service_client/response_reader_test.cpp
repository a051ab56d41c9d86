// The account service's answer as the desktop reads it: the adjacently
// tagged choice of twelve result kinds, and the desktop's own forms of the
// account records it carries. An object answer holds its payload until the
// kind is known (payload sorts first); an array answer reads it in place.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/account_service/client.hpp"

namespace quillmarsh::account_service {
namespace {

// "ok:" and the answer written back as a sorted value, or the failure.
std::string read(const std::string& text) {
  auto v = json::parse(text);
  // The prefix keeps a row with malformed JSON apart from a refusal by the reader: no expected
  // text in this file starts with it, so a slip in a row's own text fails the test.
  if (!v) return "unparsed: " + v.error().sentence();
  auto r = read_account_service_response(std::move(*v));
  if (!r) return r.error().sentence();
  return "ok:" + json::write_compact(json::tagged_to_value(kAccountServiceResponse, *r));
}

// The reader's refusal names the kinds in this order, and rows compare the whole sentence, so a
// kind added, renamed or moved in the reader has to change here in the same place.
const std::string kKinds =
    "`protocol`, `accounts`, `caller`, `first_native_keystead_host_presence`, "
    "`keystead_host_presence_enrollment_descriptor`, `keystead_host_presence_enrollment_preparation`, "
    "`fresh_identity_credential_slot`, `bootstrap_request`, `bootstrap_requests`, `bootstrap_disposition`, "
    "`bootstrap_delivery`, `updated`";
const std::string kUpdatedAnswer = R"(ok:{"result":"updated"})";
const std::string kTagged = "adjacently tagged enum AccountServiceResponse";
// The kind updated carries no data. Its payload may be absent or null in an object answer, and
// anything else is refused with this ending, even an empty object or array.
const std::string kUnitUpdated = "expected unit variant AccountServiceResponse::Updated";

struct Row {
  std::string text;
  // The exact result of read: "ok:" with the sorted answer, or the full failure sentence.
  std::string want;
};

// EXPECT rather than ASSERT lets the rows after a mismatch still run, and the streamed text tells
// which row failed, since rows have no names.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(read(row.text), row.want) << row.text;
}

TEST(AccountServiceResponseReader, TheTaggedChoiceInBothForms) {
  // The rows also fix which failure wins. An unknown kind is reported before its payload is looked
  // at, so "nope" with payload 1 complains of the kind. An array needs exactly two elements, even
  // for updated: ["updated"] fails with length 1, while the object form may leave payload out.
  // Kinds are matched by case, so "Caller" is unknown.
  run({
      {R"({"result":"updated"})", kUpdatedAnswer},
      {R"({"payload":null,"result":"updated"})", kUpdatedAnswer},
      {R"({"result":{"updated":null}})", kUpdatedAnswer},
      // Members other than result and payload are passed over, whatever they hold.
      {R"({"result":"updated","trace":{"id":[1,2]},"a":null,"zz":"x"})", kUpdatedAnswer},
      {R"({"payload":{},"result":"updated"})", "invalid type: map, " + kUnitUpdated},
      {R"({"payload":[],"result":"updated"})", "invalid type: sequence, " + kUnitUpdated},
      {R"({"payload":false,"result":"updated"})", "invalid type: boolean `false`, " + kUnitUpdated},
      {R"(["updated",null])", kUpdatedAnswer},
      {R"(["updated",{}])", "invalid type: map, " + kUnitUpdated},
      {R"(["updated",[]])", "invalid type: sequence, " + kUnitUpdated},
      {R"(["caller"])", "invalid length 1, expected " + kTagged},
      {R"(["updated"])", "invalid length 1, expected " + kTagged},
      {R"([])", "invalid length 0, expected " + kTagged},
      {R"(["updated",null,null])", "invalid length 3, expected fewer elements in array"},
      {R"(["Caller",{}])", "unknown variant `Caller`, expected one of " + kKinds},
      {R"([7,{}])", "invalid type: integer `7`, expected variant identifier"},
      {R"({"result":"nope","payload":1})", "unknown variant `nope`, expected one of " + kKinds},
      {R"({"result":"migration_accounts","payload":[]})", "unknown variant `migration_accounts`, expected one of " + kKinds},
      {R"({"result":"caller"})", "missing field `payload`"},
      {R"({"payload":{}})", "missing field `result`"},
      {R"({})", "missing field `result`"},
      {R"({"other":1})", "missing field `result`"},
      {R"("caller")", "invalid type: string \"caller\", expected " + kTagged},
      {R"(null)", "invalid type: null, expected " + kTagged},
      {R"({"result":"caller","payload":1,"extra":1})",
       "invalid type: integer `1`, expected struct LocalApplicationIdentity"},
      {R"({"result":"caller","payload":["linux","a","b","s"]})",
       R"(ok:{"payload":{"appInstanceId":"b","applicationId":"a","platform":"linux","signerIdentity":"s"},"result":"caller"})"},
      {R"(["caller",["linux","a","b"]])", "invalid length 3, expected struct LocalApplicationIdentity with 4 elements"},
  });
}

// DISPLAY and APPS stand unquoted so that JSON of whatever type can take their place; until both
// are replaced the text does not parse. The revision is 2^64-1, the largest value a u64 holds,
// which a detour through a double would round up to 2^64.
const std::string kSummary =
    R"({"contract":"c","deviceAccountId":"d","actorRegistrationId":"r","actorAccountSpaceId":"s",)"
    R"("actorAccountSpaceRevision":18446744073709551615,"actorEndpointId":"e","selected":true,"defaultAccount":false,)"
    R"("display":DISPLAY,"deviceFamilyId":"f","enrollmentHosts":[],"appInstances":APPS,"alignmentState":"a",)"
    R"("updatedAt":"u"})";

std::string summary(const std::string& display, const std::string& apps = "[]") {
  std::string s = kSummary;
  // The counts 7 and 4 are the lengths of the two marks. DISPLAY comes first in the text and is
  // replaced first, so a display that itself contained APPS would be hit by the second search.
  s.replace(s.find("DISPLAY"), 7, display);
  s.replace(s.find("APPS"), 4, apps);
  return s;
}

// The list is pasted in as raw JSON, which lets a test hand over something that is no list, such
// as {}.
std::string accounts(const std::string& list) { return R"({"payload":)" + list + R"(,"result":"accounts"})"; }

TEST(AccountServiceResponseReader, DeviceAccountSummariesKeepTheirDisplayWhole) {
  // Looks for the display as it was given, followed by a comma. The comma proves that the value
  // ends there, and one does follow, because enrollmentHosts sorts after display in the answer
  // written back.
  const auto kept = [](const std::string& display) {
    auto got = read(accounts("[" + summary(display) + "]"));
    EXPECT_TRUE(got.starts_with("ok:")) << got;
    EXPECT_NE(got.find(R"("display":)" + display + ","), std::string::npos) << got;
  };
  // One value for each JSON type but a fractional number and false. The object's members are
  // already sorted; written as label then color they would come back in the other order and the
  // text search would miss them.
  for (const char* display : {"null", R"("Home")", "7", R"({"color":"blue","label":"L"})", "[true]"}) kept(display);

  std::string no_display = summary("null");
  // The 15 characters are the member with its trailing comma. A null display is kept, but a
  // display left out is refused, so the two cases must not be merged in the reader.
  no_display.erase(no_display.find(R"("display":null,)"), 15);
  std::string no_updated = summary("null");
  // updatedAt is the last member, so the comma before it goes as well: 16 characters in all. The
  // remaining text is still well-formed and fails for the missing field alone.
  no_updated.erase(no_updated.find(R"(,"updatedAt":"u")"), 16);
  // One bad entry refuses the whole list: in the third row the first summary is complete, yet the
  // answer is the second one's missing field. Inner records are held to the same rules as the
  // outer one, with exact names and a full count of elements.
  run({
      {accounts("[]"), R"(ok:{"payload":[],"result":"accounts"})"},
      {accounts("[" + no_display + "]"), "missing field `display`"},
      {accounts("[" + summary("null") + "," + no_updated + "]"), "missing field `updatedAt`"},
      {accounts("{}"), "invalid type: map, expected a sequence"},
      {accounts("[" + summary("null", R"([["i","p","s"]])") + "]"),
       "invalid length 3, expected struct AccountAppInstance with 4 elements"},
      {accounts("[" + summary("null", R"([{"appInstanceId":"i"}])") + "]"), "missing field `productId`"},
      {accounts("[" + summary("null", R"([{"AppInstanceId":"i"}])") + "]"),
       "unknown field `AppInstanceId`, expected one of `appInstanceId`, `productId`, `status`, `lastSeenAt`"},
      {R"(["accounts",[[]]])", "invalid length 0, expected struct DeviceAccountSummary with 14 elements"},
  });
  // An entry of appInstances given by position reads like the object form.
  const auto by_position = read(accounts("[" + summary("null", R"([["i","p","s","t"]])") + "]"));
  const auto by_key = read(accounts(
      "[" + summary("null", R"([{"appInstanceId":"i","productId":"p","status":"s","lastSeenAt":"t"}])") + "]"));
  // Checked before the comparison because two equal failures would also compare as equal.
  EXPECT_TRUE(by_position.starts_with("ok:")) << by_position;
  EXPECT_EQ(by_position, by_key);
  // The number is 20 digits long. Both calls to summary build the same text, so the position found
  // in one is right for the other. 3.0 is refused although its value is whole: the way a number is
  // written decides its type.
  EXPECT_EQ(read(accounts("[" + summary("null").replace(summary("null").find("18446744073709551615"), 20, "3.0") + "]")),
            "invalid type: floating point `3.0`, expected u64");
}

TEST(AccountServiceResponseReader, BootstrapDeliveryDefaultsAndAlwaysWritesDeliveredAt) {
  // Eleven of the twelve members, in the record's own order and without deliveredAt. The order
  // matters because write_text is compared with this text directly, whereas the answers made by
  // read are sorted.
  const std::string delivery =
      R"({"localRequestId":"l","grantId":"g","deviceAccountId":"d","audienceApplicationId":"a",)"
      R"("audienceAppInstanceId":"i","audienceSignerIdentity":"s","actorGrantRef":"r","actorGrant":null,)"
      R"("issuedAt":"t0","expiresAt":"t1","state":"issued"})";
  auto v = json::parse(R"({"payload":)" + delivery + R"(,"result":"bootstrap_delivery"})");
  // These checks are fatal because the lines after them dereference the results.
  ASSERT_TRUE(v);
  auto r = read_account_service_response(std::move(*v));
  ASSERT_TRUE(r) << r.error().sentence();
  const auto& d = std::get<desktop::AccountBootstrapDelivery>(*r);
  EXPECT_EQ(d.deliveredAt, "");
  EXPECT_TRUE(d.actorGrant.is_null());
  // The desktop writes every member, an empty deliveredAt included.
  EXPECT_EQ(json::write_text(desktop::kAccountBootstrapDelivery, d),
            delivery.substr(0, delivery.size() - 1) + R"(,"deliveredAt":""})");

  // The new member goes in just before the closing brace. The empty default covers a deliveredAt
  // that is absent; one that is present must be a string, so null is refused.
  std::string with_null = delivery;
  with_null.insert(with_null.size() - 1, R"(,"deliveredAt":null)");
  // By position, only the last element has a default. Eleven elements leave out deliveredAt and
  // read as an empty string; ten also leave out state, which has none, and the refusal then counts
  // the elements found.
  std::string eleven = R"(["l","g","d","a","i","s","r",null,"t0","t1","issued"])";
  std::string ten = R"(["l","g","d","a","i","s","r",null,"t0","t1"])";
  run({
      {R"({"payload":)" + with_null + R"(,"result":"bootstrap_delivery"})", "invalid type: null, expected a string"},
      {R"(["bootstrap_delivery",)" + eleven + "]",
       R"(ok:{"payload":{"actorGrant":null,"actorGrantRef":"r","audienceAppInstanceId":"i",)"
       R"("audienceApplicationId":"a","audienceSignerIdentity":"s","deliveredAt":"","deviceAccountId":"d",)"
       R"("expiresAt":"t1","grantId":"g","issuedAt":"t0","localRequestId":"l","state":"issued"},)"
       R"("result":"bootstrap_delivery"})"},
      {R"(["bootstrap_delivery",)" + ten + "]",
       "invalid length 10, expected struct AccountBootstrapDelivery with 12 elements"},
  });
}

// The first native host's presence outcome as its answer carries it, held
// (object answer) or read in place (array answer): only JSON types are
// judged here; the contract, state, code and assertion are the client's.
TEST(AccountServiceResponseReader, FirstNativeHostPresenceOutcomeInBothForms) {
  // A default-made assertion written in sorted form, so the same text serves as input and as part
  // of the expected answer.
  const std::string assertion = json::write_compact(
      json::to_value(kFirstNativeKeysteadHostUserPresenceAssertion, FirstNativeKeysteadHostUserPresenceAssertion{}));
  std::string keyless = assertion;
  // Removes the member with its comma, 15 characters, to show that an assertion that is present
  // must be complete even though the assertion as a whole may be left out.
  keyless.erase(keyless.find(R"("publicKey":"",)"), 15);
  ASSERT_NE(keyless, assertion);
  const auto held = [](const std::string& payload) {
    return R"({"result":"first_native_keystead_host_presence","payload":)" + payload + "}";
  };
  const auto in_place = [](const std::string& payload) {
    return R"(["first_native_keystead_host_presence",)" + payload + "]";
  };
  // The members have to be passed in sorted order: assertion, code, contract, state.
  const auto outcome = [](const std::string& members) {
    return R"(ok:{"payload":{)" + members + R"(},"result":"first_native_keystead_host_presence"})";
  };
  // An outcome without an assertion is written back with no such member, so an input with a null
  // assertion does not come back as it was.
  const std::string without = outcome(R"("code":"k","contract":"c","state":"asserted")");
  const std::string kRecord = "struct FirstNativeKeysteadHostPresenceOutcome";
  // Too many members by position: the count found, worded by the road that
  // met them (the held copy is read as a sequence, the answer in place as
  // an array).
  using Form = std::function<std::string(const std::string&)>;
  // The two lambdas have different types, and Form gives them a common one so that a single table
  // can run over both. Only the row with five elements needs its own wording for each form.
  for (const auto& [form, five] : {std::pair<Form, std::string>{held, "invalid length 5, expected 4 elements in sequence"},
                                   std::pair<Form, std::string>{in_place, "invalid length 5, expected fewer elements in array"}}) {
    // Where several members are absent, the first in the record's order is named: {"code":"k"}
    // lacks contract and state, and contract is reported.
    run({
        // No assertion, or a null one: none; a state that asks for one
        // still reads.
        {form(R"({"contract":"c","state":"asserted","code":"k"})"), without},
        {form(R"({"contract":"c","state":"asserted","code":"k","assertion":null})"), without},
        {form(R"({"assertion":null,"code":"k","state":"asserted","contract":"c"})"), without},
        {form(R"({"contract":"c","state":"s","code":"k","assertion":)" + assertion + "}"),
         outcome(R"("assertion":)" + assertion + R"(,"code":"k","contract":"c","state":"s")")},
        {form(R"({"contract":"c","state":"s"})"), "missing field `code`"},
        {form(R"({"code":"k"})"), "missing field `contract`"},
        {form(R"({"contract":"c","state":"s","code":"k","reason":"r"})"),
         "unknown field `reason`, expected one of `contract`, `state`, `code`, `assertion`"},
        {form(R"({"contract":null,"state":"s","code":"k"})"), "invalid type: null, expected a string"},
        {form(R"({"contract":"c","state":7,"code":"k"})"), "invalid type: integer `7`, expected a string"},
        {form(R"({"contract":"c","state":"s","code":"k","assertion":)" + keyless + "}"), "missing field `publicKey`"},
        {form(R"({"contract":"c","state":"s","code":"k","assertion":"a"})"),
         "invalid type: string \"a\", expected struct FirstNativeKeysteadHostUserPresenceAssertion"},
        // By position: three members, or four with a null or an assertion.
        {form(R"(["c","asserted","k"])"), without},
        {form(R"(["c","asserted","k",null])"), without},
        {form(R"(["c","s","k",)" + assertion + "]"),
         outcome(R"("assertion":)" + assertion + R"(,"code":"k","contract":"c","state":"s")")},
        {form(R"(["c","s"])"), "invalid length 2, expected " + kRecord + " with 4 elements"},
        {form(R"(["c","s","k",null,"x"])"), five},
        {form(R"("c")"), "invalid type: string \"c\", expected " + kRecord},
        {form("null"), "invalid type: null, expected " + kRecord},
        {form("true"), "invalid type: boolean `true`, expected " + kRecord},
    });
  }
}

TEST(DesktopAccountRecords, ActorAssertionCarriesASummaryAndWritesBackEqual) {
  const std::string text = R"({"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k",)"
                           R"("revision":18446744073709551615,"issuedAt":"i","expiresAt":"e","record":)" +
                           summary(R"({"label":"L","x":1})") + R"(,"actorSignature":"s"})";
  auto read_once = json::read_text(desktop::kActorAccountSyncAssertion, text);
  ASSERT_TRUE(read_once) << read_once.error().sentence();
  // Compared as an unsigned integer, which shows that the top value passes through the reader
  // without loss.
  EXPECT_EQ(read_once->revision, 18446744073709551615u);
  // The second reading starts from a value, not from text, so it checks that to_value and
  // read_value agree with each other on this record, the nested summary and its free-form display
  // included.
  auto again = json::read_value(desktop::kActorAccountSyncAssertion,
                                json::to_value(desktop::kActorAccountSyncAssertion, *read_once));
  ASSERT_TRUE(again) << again.error().sentence();
  EXPECT_EQ(*again, *read_once);

  std::string capital = text;
  // With its quotes the name is 10 characters and matches only the assertion's own member, not
  // actorAccountSpaceRevision inside the summary.
  capital.replace(capital.find("\"revision\""), 10, "\"Revision\"");
  // The text must be well-formed JSON, since the parsed value is taken without a check.
  const auto refused = [](const std::string& t) {
    auto v = json::parse(t);
    auto r = json::read_value(desktop::kActorAccountSyncAssertion, std::move(*v));
    return r ? std::string("read") : r.error().sentence();
  };
  EXPECT_EQ(refused(capital),
            "unknown field `Revision`, expected one of `contract`, `assertionId`, `actorRuntimeId`, `actorTrustKeyId`, "
            "`revision`, `issuedAt`, `expiresAt`, `record`, `actorSignature`");
  // Cuts the text before record and closes it again with a null one. Unlike the assertion of a
  // presence outcome, the record is required and null does not stand for none.
  std::string null_record = text.substr(0, text.find("\"record\":")) + R"("record":null,"actorSignature":"s"})";
  EXPECT_EQ(refused(null_record), "invalid type: null, expected struct DeviceAccountSummary");
}

}  // namespace
}  // namespace quillmarsh::account_service
