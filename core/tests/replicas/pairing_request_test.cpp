// The pairing request: its reader (the tag first, then the variant's
// fields by key or by position, each refusal with its message) and the
// checks of its contents, which decide before this system refuses every
// pairing step.

#include "core/replicas/pairing_request.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace quillmarsh::replicas {
namespace {
// The names below are this file's own; the other replica tests use the same ones.
namespace pairing_request_test {

// Exercises pairing requests in two stages, reading and checking. One helper reduces a JSON text
// to the word "read" or the reader's message, so a table can compare whole messages as strings.
// The other hands back the parsed variant, which the second stage passes to
// run_native_replica_pairing with a fixed clock. There a request with good contents still ends in
// an error, kPairingUnavailable, so the tables tell good contents from bad by which message comes
// back. The scope check is also called directly on structs, without JSON.
std::string refusal(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto read = read_pairing_request(*value);
  return read ? std::string("read") : read.error().message;
}

// For texts that should read. A refusal is recorded as a test failure with the reader's message,
// and a default request is returned so the test can go on. The text must be well-formed JSON,
// because the parse result is dereferenced at once.
PairingRequest request(std::string_view text) {
  auto read = read_pairing_request(*json::parse(text));
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().message);
  return read ? *read : PairingRequest{};
}

// Passes the checks as a handle, a digest or a fingerprint: 64 lower-case hex digits. The refused
// rows below change its length or the case of one digit.
const std::string kHex(64, 'a');
// A file name that passes the checks: the prefix, 32 digits and the full double suffix. The bad
// names below each break one of these parts.
const std::string kFile = "rpcf_" + std::string(32, '0') + ".quillmarsh-replica.json";
// A string_view, so it is wrapped in std::string wherever it is joined to other text with +.
constexpr std::string_view kScope = R"({"role":"source","runtimeFamilyId":"chatterly","runtimeNetworkLaneId":"local"})";

TEST(PairingRequestReader, ReadsEachFormAndRefusesWithTheFirstFault) {
  EXPECT_TRUE(std::holds_alternative<PrepareFiles>(request(R"({"action":"prepare_files"})")));
  EXPECT_TRUE(std::holds_alternative<PrepareFiles>(request(R"(["prepare_files"])")));
  auto preview = request(R"(["preview_file","x.json"])");
  EXPECT_EQ(std::get<PreviewFile>(preview).fileName, "x.json");
  // The scope inside a positional request may be positional too: role, family, lane.
  auto list = request(R"(["list",["target","fam","lane"]])");
  EXPECT_EQ(std::get<List>(list).scope.role, "target");
  EXPECT_EQ(std::get<List>(list).scope.runtimeNetworkLaneId, "lane");
  // The reader takes an empty store list and an empty confirmation, and the largest signed 64-bit
  // expiry. Judging such contents is left to the checks.
  auto begin = request(R"({"action":"begin_target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","stores":[],"replicaExpiresAt":9223372036854775807,"confirmation":""})");
  EXPECT_EQ(std::get<BeginTarget>(begin).replicaExpiresAt, INT64_MAX);
  EXPECT_TRUE(std::get<BeginTarget>(begin).stores.empty());

  // The tag is matched exactly, so the type's own spelling `PrepareFiles` is unknown while
  // `prepare_files` is not.
  const std::string unknown_variant =
      "unknown variant `PrepareFiles`, expected one of `prepare_files`, `list_files`, `preview_file`, `begin_target`, "
      "`join_target`, `list`, `export`, `import`, `review`, `confirm`, `cancel`, `retire_expired`";
  struct Case {
    std::string text;
    std::string message;
  };
  // In the positional form the tag is not counted: ["prepare_files","x"] has length 1 and
  // ["preview_file"] has length 0. An unknown key is reported ahead of a missing one, as `zeta` is
  // although `handle` is absent too. With "b" written before "a" the message names `a`, so the
  // first fault is not the first one in the text. A scope array that is too long gets a different
  // message from one that is too short.
  const std::vector<Case> cases = {
      {R"({"action":"prepare_files","handle":"h"})", "unknown field `handle`, there are no fields"},
      {R"(["prepare_files","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"action":"PrepareFiles"})", unknown_variant},
      {R"({"fileName":"x"})", "missing field `action`"},
      {R"([])", "missing field `action`"},
      {R"({"action":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("prepare_files")", "invalid type: string \"prepare_files\", expected internally tagged enum PairingRequest"},
      {R"({"action":"export","scope":)" + std::string(kScope) + "}", "missing field `handle`"},
      {R"({"action":"export","scope":)" + std::string(kScope) + R"(,"zeta":1})",
       "unknown field `zeta`, expected `scope` or `handle`"},
      {R"({"action":"export","b":1,"a":1})", "unknown field `a`, expected `scope` or `handle`"},
      {R"({"action":"begin_target"})", "missing field `runtimeFamilyId`"},
      {R"(["preview_file"])", "invalid length 0, expected struct variant PairingRequest::PreviewFile with 1 element"},
      {R"(["join_target","a"])", "invalid length 1, expected struct variant PairingRequest::JoinTarget with 3 elements"},
      {R"({"action":"list","scope":"source"})", "invalid type: string \"source\", expected struct PairingScope"},
      {R"({"action":"list","scope":{"role":"source","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","x":"y"}})",
       "unknown field `x`, expected one of `role`, `runtimeFamilyId`, `runtimeNetworkLaneId`"},
      {R"({"action":"list","scope":["a","b","c","d"]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"action":"list","scope":["a","b"]})", "invalid length 2, expected struct PairingScope with 3 elements"},
      {R"({"action":"preview_file","fileName":null})", "invalid type: null, expected a string"},
      {R"({"action":"begin_target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","stores":"profiles","replicaExpiresAt":1,"confirmation":""})",
       "invalid type: string \"profiles\", expected a sequence"},
      {R"({"action":"begin_target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","stores":["a",1],"replicaExpiresAt":1,"confirmation":""})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;

  // The expiry takes any signed 64-bit integer, and nothing else.
  const std::string head =
      R"({"action":"begin_target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","stores":[],"confirmation":"","replicaExpiresAt":)";
  EXPECT_EQ(refusal(head + "-5}"), "read");
  // The first value is one above the signed 64-bit maximum. 1e3 is a whole number, but its
  // exponent form is refused like 1.5, and a quoted number is a string.
  for (const std::string& bad : std::vector<std::string>{"9223372036854775808", "1.5", "1e3", "\"5\""}) {
    EXPECT_NE(refusal(head + bad + "}"), "read") << bad;
    // A refusal alone could come from another field, so the message must also name the integer
    // type.
    EXPECT_NE(refusal(head + bad + "}").find("i64"), std::string::npos) << bad;
  }
  // A confirm's two fingerprints are judged by the checks, not the reader.
  const std::string confirm = R"({"action":"confirm","scope":)" + std::string(kScope) + R"(,"handle":")" + kHex +
                              R"(","displayedFingerprint":")" + kHex + R"(","independentlyCompared":true})";
  // The scope, handle and displayed fingerprint are well formed here, which leaves the boolean as
  // the one fault: independentlyCompared carries a fingerprint as text, not a yes or no.
  EXPECT_EQ(refusal(confirm), "invalid type: boolean `true`, expected a string");
}

TEST(PairingRequestChecks, DecideBeforeThisSystemRefuses) {
  // The half second matters to the expiry limits. Against this clock t + 300 lies 299.5 seconds
  // ahead and is invalid, while t + 301 lies 300.5 ahead and passes. At the far end t + 7'776'000
  // passes and one second more does not.
  const UtcTime now = *UtcTime::from_parts(1'800'000'000, 500'000'000);
  // No row expects "ok". The text goes through request first, so a row that fails to read is
  // reported there and not mistaken for a refusal by the checks.
  auto check = [&](std::string_view text) {
    auto ran = run_native_replica_pairing(request(text), "dacc_1", now);
    return ran ? std::string("ok") : ran.error().message;
  };
  const std::string invalid(kInvalidPairingRequest);
  const std::string refused(kPairingUnavailable);
  // Stores is pasted in as raw JSON and family goes unescaped between quotes, so a caller must
  // pass text that stays valid JSON.
  auto begin = [](std::int64_t expiry, std::string stores, std::string family = "chatterly") {
    return R"({"action":"begin_target","runtimeFamilyId":")" + family +
           R"(","runtimeNetworkLaneId":"local","stores":)" + stores +
           R"(,"replicaExpiresAt":)" + std::to_string(expiry) + R"(,"confirmation":"START READ-ONLY TARGET PAIRING"})";
  };
  const std::int64_t t = 1'800'000'000;
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Rows that expect `refused` have passed the checks; the others break one rule. Stores must be
  // non-empty, known by exact spelling, without repeats, and with continuity_application_state
  // before profiles. A family may have 128 bytes but not 129, and no space or accented letter. An
  // expiry of INT64_MAX has its own message. Replacing one digit of the handle with "A" keeps its
  // length at 64, so the case is what fails. Two well-formed fingerprints that differ are invalid,
  // and a confirmation phrase in lower case is too.
  const std::vector<Case> cases = {
      {R"({"action":"prepare_files"})", refused},
      {begin(t + 300, R"(["profiles"])"), invalid},
      {begin(t + 301, R"(["profiles"])"), refused},
      {begin(t + 7'776'000, R"(["continuity_application_state"])"), refused},
      {begin(t + 7'776'001, R"(["profiles"])"), invalid},
      {begin(t + 1000, R"(["continuity_application_state","profiles"])"), refused},
      {begin(t + 1000, R"(["profiles","continuity_application_state"])"), invalid},
      {begin(t + 1000, R"(["profiles","profiles"])"), invalid},
      {begin(t + 1000, R"([])"), invalid},
      {begin(t + 1000, R"(["Profiles"])"), invalid},
      {begin(t + 1000, R"(["profiles"])", std::string(128, 'f')), refused},
      {begin(t + 1000, R"(["profiles"])", std::string(129, 'f')), invalid},
      {begin(t + 1000, R"(["profiles"])", "a b"), invalid},
      {begin(t + 1000, R"(["profiles"])", "caf\u00e9"), invalid},
      {begin(INT64_MAX, R"(["profiles"])"), std::string(kInvalidReplicaExpiry)},
      {R"({"action":"preview_file","fileName":")" + kFile + R"("})", refused},
      {R"({"action":"preview_file","fileName":"rpcf_)" + std::string(32, 'A') + R"(.quillmarsh-replica.json"})", invalid},
      {R"({"action":"preview_file","fileName":"rpcf_)" + std::string(31, '0') + R"(.quillmarsh-replica.json"})", invalid},
      {R"({"action":"preview_file","fileName":"rpcf_)" + std::string(32, '0') + R"(.json"})", invalid},
      {R"({"action":"join_target","fileName":")" + kFile + R"(","candidateDigest":")" + kHex +
           R"(","confirmation":"JOIN READ-ONLY TARGET PAIRING"})",
       refused},
      {R"({"action":"export","scope":)" + std::string(kScope) + R"(,"handle":")" + kHex.substr(1) + "A" + R"("})",
       invalid},
      {R"({"action":"export","scope":)" + std::string(kScope) + R"(,"handle":")" + kHex + "a" + R"("})", invalid},
      {R"({"action":"review","scope":{"role":"Source","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"},"handle":")" +
           kHex + R"("})",
       invalid},
      {R"({"action":"confirm","scope":)" + std::string(kScope) + R"(,"handle":")" + kHex +
           R"(","displayedFingerprint":")" + kHex + R"(","independentlyCompared":")" + std::string(64, 'b') + R"("})",
       invalid},
      {R"({"action":"confirm","scope":)" + std::string(kScope) + R"(,"handle":")" + kHex +
           R"(","displayedFingerprint":")" + kHex + R"(","independentlyCompared":")" + kHex + R"("})",
       refused},
      {R"({"action":"retire_expired","scope":)" + std::string(kScope) + R"(,"confirmation":"retire expired local pairings"})",
       invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.outcome) << c.text;

  // This request has no fields to check, so the outcomes below depend on the second argument
  // alone.
  const auto prepare = request(R"({"action":"prepare_files"})");
  // 256 bytes is the longest accepted value; 257 and the empty string are invalid, with the same
  // message as bad contents.
  EXPECT_EQ(run_native_replica_pairing(prepare, std::string(256, 'd'), now).error().message, refused);
  EXPECT_EQ(run_native_replica_pairing(prepare, std::string(257, 'd'), now).error().message, invalid);
  EXPECT_EQ(run_native_replica_pairing(prepare, "", now).error().message, invalid);
}

// The scope of a pairing: the role exactly, and each id 1 to 128 bytes of
// letters, digits, "-", ".", ":" or "_", with no rule on the first.
TEST(PairingScopeCheck, RoleAndRuntimeIds) {
  const std::string invalid(kInvalidPairingRequest);
  struct Case {
    PairingScope scope;
    bool passes;
  };
  // The passing rows cover the permitted punctuation in first place and the full length of 128.
  // The others break one part each, so a failure points at that part.
  const Case cases[] = {
      {{"source", "f", "l"}, true},
      {{"target", "-family", "_lane"}, true},
      {{"target", ".x:y", std::string(128, 'z')}, true},
      {{"Source", "f", "l"}, false},
      {{"", "f", "l"}, false},
      {{"source", "", "l"}, false},
      {{"source", "f", ""}, false},
      {{"source", std::string(129, 'f'), "l"}, false},
      {{"source", "f", std::string(129, 'l')}, false},
      {{"source", "a/b", "l"}, false},
      {{"source", "f", "a b"}, false},
  };
  for (const auto& c : cases) {
    auto checked = validate_pairing_scope(c.scope);
    EXPECT_EQ(static_cast<bool>(checked), c.passes) << c.scope.role << " " << c.scope.runtimeFamilyId;
    // The error exists only on a refusal. It must be the message that the request checks give, so
    // a caller sees no difference between a bad scope and other bad contents.
    if (!checked) {
      EXPECT_EQ(checked.error().message, invalid);
    }
  }
}

}  // namespace pairing_request_test
}  // namespace
}  // namespace quillmarsh::replicas
