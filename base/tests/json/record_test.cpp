// Records read through their descriptors on the three roads (text, value
// tree, held payload): each row gives the input and what each road must give,
// either the record (written back as compact text) or the exact failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::json {
namespace {

// Drives record descriptors with literal JSON and compares the exact text that comes back, so both
// the data and the failure wording are pinned. The constants at the top tie a struct to its keys,
// presence rules and nested descriptors; `run` then sends a row's text through the text, value and
// held roads. A successful read is written out again with `write_text`, so a reading test leans on
// the writer too, while the RecordWriter tests check the writer by itself. The descriptors are
// const and shared by the tests, which keep no other state and can run in any order.
struct Approval {
  std::string contract;
  std::string approvalId;
  std::int64_t issuedAt = 0;
  bool confirmed = false;
};
// The order of the `field` calls carries meaning: it is the order of the array form, of the key
// list in an unknown-field failure, of the written text and of the positions `match` returns. Thus
// `["c","id",-5,true]` fills `contract`, `approvalId`, `issuedAt`, `confirmed`, and moving one
// line here changes all four.
const auto kApproval = record<Approval>("PreparationApproval", field("contract", &Approval::contract),
                                        field("approvalId", &Approval::approvalId),
                                        field("issuedAt", &Approval::issuedAt),
                                        field("confirmed", &Approval::confirmed));

struct Host {
  std::string hostId;
  std::uint16_t port = 0;
};
// Used alone and as the descriptor of nested members in `kAccount` and of list elements. It has to
// be defined before `kAccount`, because constants at namespace scope in one source file that need
// run-time initialisation get it in the order they are written.
const auto kHost = record<Host>("EnrollmentHost", field("hostId", &Host::hostId), field("port", &Host::port));

// Gathers the member kinds that need their own reading rule: text, optional text, a list of
// records, a map with number values, a free value and an optional record. A new kind of field is
// best tried here, but it also changes the "7 elements" and the written texts in the rows below.
struct Account {
  std::string deviceAccountId;
  std::optional<std::string> label;
  std::vector<Host> hosts;
  std::map<std::string, std::uint64_t> revisions;
  Value extra;
  std::string detail;
  std::optional<Host> primary;
};
// `field` must be present. `optional` may be absent or null, and both give none. `defaulted` keeps
// the member's initial value when absent, yet a null is still refused unless the member can hold
// none: null is taken for `primary` and refused for `detail`.
const auto kAccount = record<Account>(
    "DeviceAccount", field("deviceAccountId", &Account::deviceAccountId), optional("label", &Account::label),
    field("hosts", &Account::hosts, kHost), defaulted("revisions", &Account::revisions),
    field("extra", &Account::extra), defaulted("detail", &Account::detail),
    defaulted("primary", &Account::primary, kHost));

struct Preview {
  std::string replicationId;
  std::string envelopeSha256;
};
// `lenient` lets keys the record doesn't know pass; the other descriptors here refuse them. It
// doesn't loosen the rest: a repeated known key is still a failure on the text and held roads.
const auto kPreview = record<Preview>("DeviceImportPreview", lenient, field("replicationId", &Preview::replicationId),
                                      field("envelopeSha256", &Preview::envelopeSha256));

struct Empty {};
const auto kEmpty = record<Empty>("EmptyNetworkContext");

struct One {
  std::string peerConsentId;
};
// One field is a case of its own in two wordings: the expected key is named without "one of", and
// the count reads "1 element".
const auto kOne = record<One>("PeerSelection", field("peerConsentId", &One::peerConsentId));

struct Two {
  std::string kind;
  std::string id;
};
const auto kTwo = record<Two>("Audience", field("kind", &Two::kind), field("id", &Two::id));

struct Scope {
  std::optional<std::string> contextId;
};
// Unlike `optional`, a null written for the key is a failure here, so none can come only from the
// key being absent.
const auto kScope = record<Scope>("Scope", optional_not_null("contextId", &Scope::contextId));

struct KeyRecord {
  std::string keyRef;
  SecretString privateKeyWif;
};
// The second member is a `SecretString`, yet it shares the wording of a plain string: a null for
// it gives "expected a string".
const auto kKeyRecord = record<KeyRecord>("PortableKeyRecord", field("keyRef", &KeyRecord::keyRef),
                                          field("privateKeyWif", &KeyRecord::privateKeyWif));

enum class Role { issue, list };
// The pairs map the written name to the enum value, and their order is the order in which an
// unknown variant's failure lists the names. Names are matched with their case, so `List` is not
// `list`.
const auto kRole = choice<Role>({{"issue", Role::issue}, {"list", Role::list}});
struct Scoped {
  Role role = Role::issue;
  std::vector<Role> more;
};
// The same choice serves a single member and the elements of a vector. `role` starts as `issue`,
// so rows that read `list` are the ones that prove a value was really stored.
const auto kScoped = record<Scoped>("Scoped", field("role", &Scoped::role, kRole),
                                    defaulted("more", &Scoped::more, kRole));

// What each road gives for `text`: "ok:" and the record written back, or
// the failure's sentence.
template <class T>
std::string text_road(const RecordDesc<T>& d, const std::string& text, Wording w = Wording::standard) {
  auto r = read_text(d, text, w);
  return r ? "ok:" + write_text(d, *r) : r.error().sentence();
}

// Parses the whole text into a tree before the descriptor sees it. A syntax fault anywhere
// therefore wins over a fault of the record: `{"contract":"c"} x` gives trailing characters at
// column 18 here and a missing `approvalId` at column 16 on the text road. Once the tree stands,
// failures carry no place.
template <class T>
std::string value_road(const RecordDesc<T>& d, const std::string& text, Wording w = Wording::standard) {
  auto v = parse(text);
  if (!v) return v.error().sentence();
  auto r = read_value(d, std::move(*v), w);
  return r ? "ok:" + write_text(d, *r) : r.error().sentence();
}

// Takes the text in as a held payload first and applies the descriptor afterwards. Like the tree
// it reports syntax faults first and record faults without a place, but it still sees repeated
// keys and the written order of members, as the text road does.
template <class T>
std::string held_road(const RecordDesc<T>& d, const std::string& text, Wording w = Wording::standard) {
  TextReader reader(text);
  auto h = reader.read_held();
  if (!h) return h.error().sentence();
  // Reading one held value doesn't look at what follows it, so the end has to be checked here,
  // before the descriptor is applied. Without this step `[...] x` would be read as a good record
  // instead of failing with trailing characters.
  if (auto e = reader.end(); !e) return e.error().sentence();
  auto r = read_held(d, std::move(*h), w);
  return r ? "ok:" + write_text(d, *r) : r.error().sentence();
}

// One input with the result expected from each road. The held result needs spelling out where it
// parts from the value tree: repeated keys, the order in which members are met, and arrays with
// too many elements. The marker "=" can't be mistaken for a result, since a result starts with
// "ok:" or is a failure's sentence.
struct Row {
  std::string text;
  std::string from_text;
  std::string from_value;
  std::string from_held = "=";  // "=" : as from_value
};

// The checks are EXPECT and not ASSERT, so one wrong row doesn't hide the rows after it, and the
// trace names the input that failed. All rows use the standard wording; a test of the other
// wording has to call the roads itself.
template <class T>
void run(const RecordDesc<T>& d, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(text_road(d, row.text), row.from_text);
    EXPECT_EQ(value_road(d, row.text), row.from_value);
    EXPECT_EQ(held_road(d, row.text), row.from_held == "=" ? row.from_value : row.from_held);
  }
}

// The "one of" list is the form for three or more keys. It is kept apart from the rows because
// many failures end in it, followed by a place on the text road and by nothing on the others.
const std::string kApprovalKeys = "one of `contract`, `approvalId`, `issuedAt`, `confirmed`";
// Shared by the array form, the object form in any member order and the form with whitespace
// around it: all must come back as this one compact text in declaration order.
const std::string kApprovalOk = "ok:{\"contract\":\"c\",\"approvalId\":\"id\",\"issuedAt\":-5,\"confirmed\":true}";

// A column counts up to the last byte read when the fault was seen. In
// `{"contract":"a","contract":"a"}` the second key closes at column 26, so the repeat is refused
// before its value is read. A missing field can't be known until the closing brace, hence column 2
// for `{}`. A value of the wrong type is placed at its own end.
TEST(Record, ObjectAndArrayFormsAndTheirFailures) {
  // The `issuedAt` rows stand on both edges of a signed 64-bit number: 9223372036854775808 is one
  // too many and is refused, while -9223372036854775808 is taken, so that row goes on to fail on
  // the missing `contract`. `1e3` counts as floating point although it is whole. An array with a
  // fifth element fails in three different wordings, one for each road.
  run(kApproval,
      {
          {"{}", "missing field `contract` at line 1 column 2", "missing field `contract`"},
          {"{\"Contract\":\"x\"}", "unknown field `Contract`, expected " + kApprovalKeys + " at line 1 column 11",
           "unknown field `Contract`, expected " + kApprovalKeys},
          {"{\"contract \":\"x\"}", "unknown field `contract `, expected " + kApprovalKeys + " at line 1 column 12",
           "unknown field `contract `, expected " + kApprovalKeys},
          // An unknown key's place is after the whitespace that follows it.
          {"{\"x\" : 1}", "unknown field `x`, expected " + kApprovalKeys + " at line 1 column 5",
           "unknown field `x`, expected " + kApprovalKeys},
          // A repeated key: refused from text (and from a held payload), the
          // later value kept in a value tree.
          {"{\"contract\":\"a\",\"contract\":\"a\"}", "duplicate field `contract` at line 1 column 26",
           "missing field `approvalId`", "duplicate field `contract`"},
          {"{\"contract\":\"a\",\"contract\"", "duplicate field `contract` at line 1 column 26",
           "EOF while parsing an object at line 1 column 26"},
          {"{\"contract\":\"c\",\"approvalId\":\"id\",\"issuedAt\":-5,\"confirmed\":true,\"contract\":\"d\"}",
           "duplicate field `contract` at line 1 column 75",
           "ok:{\"contract\":\"d\",\"approvalId\":\"id\",\"issuedAt\":-5,\"confirmed\":true}",
           "duplicate field `contract`"},
          // Text and held payloads take members in written order, value trees
          // in key byte order.
          {"{\"issuedAt\":\"x\",\"contract\":1}", "invalid type: string \"x\", expected i64 at line 1 column 15",
           "invalid type: integer `1`, expected a string", "invalid type: string \"x\", expected i64"},
          {"{\"zeta\":1,\"contract\":5}", "unknown field `zeta`, expected " + kApprovalKeys + " at line 1 column 7",
           "invalid type: integer `5`, expected a string", "unknown field `zeta`, expected " + kApprovalKeys},
          {"[\"c\",\"id\",-5,true]", kApprovalOk, kApprovalOk},
          {"{\"confirmed\":true,\"issuedAt\":-5,\"approvalId\":\"id\",\"contract\":\"c\"}", kApprovalOk, kApprovalOk},
          {" \t\r\n[\"c\",\"id\",-5,true] \n", kApprovalOk, kApprovalOk},
          {"[\"c\",\"id\"]", "invalid length 2, expected struct PreparationApproval with 4 elements at line 1 column 10",
           "invalid length 2, expected struct PreparationApproval with 4 elements"},
          {"[]", "invalid length 0, expected struct PreparationApproval with 4 elements at line 1 column 2",
           "invalid length 0, expected struct PreparationApproval with 4 elements"},
          {"[\"c\",\"id\",1,true,null]", "trailing characters at line 1 column 18",
           "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
          {"[\"c\",\"id\",1,true,]", "trailing comma at line 1 column 18", "trailing comma at line 1 column 18"},
          {"[\"c\",\"id\",1,\"yes\"]", "invalid type: string \"yes\", expected a boolean at line 1 column 17",
           "invalid type: string \"yes\", expected a boolean"},
          {"null", "invalid type: null, expected struct PreparationApproval at line 1 column 4",
           "invalid type: null, expected struct PreparationApproval"},
          {"\"x\"", "invalid type: string \"x\", expected struct PreparationApproval at line 1 column 3",
           "invalid type: string \"x\", expected struct PreparationApproval"},
          {"5", "invalid type: integer `5`, expected struct PreparationApproval at line 1 column 1",
           "invalid type: integer `5`, expected struct PreparationApproval"},
          {"", "EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0"},
          {"{\"issuedAt\":9223372036854775808}",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"{\"issuedAt\":-9223372036854775808}", "missing field `contract` at line 1 column 33",
           "missing field `contract`"},
          {"{\"issuedAt\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 15",
           "invalid type: floating point `1.5`, expected i64"},
          {"{\"issuedAt\":1e3}", "invalid type: floating point `1000.0`, expected i64 at line 1 column 15",
           "invalid type: floating point `1000.0`, expected i64"},
          {"{\"confirmed\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 19",
           "invalid type: string \"true\", expected a boolean"},
          {"{\"contract\":null}", "invalid type: null, expected a string at line 1 column 16",
           "invalid type: null, expected a string"},
          {"{\n  \"contract\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 15",
           "invalid type: integer `5`, expected a string"},
          {"[\"c\",\"id\",-5,true] x", "trailing characters at line 1 column 20",
           "trailing characters at line 1 column 20"},
          {"[\"c\",\"id\",-5,true]{}", "trailing characters at line 1 column 19",
           "trailing characters at line 1 column 19"},
          // The record's own fault comes before what follows it.
          {"{\"contract\":\"c\"} x", "missing field `approvalId` at line 1 column 16",
           "trailing characters at line 1 column 18"},
          {"{\"contract\":\"c\"", "EOF while parsing an object at line 1 column 15",
           "EOF while parsing an object at line 1 column 15"},
          {"{\"contract\":\"\xff\"}", "invalid unicode code point at line 1 column 15",
           "invalid unicode code point at line 1 column 15"},
      });
}

// Shows what the writer leaves out and what it keeps. `label` and `primary` hold none and vanish,
// whereas the empty `revisions` and `detail` and the null `extra` are written. The row with
// `"primary":null` gives the same text as the row where the key is absent.
const std::string kAccountShort = "ok:{\"deviceAccountId\":\"a\",\"hosts\":[],\"revisions\":{},\"extra\":null,\"detail\":\"\"}";

// In the array form `["a",null,[]]` stops after three elements. Position 3, `revisions`, has a
// default and is passed, but position 4, `extra`, is required, so the failure says length 4 and
// not 3. `["a"]` says length 1: `label` may be absent from an object, but not from an array that
// still owes later fields.
TEST(Record, FieldKindsPresenceAndNestedRecords) {
  // Repeated keys follow another rule inside a map than in a record: `{"b":2,"a":1,"b":3}` for
  // `revisions` is taken on all three roads, the later 3 replaces 2, and the keys come out sorted.
  // Number ranges hold at any depth, so 65536 and -1 are refused for the `port` of a nested host.
  run(kAccount,
      {
          {"{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":null}", kAccountShort, kAccountShort},
          {"{\"deviceAccountId\":\"a\",\"label\":null,\"hosts\":[[\"h\",8080]],\"extra\":{\"z\":1,\"a\":[1.5]},"
           "\"revisions\":{\"b\":2,\"a\":1,\"b\":3},\"primary\":{\"port\":1,\"hostId\":\"p\"}}",
           "ok:{\"deviceAccountId\":\"a\",\"hosts\":[{\"hostId\":\"h\",\"port\":8080}],\"revisions\":{\"a\":1,\"b\":3},"
           "\"extra\":{\"a\":[1.5],\"z\":1},\"detail\":\"\",\"primary\":{\"hostId\":\"p\",\"port\":1}}",
           "ok:{\"deviceAccountId\":\"a\",\"hosts\":[{\"hostId\":\"h\",\"port\":8080}],\"revisions\":{\"a\":1,\"b\":3},"
           "\"extra\":{\"a\":[1.5],\"z\":1},\"detail\":\"\",\"primary\":{\"hostId\":\"p\",\"port\":1}}"},
          // The array form may stop before defaulted fields only; the failure
          // names the position of the first required field left out.
          {"[\"a\",null,[]]", "invalid length 4, expected struct DeviceAccount with 7 elements at line 1 column 13",
           "invalid length 4, expected struct DeviceAccount with 7 elements"},
          {"[\"a\",\"L\",[],{},7]",
           "ok:{\"deviceAccountId\":\"a\",\"label\":\"L\",\"hosts\":[],\"revisions\":{},\"extra\":7,\"detail\":\"\"}",
           "ok:{\"deviceAccountId\":\"a\",\"label\":\"L\",\"hosts\":[],\"revisions\":{},\"extra\":7,\"detail\":\"\"}"},
          // An optional field still holds its place in the array form.
          {"[\"a\"]", "invalid length 1, expected struct DeviceAccount with 7 elements at line 1 column 5",
           "invalid length 1, expected struct DeviceAccount with 7 elements"},
          {"{\"deviceAccountId\":\"a\",\"hosts\":[{\"hostId\":\"h\",\"port\":65536}],\"extra\":0}",
           "invalid value: integer `65536`, expected u16 at line 1 column 58",
           "invalid value: integer `65536`, expected u16"},
          {"{\"hosts\":[{\"port\":-1}]}", "invalid value: integer `-1`, expected u16 at line 1 column 20",
           "invalid value: integer `-1`, expected u16"},
          {"{\"hosts\":\"x\"}", "invalid type: string \"x\", expected a sequence at line 1 column 12",
           "invalid type: string \"x\", expected a sequence"},
          {"{\"hosts\":[null]}", "invalid type: null, expected struct EnrollmentHost at line 1 column 14",
           "invalid type: null, expected struct EnrollmentHost"},
          {"{\"hosts\":[[\"a\",1],[\"b\",2],[\"c\"]]}",
           "invalid length 1, expected struct EnrollmentHost with 2 elements at line 1 column 31",
           "invalid length 1, expected struct EnrollmentHost with 2 elements"},
          {"{\"revisions\":{\"a\":-1}}", "invalid value: integer `-1`, expected u64 at line 1 column 20",
           "invalid value: integer `-1`, expected u64"},
          {"{\"revisions\":null}", "invalid type: null, expected a map at line 1 column 17",
           "invalid type: null, expected a map"},
          {"{\"label\":5}", "invalid type: integer `5`, expected a string at line 1 column 10",
           "invalid type: integer `5`, expected a string"},
          {"{\"extra\":1}", "missing field `deviceAccountId` at line 1 column 11", "missing field `deviceAccountId`"},
          {"{\"deviceAccountId\":\"a\",\"extra\":1}", "missing field `hosts` at line 1 column 33",
           "missing field `hosts`"},
          {"{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":null,\"primary\":null}", kAccountShort, kAccountShort},
          {"{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":1,\"detail\":null}",
           "invalid type: null, expected a string at line 1 column 57", "invalid type: null, expected a string"},
          {"{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":{\"k\":[1,2,]}}", "trailing comma at line 1 column 53",
           "trailing comma at line 1 column 53"},
      });
}

TEST(Record, KeysAreReadAsWrittenWhateverTheirLengthOrEscapes) {
  // A plain key is matched where it stands in the text; an escaped one, or
  // one above ASCII, is decoded first: both name the same field, repeat it,
  // or fail at the same place.
  run(kApproval,
      {
          {"{\"contr\\u0061ct\":\"c\",\"approvalId\":\"id\",\"issuedAt\":-5,\"confirmed\":true}", kApprovalOk,
           kApprovalOk},
          {"{\"contract\":\"c\",\"contr\\u0061ct\":\"d\"}", "duplicate field `contract` at line 1 column 31",
           "missing field `approvalId`", "duplicate field `contract`"},
          {"{\"\xC3\xA9\":1}", "unknown field `\xC3\xA9`, expected " + kApprovalKeys + " at line 1 column 5",
           "unknown field `\xC3\xA9`, expected " + kApprovalKeys},
          {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4",
           "invalid unicode code point at line 1 column 4"},
          {"{\"contract\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
          {"{\"contract", "EOF while parsing a string at line 1 column 10",
           "EOF while parsing a string at line 1 column 10"},
      });
  // Map keys: escaped, out of order and repeated (the later winning) read as
  // keys in order do.
  const std::string map_ok = "ok:{\"deviceAccountId\":\"a\",\"hosts\":[],\"revisions\":{\"a\":1,\"b\":3,\"c\":4},"
                             "\"extra\":null,\"detail\":\"\"}";
  run(kAccount, {{"{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":null,"
                  "\"revisions\":{\"\\u0062\":2,\"a\":1,\"c\":4,\"b\":3}}",
                  map_ok, map_ok},
                 {"{\"revisions\":{\"a\":1,\"b\":2,\"c\":\"x\"}}",
                  "invalid type: string \"x\", expected u64 at line 1 column 33",
                  "invalid type: string \"x\", expected u64"}});
  // Keys of every length up to past two sixteen-byte runs, plain and ending
  // in an escape or in text above ASCII.
  for (std::size_t n = 0; n < 40; ++n) {
    // At n = 0 this is the empty key, which must be reported as an unknown field with an empty
    // name. No run of `k` is a key of the record, so the read below can't succeed.
    const std::string key(n, 'k');
    SCOPED_TRACE(n);
    for (const auto& [written, read] : std::vector<std::pair<std::string, std::string>>{
             {key, key}, {key + "\\u0041", key + "A"}, {key + "\xC3\xA9", key + "\xC3\xA9"}}) {
      // Compares `message`, which leaves out the place, so the expected text doesn't have to
      // follow the length of the key or its spelling.
      EXPECT_EQ(read_text(kApproval, "{\"" + written + "\":1}").error().message,
                "unknown field `" + read + "`, expected " + kApprovalKeys);
    }
  }
}

// Keys that begin another field's key, and a key above ASCII (always
// decoded first, never matched where it stands).
struct Prefixed {
  // `id` is a prefix of `idx`, so a comparison that stopped at the shorter length would take one
  // key for the other. The rows add `i` and `idxx`, which fall just short of a key or run just
  // past it.
  std::string id;
  std::string idx;
  std::uint64_t n = 0;
  std::string cafe;
};
// The declared order is the order in which the next key is expected: after `id` comes `idx`, then
// `n`. The last two have defaults, so most rows can leave them out and still give a whole record.
const auto kPrefixed = record<Prefixed>("Prefixed", field("id", &Prefixed::id), field("idx", &Prefixed::idx),
                                        defaulted("n", &Prefixed::n), defaulted("caf\xC3\xA9", &Prefixed::cafe));

TEST(Record, KeysWrittenInOrderReadAsAnyOtherKey) {
  // The key after the last one read is matched where it stands when it is
  // written as this system writes it; every other spelling, order, spacing
  // or fault around it reads and fails exactly as a key read first.
  const std::string keys = "one of `id`, `idx`, `n`, `caf\xC3\xA9`";
  // Builds the written record with `id` fixed to "a". The row in which the later `id` wins with
  // "c" therefore spells its text out. An absent `n` shows as 0 and an absent last field as empty
  // text.
  const auto ok = [](std::string_view idx, int n, std::string_view cafe) {
    return "ok:{\"id\":\"a\",\"idx\":\"" + std::string(idx) + "\",\"n\":" + std::to_string(n) + ",\"caf\xC3\xA9\":\"" +
           std::string(cafe) + "\"}";
  };
  // The repeats test that a key is remembered wherever it comes back. In `{"id":"a","id":"b"}` the
  // second key stands where `idx` is expected and is refused at column 14; in the row with two `n`
  // keys, two other members lie between them. A value tree keeps the later value, so the first of
  // these fails there on the missing `idx`.
  run(kPrefixed,
      {
          {R"({"id":"a","idx":"b","n":1})", ok("b", 1, ""), ok("b", 1, "")},
          // Out of order, escaped, spaced: the same record.
          {R"({"idx":"b","id":"a"})", ok("b", 0, ""), ok("b", 0, "")},
          {R"({"n":1,"idx":"b","id":"a"})", ok("b", 1, ""), ok("b", 1, "")},
          {R"({"\u0069d":"a","idx":"b"})", ok("b", 0, ""), ok("b", 0, "")},
          {R"({"id":"a","id\u0078":"b"})", ok("b", 0, ""), ok("b", 0, "")},
          {R"({ "id" : "a" , "idx" : "b" })", ok("b", 0, ""), ok("b", 0, "")},
          {"{\n  \"id\": \"a\",\n  \"idx\": \"b\"\n}", ok("b", 0, ""), ok("b", 0, "")},
          {R"({"id" :"a","idx": "b"})", ok("b", 0, ""), ok("b", 0, "")},
          {"{\"id\":\"a\",\"idx\":\"b\",\"n\":1,\"caf\xC3\xA9\":\"c\"}", ok("b", 1, "c"), ok("b", 1, "c")},
          {R"({"caf\u00e9":"c","id":"a","idx":"b"})", ok("b", 0, "c"), ok("b", 0, "c")},
          // Repeated, however the repeat is written or wherever it falls.
          {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", "missing field `idx`",
           "duplicate field `id`"},
          {R"({"id":"a","i\u0064":"b"})", "duplicate field `id` at line 1 column 19", "missing field `idx`",
           "duplicate field `id`"},
          {R"({"idx":"b","id":"a","idx":"c"})", "duplicate field `idx` at line 1 column 25", ok("c", 0, ""),
           "duplicate field `idx`"},
          {R"({"n":1,"id":"a","idx":"b","n":2})", "duplicate field `n` at line 1 column 29", ok("b", 2, ""),
           "duplicate field `n`"},
          {R"({"id":"a","idx":"b","n":1,"id":"c"})", "duplicate field `id` at line 1 column 30",
           "ok:{\"id\":\"c\",\"idx\":\"b\",\"n\":1,\"caf\xC3\xA9\":\"\"}", "duplicate field `id`"},
          {"{\"id\":\"a\",\"idx\":\"b\",\"caf\xC3\xA9\":\"c\",\"caf\xC3\xA9\":\"d\"}",
           "duplicate field `caf\xC3\xA9` at line 1 column 39", ok("b", 0, "d"), "duplicate field `caf\xC3\xA9`"},
          // A key that begins or extends the one expected is another key.
          {R"({"i":"a"})", "unknown field `i`, expected " + keys + " at line 1 column 4",
           "unknown field `i`, expected " + keys},
          {R"({"id":"a","i":"b"})", "unknown field `i`, expected " + keys + " at line 1 column 13",
           "unknown field `i`, expected " + keys},
          {R"({"id":"a","idxx":"b"})", "unknown field `idxx`, expected " + keys + " at line 1 column 16",
           "unknown field `idxx`, expected " + keys},
          {R"({"id":"a","idx\u0020":"b"})", "unknown field `idx `, expected " + keys + " at line 1 column 21",
           "unknown field `idx `, expected " + keys},
          {"{\"id\":\"a\",\"i\xC3\xA9\":\"b\"}", "unknown field `i\xC3\xA9`, expected " + keys + " at line 1 column 15",
           "unknown field `i\xC3\xA9`, expected " + keys},
          // Faults in and around the key, placed where reading stops.
          {"{\"id\":\"a\",\"idx\xff\":\"b\"}", "invalid unicode code point at line 1 column 16",
           "invalid unicode code point at line 1 column 16"},
          {"{\"id\x01\":\"a\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
          {R"({"id")", "EOF while parsing an object at line 1 column 5",
           "EOF while parsing an object at line 1 column 5"},
          {R"({"id":)", "EOF while parsing a value at line 1 column 6", "EOF while parsing a value at line 1 column 6"},
          {R"({"id":"a","idx")", "EOF while parsing an object at line 1 column 15",
           "EOF while parsing an object at line 1 column 15"},
          {R"({"id":"a","idx)", "EOF while parsing a string at line 1 column 14",
           "EOF while parsing a string at line 1 column 14"},
          {R"({"id":"a","id)", "EOF while parsing a string at line 1 column 13",
           "EOF while parsing a string at line 1 column 13"},
          {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10",
           "EOF while parsing a value at line 1 column 10"},
          {R"({"id":"a",})", "trailing comma at line 1 column 11", "trailing comma at line 1 column 11"},
          {R"({"id":"a" "idx":"b"})", "expected `,` or `}` at line 1 column 11",
           "expected `,` or `}` at line 1 column 11"},
          {R"({"id":"a",,"idx":"b"})", "key must be a string at line 1 column 11",
           "key must be a string at line 1 column 11"},
          {R"({"id":"a","idx":"b"} x)", "trailing characters at line 1 column 22",
           "trailing characters at line 1 column 22"},
          // The value after a key matched in place is read and refused as any.
          {R"({"id":5,"idx":"b"})", "invalid type: integer `5`, expected a string at line 1 column 7",
           "invalid type: integer `5`, expected a string"},
          {R"({"id":"a","idx":1})", "invalid type: integer `1`, expected a string at line 1 column 17",
           "invalid type: integer `1`, expected a string"},
          {R"({"id":"a","idx":"b","n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 26",
           "invalid value: integer `-1`, expected u64"},
          {R"({"id":"a"})", "missing field `idx` at line 1 column 10", "missing field `idx`"},
      });
  // Keys of every length across the eight-byte steps of the comparison,
  // first or after another member, exact or differing in any one byte.
  struct Named {
    // Holds the value of the key under test, while `other` belongs to the fixed key `o`, which
    // makes it possible to place the tested key first or after another member.
    std::string value;
    std::string other;
  };
  // Lengths 1 to 26 cover one to three whole steps of eight bytes as well as the tails between
  // them. The name is the start of the alphabet, which sets the upper bound and makes each byte
  // different, so a comparison at the wrong offset shows up.
  for (std::size_t n = 1; n <= 26; ++n) {
    std::string name;
    for (std::size_t k = 0; k < n; ++k) name += static_cast<char>('a' + k);
    SCOPED_TRACE(name);
    // `o` is declared first, so the written text starts with it whichever member was read first,
    // and one expected text serves both orders. The names start with `a`, so none of them can be
    // the key `o` itself.
    const auto desc = record<Named>("Named", field("o", &Named::other), field(name, &Named::value));
    // With `first` the tested key arrives before its turn in the declared order; otherwise it
    // follows `o` and is the very key expected next. Both ways must give the same record.
    const auto read = [&](std::string_view key, bool first) {
      const std::string member = "\"" + std::string(key) + "\":\"v\"";
      const std::string text = first ? "{" + member + ",\"o\":\"p\"}" : "{\"o\":\"p\"," + member + "}";
      return text_road(desc, text);
    };
    const std::string ok_text = "ok:{\"o\":\"p\",\"" + name + "\":\"v\"}";
    for (const bool first : {true, false}) {
      EXPECT_EQ(read(name, first), ok_text);
      for (std::size_t k = 0; k < n; ++k) {
        std::string changed = name;
        // The name has small letters only, so a capital `Z` always makes a different key. Changing
        // each byte in turn would expose a comparison that skips one.
        changed[k] = 'Z';
        // The place is the closing quote of the key. When first, the brace, two quotes and n bytes
        // come to n + 3; otherwise the nine bytes `{"o":"p",` and the quoted key come to n + 11.
        // For `abc` that is 6 and 14.
        const std::size_t column = first ? n + 3 : n + 11;
        EXPECT_EQ(read(changed, first), "unknown field `" + changed + "`, expected `o` or `" + name +
                                            "` at line 1 column " + std::to_string(column));
      }
    }
  }
}

// The failure's wording depends on how many keys the record has: "there are no fields" for none,
// the bare name for one, two names joined by "or", and "one of" from three on. The records here
// give the first three cases.
TEST(Record, UnknownKeysListTheRecordsKeys) {
  // A record without fields still takes both `{}` and `[]`. In `[1]` the text road finds an
  // element where only the closing bracket can stand, at column 2, whereas the other two roads
  // know the whole array and report its length.
  run(kEmpty, {
                  {"{\"a\":1}", "unknown field `a`, there are no fields at line 1 column 4",
                   "unknown field `a`, there are no fields"},
                  {"{}", "ok:{}", "ok:{}"},
                  {"[]", "ok:{}", "ok:{}"},
                  {"[1]", "trailing characters at line 1 column 2", "invalid length 1, expected fewer elements in array",
                   "invalid length 1, expected 0 elements in sequence"},
              });
  run(kOne, {{"{\"a\":1}", "unknown field `a`, expected `peerConsentId` at line 1 column 4",
              "unknown field `a`, expected `peerConsentId`"},
             {"[\"p\",2]", "trailing characters at line 1 column 6", "invalid length 2, expected fewer elements in array",
              "invalid length 2, expected 1 element in sequence"},
             // A record of one field has "1 element", every other count "elements".
             {"[]", "invalid length 0, expected struct PeerSelection with 1 element at line 1 column 2",
              "invalid length 0, expected struct PeerSelection with 1 element"}});
  run(kTwo, {{"{\"a\":1}", "unknown field `a`, expected `kind` or `id` at line 1 column 4",
              "unknown field `a`, expected `kind` or `id`"},
             {"[\"k\"]", "invalid length 1, expected struct Audience with 2 elements at line 1 column 5",
              "invalid length 1, expected struct Audience with 2 elements"}});
}

TEST(Record, LenientRecordsPassOverUnknownKeysOfAnyKind) {
  const std::string ok = "ok:{\"replicationId\":\"r\",\"envelopeSha256\":\"e\"}";
  // `replicationIdx` is a known key with one letter more, so it must be passed over and not taken
  // for `replicationId`. Passing over a value still parses it: `{"x":[1,}` fails at column 9, at
  // the brace, although nothing would have been kept from `x`.
  run(kPreview,
      {
          {"{\"x\":{\"deep\":[1,{\"y\":null}]},\"replicationId\":\"r\",\"zz\":[],\"envelopeSha256\":\"e\","
           "\"replicationIdx\":-1.5e3}",
           ok, ok},
          {"{\"x\":[1,}", "expected value at line 1 column 9", "expected value at line 1 column 9"},
          {"{\"replicationId\":\"r\",\"replicationId\":\"s\",\"envelopeSha256\":\"e\"}",
           "duplicate field `replicationId` at line 1 column 36",
           "ok:{\"replicationId\":\"s\",\"envelopeSha256\":\"e\"}", "duplicate field `replicationId`"},
      });
}

TEST(Record, NullRefusedOptionalOnlyAbsenceGivesNone) {
  // An absent key reads as none and is written back as `{}`, so no null appears on the way out
  // either. The null in the third row is refused with the same words as for a required string.
  run(kScope, {{"{}", "ok:{}", "ok:{}"},
               {"{\"contextId\":\"c\"}", "ok:{\"contextId\":\"c\"}", "ok:{\"contextId\":\"c\"}"},
               {"{\"contextId\":null}", "invalid type: null, expected a string at line 1 column 17",
                "invalid type: null, expected a string"},
               {"{\"contextId\":7}", "invalid type: integer `7`, expected a string at line 1 column 14",
                "invalid type: integer `7`, expected a string"}});
}

// The wording changes the name given to null, "null" or "unit value", and leaves the rest of the
// sentence and its place alone. The text holds one key, since the wrong type is met before the
// fields that are missing.
TEST(Record, TheNullWordIsAPropertyOfTheReaderFamily) {
  const std::string text = "{\"contract\":null}";
  EXPECT_EQ(value_road(kApproval, text, Wording::unit_value), "invalid type: unit value, expected a string");
  EXPECT_EQ(held_road(kApproval, text, Wording::unit_value), "invalid type: unit value, expected a string");
  EXPECT_EQ(text_road(kApproval, text, Wording::unit_value),
            "invalid type: unit value, expected a string at line 1 column 16");
  // The document itself is null here, so the word is also checked where a whole record was
  // expected and not just a member.
  EXPECT_EQ(value_road(kApproval, "null", Wording::unit_value),
            "invalid type: unit value, expected struct PreparationApproval");
}

TEST(Record, NestingIsCountedOverTheWholeDocument) {
  // The record is level 1 and its free value adds 126 more: 127 in all.
  std::string ok = "{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":" + std::string(126, '[') +
                   std::string(126, ']') + "}";
  // Only the start is compared: reaching "ok:" proves that 127 levels were read, and the rest
  // would be the long run of brackets again.
  EXPECT_EQ(text_road(kAccount, ok).substr(0, 3), "ok:");
  std::string deep = "{\"deviceAccountId\":\"a\",\"hosts\":[],\"extra\":" + std::string(127, '[') +
                     std::string(127, ']') + "}";
  // The text before the brackets is 42 bytes long, so the 127th bracket, which opens level 128,
  // stands at column 42 + 127 = 169. The empty `hosts` list is closed by then and adds nothing to
  // the depth.
  EXPECT_EQ(text_road(kAccount, deep), "recursion limit exceeded at line 1 column 169");
  // The tree is refused while it is being parsed, before the descriptor is used, which is why this
  // failure has a place even on the value road.
  EXPECT_EQ(value_road(kAccount, deep), "recursion limit exceeded at line 1 column 169");
}

TEST(Record, KeyMatcherGivesThePositionOrTheUnknownFieldFailure) {
  // Positions count from 0 in the declared order, so the third field gives 2.
  EXPECT_EQ(kApproval.match("issuedAt"), 2u);
  // One letter in the wrong case is enough to make a key unknown. The matcher is given the key
  // alone, with no text around it, and its message names no place.
  EXPECT_EQ(kApproval.match("issuedat").error().message, "unknown field `issuedat`, expected " + kApprovalKeys);
  // These are the words that follow "expected" when a value of the wrong type stands where the
  // record should be.
  EXPECT_EQ(kApproval.name_text(), "struct PreparationApproval");
}

TEST(Record, ListsOfRecordsFromTextAndValue) {
  // Each element chooses its own form, so an array and an object may stand side by side in one
  // list.
  auto list = read_list_text(kHost, "[[\"a\",1],{\"hostId\":\"b\",\"port\":2}]");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].hostId, "b");
  EXPECT_EQ(read_list_text(kHost, "[]")->size(), 0u);
  // Faults between elements are worded for a list, with `]` as the closing sign: the comma before
  // the bracket is reported at column 10, the bracket itself, and in the next check a missing
  // comma at the start of the second element.
  EXPECT_EQ(read_list_text(kHost, "[[\"a\",1],]").error().sentence(), "trailing comma at line 1 column 10");
  EXPECT_EQ(read_list_text(kHost, "[[\"a\",1] [\"b\",2]]").error().sentence(),
            "expected `,` or `]` at line 1 column 10");
  EXPECT_EQ(read_list_text(kHost, "[[\"a\",1]").error().sentence(), "EOF while parsing a list at line 1 column 8");
  // A document that is no list at all is placed at column 0, before its first character, unlike a
  // member of the wrong type, which is placed where its value ends.
  EXPECT_EQ(read_list_text(kHost, "{}").error().sentence(), "invalid type: map, expected a sequence at line 1 column 0");
  // One bad element fails the whole list, even though the first is good. The failure doesn't say
  // which element it was: it has the same words it would have for a single record.
  EXPECT_EQ(read_list_value(kHost, *parse("[{\"hostId\":\"a\",\"port\":1},{\"port\":2},{}]")).error().message,
            "missing field `hostId`");
}

TEST(Record, SecretTextFieldsReadLikeTextIntoSecretBuffers) {
  run(kKeyRecord, {{"{\"keyRef\":\"k\",\"privateKeyWif\":\"5Kb\\u0038\"}",
                    "ok:{\"keyRef\":\"k\",\"privateKeyWif\":\"5Kb8\"}",
                    "ok:{\"keyRef\":\"k\",\"privateKeyWif\":\"5Kb8\"}"},
                   {"[\"k\",null]", "invalid type: null, expected a string at line 1 column 9",
                    "invalid type: null, expected a string"}});
  auto r = read_text(kKeyRecord, "{\"keyRef\":\"k\",\"privateKeyWif\":\"secret\"}");
  ASSERT_TRUE(r.has_value());
  // Looks at the member itself, whereas the rows above see it only after it has been written out
  // again.
  EXPECT_EQ(r->privateKeyWif.view(), "secret");
}

TEST(Record, NamedChoicesReadAStringOrASingleKeyMap) {
  const std::string list_ok = "ok:{\"role\":\"list\",\"more\":[]}";
  // A choice may be a string or a map whose one key is the name and whose value is null; both are
  // written back as a string. The roads part on other shapes: for `{}` and 5 the text road says
  // "expected value" with a place, while the others describe the value they hold. A 1 in place of
  // the null is refused with "expected unit".
  run(kScoped,
      {
          {"{\"role\":\"list\"}", list_ok, list_ok},
          {"{\"role\":{\"list\":null}}", list_ok, list_ok},
          {"{\"role\":\"issue\",\"more\":[\"list\",{\"issue\":null}]}",
           "ok:{\"role\":\"issue\",\"more\":[\"list\",\"issue\"]}",
           "ok:{\"role\":\"issue\",\"more\":[\"list\",\"issue\"]}"},
          {"{\"role\":\"List\"}", "unknown variant `List`, expected `issue` or `list` at line 1 column 14",
           "unknown variant `List`, expected `issue` or `list`"},
          {"{\"role\":{\"list\":1}}", "invalid type: integer `1`, expected unit at line 1 column 17",
           "invalid type: integer `1`, expected unit"},
          {"{\"role\":{}}", "expected value at line 1 column 10",
           "invalid value: map, expected map with a single key"},
          {"{\"role\":5}", "expected value at line 1 column 9", "invalid type: integer `5`, expected string or map"},
      });
}

TEST(RecordWriter, DeclarationOrderSortedValueAndPretty) {
  // The values are picked for the writer's edge cases: a quote, a backslash and a control byte
  // that need escapes; `é` and `/`, which must go out unchanged; map and object keys given out of
  // order; an empty string, which is written; and a none, which is left out.
  const Account a{.deviceAccountId = "d\"\\\x01",
                  .label = "caf\xC3\xA9 /",
                  .hosts = {{"h", 1}},
                  .revisions = {{"b", 2}, {"a", 1}},
                  .extra = Value(Value::Object{{"z", Value(true)}, {"y", Value(-1)}}),
                  .detail = "",
                  .primary = std::nullopt};
  EXPECT_EQ(write_text(kAccount, a),
            "{\"deviceAccountId\":\"d\\\"\\\\\\u0001\",\"label\":\"caf\xC3\xA9 /\",\"hosts\":[{\"hostId\":\"h\","
            "\"port\":1}],\"revisions\":{\"a\":1,\"b\":2},\"extra\":{\"y\":-1,\"z\":true},\"detail\":\"\"}");
  // Here the record's own keys are sorted by byte as well, so `detail` moves ahead of
  // `deviceAccountId` because `t` comes before `v`. The nested host is unchanged, as `hostId` and
  // `port` are in that order already.
  EXPECT_EQ(write_sorted(kAccount, a),
            "{\"detail\":\"\",\"deviceAccountId\":\"d\\\"\\\\\\u0001\",\"extra\":{\"y\":-1,\"z\":true},\"hosts\":[{"
            "\"hostId\":\"h\",\"port\":1}],\"label\":\"caf\xC3\xA9 /\",\"revisions\":{\"a\":1,\"b\":2}}");
  // Pretty text is indented by two spaces and ends in a line break, which the compact text doesn't
  // have.
  EXPECT_EQ(write_pretty(kHost, Host{"h", 1}), "{\n  \"hostId\": \"h\",\n  \"port\": 1\n}\n");
  // Read back, the written text gives the same record.
  auto back = read_text(kAccount, write_text(kAccount, a));
  ASSERT_TRUE(back.has_value());
  // Compares the two written texts, so a member that was lost or changed on the way back shows up
  // as a difference in the text.
  EXPECT_EQ(write_text(kAccount, *back), write_text(kAccount, a));
  // A signed field of 0 or more is the unsigned kind in a value tree.
  EXPECT_EQ(to_value(kApproval, Approval{"c", "i", 3, false}).find("issuedAt")->kind(), Kind::unsigned_integer);
  EXPECT_EQ(to_value(kApproval, Approval{"c", "i", -3, false}).find("issuedAt")->kind(), Kind::negative_integer);
}

// A key its record keeps as written goes out as it stands; every key, of
// any byte, must give the bytes the escaping writer gives it, first in its
// object or after another member, compact or pretty.
TEST(RecordWriter, KeysKeptAsWrittenGiveTheEscapingWritersBytes) {
  // The keys with a control or zero byte are given an explicit length. For `a\0b` it is essential:
  // built from the bare literal, the string would end at the zero byte and the test would see just
  // `a`.
  const std::vector<std::string> keys = {"",   "a",   "hostId", "with space", "~!#$%&'()*+,-./:;<=>?@[]^_`{|}",
                                         "\"", "\\",  "a\"b",   "a\\b",       std::string("\x01", 1),
                                         "\t", "\x7F", "caf\xC3\xA9", std::string("a\0b", 3)};
  for (const auto& k : keys) {
    for (const Style style : {Style::compact, Style::pretty}) {
      for (const bool first : {true, false}) {
        // Writes the same small object twice, once by each way of writing a key, so that any
        // difference in the bytes comes from the key alone.
        const auto write = [&](bool kept_as_written) {
          std::string out;
          Writer wr(out, style);
          wr.begin_object();
          if (!first) {
            // Puts a member in front so that the tested key needs a separating comma. The prepared
            // form of a key begins with its comma, which must not appear when the key comes first
            // in the object.
            wr.key("before");
            wr.null();
          }
          const std::string written = detail::written_key(k);
          // An empty result means the key has to be escaped, and then both passes use `key`, so
          // the comparison holds by itself. The two ways are really set against each other for the
          // keys that have a prepared form.
          if (kept_as_written && !written.empty()) {
            wr.plain_key(written);
          } else {
            wr.key(k);
          }
          // A key must be followed by its value before the object is closed. The number is the
          // same in both passes, so it can't cause a difference.
          wr.unsigned_integer(1);
          wr.end_object();
          wr.finish();
          return out;
        };
        SCOPED_TRACE(testing::Message() << "key of " << k.size() << " bytes, "
                                        << (style == Style::compact ? "compact" : "pretty")
                                        << (first ? ", first" : ", after another"));
        EXPECT_EQ(write(true), write(false));
      }
    }
    // Written through a record of that one key: the text the value tree's
    // writer gives (one key, so its order cannot differ).
    struct OneKey {
      std::uint64_t v = 7;
    };
    // Built anew for each key, so the descriptor itself has to cope with the empty key, the one
    // holding a zero byte and those that need escapes.
    const auto desc = record<OneKey>("OneKey", field(k, &OneKey::v));
    // Checks the writer through a descriptor against the writer of value trees: two ways to the
    // same bytes, so neither result has to be spelled out for each key.
    EXPECT_EQ(write_text(desc, OneKey{}), write_compact(to_value(desc, OneKey{})));
    EXPECT_EQ(write_pretty(desc, OneKey{}), write_pretty(to_value(desc, OneKey{})));
  }
  // Which keys are kept as written: printable ASCII but the quote and the
  // backslash.
  EXPECT_EQ(detail::written_key("hostId"), ",\"hostId\"");
  // The empty key gives a comma and two quotes, not an empty string. That keeps it apart from the
  // empty result, which stands for "must be escaped".
  EXPECT_EQ(detail::written_key(""), ",\"\"");
  // The byte 0x7F is ASCII but not printable, so it takes the escaping writer's way as well, as do
  // bytes above ASCII, even where that writer puts them out unchanged.
  for (const std::string k : {"a\"b", "a\\b", "\x01", "\x7F", "caf\xC3\xA9"}) EXPECT_EQ(detail::written_key(k), "");
}

}  // namespace
}  // namespace quillmarsh::json
