// The device-native challenge and session bootstrap as read from an answer's
// text and from an answer already parsed: shape only, every key known, every
// required key present, each of its kind.

#include "core/session/device_native_records.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;

const std::string kChallenge =
    R"({"contractFamily":"userauth-device-native-session-refresh-challenge","contractVersion":"1",)"
    R"("challengeId":"dnrf1.a.b","nonce":"n","requestMethod":"POST",)"
    R"("requestPath":"/api/device-native/session-refresh/complete","requestBodySha256":"sha256:00",)"
    R"("expiresAt":"2029-06-01T00:01:00Z"})";

// Reads through both roads; a failure gives the reader's text, prefixed "!".
template <class T>
std::pair<std::string, std::string> both(json::Read<T> (*text_reader)(std::string_view),
                                         json::Read<T> (*value_reader)(json::Value&&), const std::string& body,
                                         std::string (*show)(const T&)) {
  auto from_text = text_reader(body);
  std::string text = from_text ? show(*from_text) : "!" + from_text.error().message;
  auto parsed = json::parse(body);
  if (!parsed) return {text, "!unparsed"};
  auto from_value = value_reader(std::move(*parsed));
  std::string value = from_value ? show(*from_value) : "!" + from_value.error().message;
  return {text, value};
}

std::string show_challenge(const DeviceNativeChallenge& c) { return c.challengeId + "|" + c.expiresAt; }

std::pair<std::string, std::string> challenge(const std::string& body) {
  return both<DeviceNativeChallenge>(parse_device_native_challenge, device_native_challenge_from_json_value, body,
                                     show_challenge);
}

std::string with(std::string body, const std::string& from, const std::string& to) {
  const auto at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return body.replace(at, from.size(), to);
}

TEST(DeviceNativeChallengeRecord, ReadsShapeOnlyInBothForms) {
  const std::string kUnknown =
      "!unknown field `Challengeid`, expected one of `contractFamily`, `contractVersion`, `challengeId`, `nonce`, "
      "`requestMethod`, `requestPath`, `requestBodySha256`, `expiresAt`";
  const struct {
    const char* what;
    std::string body;
    std::string from_text;
    std::string from_value;
  } rows[] = {
      {"as sent", kChallenge, "dnrf1.a.b|2029-06-01T00:01:00Z", "dnrf1.a.b|2029-06-01T00:01:00Z"},
      {"empty texts read; values are the user's to check", with(kChallenge, R"("dnrf1.a.b")", R"("")"),
       "|2029-06-01T00:01:00Z", "|2029-06-01T00:01:00Z"},
      {"a ninth key, even null", with(kChallenge, "{", R"({"extra":null,)"),
       "!unknown field `extra`, expected one of `contractFamily`, `contractVersion`, `challengeId`, `nonce`, "
       "`requestMethod`, `requestPath`, `requestBodySha256`, `expiresAt`",
       "!unknown field `extra`, expected one of `contractFamily`, `contractVersion`, `challengeId`, `nonce`, "
       "`requestMethod`, `requestPath`, `requestBodySha256`, `expiresAt`"},
      {"a key in another case", with(kChallenge, "\"challengeId\"", "\"Challengeid\""),
       kUnknown + "", kUnknown},
      {"version as a number", with(kChallenge, R"("contractVersion":"1")", R"("contractVersion":1)"),
       "!invalid type: integer `1`, expected a string",
       "!invalid type: integer `1`, expected a string"},
      {"null", with(kChallenge, R"("nonce":"n")", R"("nonce":null)"),
       "!invalid type: null, expected a string", "!invalid type: null, expected a string"},
      {"missing expiry", with(kChallenge, R"(,"expiresAt":"2029-06-01T00:01:00Z")", ""),
       "!missing field `expiresAt`", "!missing field `expiresAt`"},
      {"missing nonce and expiry: the earlier is named",
       with(with(kChallenge, R"(,"expiresAt":"2029-06-01T00:01:00Z")", ""), R"("nonce":"n",)", ""),
       "!missing field `nonce`", "!missing field `nonce`"},
      {"a key twice: the text refuses, the parsed value keeps the later",
       with(kChallenge, "}", R"(,"expiresAt":"later"})"),
       "!duplicate field `expiresAt`", "dnrf1.a.b|later"},
      {"array of eight", R"(["f","1","id","n","POST","/p","d","e"])", "id|e", "id|e"},
      {"array of seven", R"(["f","1","id","n","POST","/p","d"])",
       "!invalid length 7, expected struct DeviceNativeChallenge with 8 elements",
       "!invalid length 7, expected struct DeviceNativeChallenge with 8 elements"},
      {"array of nine", R"(["f","1","id","n","POST","/p","d","e","x"])", "!trailing characters",
       "!invalid length 9, expected fewer elements in array"},
      {"a line feed after", kChallenge + "\n", "dnrf1.a.b|2029-06-01T00:01:00Z", "dnrf1.a.b|2029-06-01T00:01:00Z"},
      {"a string", R"("text")", "!invalid type: string \"text\", expected struct DeviceNativeChallenge",
       "!invalid type: string \"text\", expected struct DeviceNativeChallenge"},
      {"null value", "null", "!invalid type: null, expected struct DeviceNativeChallenge",
       "!invalid type: null, expected struct DeviceNativeChallenge"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [text, value] = challenge(row.body);
    EXPECT_EQ(text, row.from_text);
    EXPECT_EQ(value, row.from_value);
  }
  // A second record after the first is refused by the text reader.
  EXPECT_FALSE(parse_device_native_challenge(kChallenge + kChallenge));
  EXPECT_FALSE(parse_device_native_challenge(kChallenge + " x"));
}

const std::string kBootstrap =
    R"({"contractFamily":"userauth-device-native-session-refresh","contractVersion":"1","principalId":"prn_0001",)"
    R"("accountSpaceId":"as_0001","accountSpaceRevision":3,"actorRegistrationId":"reg-0001",)"
    R"("deviceCredentialId":"dnc_1","accessToken":"tok","routingAttestation":"ra","deviceId":"dev",)"
    R"("appInstanceId":"inst-0001","applicationId":"app","platform":"linux","signerIdentity":"CN=T",)"
    R"("assuranceClass":"device_key_unattested_desktop","runtimeFamilies":["home"],)"
    R"("keysteadAuthorityGranted":false,"keysteadHostPresencePublicKey":"","keysteadHostPresenceProvider":"",)"
    R"("keysteadHostPresenceAssuranceClass":"","keysteadHostPresenceVerifiedAt":"",)"
    R"("expiresAt":"2029-06-08T00:00:00Z"})";

std::string show_bootstrap(const DeviceNativeSessionBootstrap& b) {
  std::string out = std::to_string(b.accountSpaceRevision) + "|" + b.deviceCredentialId.value_or("none") + "|" +
                    b.routingAttestation.value_or("none") + "|" + std::string(b.accessToken.view()) + "|" +
                    std::to_string(b.runtimeFamilies.size()) + "|" + (b.keysteadAuthorityGranted ? "true" : "false");
  return out;
}

std::pair<std::string, std::string> bootstrap(const std::string& body) {
  return both<DeviceNativeSessionBootstrap>(parse_device_native_session_bootstrap,
                                            device_native_session_bootstrap_from_json_value, body, show_bootstrap);
}

// The first part of a reader's failure, before any position.
std::string head(const std::string& read) { return read.substr(0, read.find(" at line ")); }

TEST(DeviceNativeSessionBootstrapRecord, ReadsKindsAndPresence) {
  const std::string as_sent = "3|dnc_1|ra|tok|1|false";
  const struct {
    const char* what;
    std::string body;
    std::string expected;  // the same through both roads, positions left aside
  } rows[] = {
      {"as sent", kBootstrap, as_sent},
      {"both optional keys absent",
       with(with(kBootstrap, R"("deviceCredentialId":"dnc_1",)", ""), R"("routingAttestation":"ra",)", ""),
       "3|none|none|tok|1|false"},
      {"credential id null", with(kBootstrap, R"("dnc_1")", "null"), "3|none|ra|tok|1|false"},
      {"attestation null", with(kBootstrap, R"("ra")", "null"), "!invalid type: null, expected a string"},
      {"attestation empty", with(kBootstrap, R"("ra")", R"("")"), "3|dnc_1||tok|1|false"},
      {"no runtime families", with(kBootstrap, R"("runtimeFamilies":["home"],)", ""),
       "!missing field `runtimeFamilies`"},
      {"empty runtime families", with(kBootstrap, R"(["home"])", "[]"), "3|dnc_1|ra|tok|0|false"},
      {"null runtime family", with(kBootstrap, R"(["home"])", "[null]"), "!invalid type: null, expected a string"},
      {"no authority flag", with(kBootstrap, R"("keysteadAuthorityGranted":false,)", ""),
       "!missing field `keysteadAuthorityGranted`"},
      {"authority flag as text", with(kBootstrap, R"(:false,)", R"(:"false",)"),
       "!invalid type: string \"false\", expected a boolean"},
      {"authority flag true", with(kBootstrap, R"(:false,)", R"(:true,)"), "3|dnc_1|ra|tok|1|true"},
      {"revision 0", with(kBootstrap, R"(:3,)", R"(:0,)"), "0|dnc_1|ra|tok|1|false"},
      {"largest revision", with(kBootstrap, R"(:3,)", R"(:18446744073709551615,)"),
       "18446744073709551615|dnc_1|ra|tok|1|false"},
      {"negative revision", with(kBootstrap, R"(:3,)", R"(:-1,)"),
       "!invalid value: integer `-1`, expected u64"},
      {"fraction", with(kBootstrap, R"(:3,)", R"(:1.5,)"), "!invalid type: floating point `1.5`, expected u64"},
      {"exponent", with(kBootstrap, R"(:3,)", R"(:1e3,)"), "!invalid type: floating point `1000.0`, expected u64"},
      {"revision past u64", with(kBootstrap, R"(:3,)", R"(:18446744073709551616,)"),
       "!invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"an unknown key", with(kBootstrap, "{", R"({"actorBaseUrl":"https://actor.example",)"),
       "!unknown field `actorBaseUrl`, expected one of `contractFamily`, `contractVersion`, `principalId`, "
       "`accountSpaceId`, `accountSpaceRevision`, `actorRegistrationId`, `deviceCredentialId`, `accessToken`, "
       "`routingAttestation`, `deviceId`, `appInstanceId`, `applicationId`, `platform`, `signerIdentity`, "
       "`assuranceClass`, `runtimeFamilies`, `keysteadAuthorityGranted`, `keysteadHostPresencePublicKey`, "
       "`keysteadHostPresenceProvider`, `keysteadHostPresenceAssuranceClass`, `keysteadHostPresenceVerifiedAt`, "
       "`expiresAt`"},
      {"a key in another case", with(kBootstrap, "\"accessToken\"", "\"AccessToken\""),
       "!unknown field `AccessToken`, expected one of `contractFamily`, `contractVersion`, `principalId`, "
       "`accountSpaceId`, `accountSpaceRevision`, `actorRegistrationId`, `deviceCredentialId`, `accessToken`, "
       "`routingAttestation`, `deviceId`, `appInstanceId`, `applicationId`, `platform`, `signerIdentity`, "
       "`assuranceClass`, `runtimeFamilies`, `keysteadAuthorityGranted`, `keysteadHostPresencePublicKey`, "
       "`keysteadHostPresenceProvider`, `keysteadHostPresenceAssuranceClass`, `keysteadHostPresenceVerifiedAt`, "
       "`expiresAt`"},
      {"array of 22",
       R"(["f","1","p","as_1",7,"r",null,"tok","ra","d","i","a","linux","s","c",["home"],false,"","","","","e"])",
       "7|none|ra|tok|1|false"},
      {"array of 21",
       R"(["f","1","p","as_1",7,"r",null,"tok","ra","d","i","a","linux","s","c",["home"],false,"","","",""])",
       "!invalid length 21, expected struct DeviceNativeSessionBootstrap with 22 elements"},
      {"array with null attestation",
       R"(["f","1","p","as_1",7,"r",null,"tok",null,"d","i","a","linux","s","c",["home"],false,"","","","","e"])",
       "!invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [text, value] = bootstrap(row.body);
    EXPECT_EQ(head(text), row.expected);
    EXPECT_EQ(value, row.expected);
  }
  // 23 elements: the text reader finds trailing characters, the value reader too many.
  const auto [text23, value23] = bootstrap(
      R"(["f","1","p","as_1",7,"r",null,"tok","ra","d","i","a","linux","s","c",["home"],false,"","","","","e","x"])");
  EXPECT_TRUE(text23.starts_with("!")) << text23;
  EXPECT_TRUE(value23.starts_with("!")) << value23;
  // A key twice: refused in text, the later value kept once parsed.
  const auto [dup_text, dup_value] = bootstrap(with(kBootstrap, "}", R"(,"accessToken":"later"})"));
  EXPECT_EQ(head(dup_text), "!duplicate field `accessToken`");
  EXPECT_EQ(dup_value, "3|dnc_1|ra|later|1|false");
}

}  // namespace
}  // namespace quillmarsh::session
