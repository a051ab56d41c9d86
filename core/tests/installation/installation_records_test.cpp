// The installation's records: the account service's installation record,
// the custody policy, the broker installation evidence with its checks, and
// the protected P-256 helper's answer with its bounded output reader.

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/helper_response.hpp"
#include "core/installation/installation_record.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace quillmarsh::installation {
namespace {

namespace fs = std::filesystem;
namespace t = quillmarsh::testing;
using json::Value;

// Only the first match is changed, and the caller's text stays as it was because it is taken by
// value. A pattern that is absent is recorded as a test failure, since a refusal case would
// otherwise run on unchanged input without saying why.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The nineteen values stand without brackets so that a test can wrap them in square brackets, or
// first cut one off or add one. Their order is the record's array form and must match the keys in
// record_object(): the last four are protocolVersion 3, vaultSchemaVersion 3,
// minimumReadableVaultSchemaVersion 3 and releaseSequence 7.
const std::string kRecordValues =
    R"("quillmarsh.desktop.account-service.windows-installation.v2","inst-1","AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
    R"("C:\\Q\\svc.exe","aa","C:\\Q\\ids.json","bb","C:\\Q\\actor.json","cc","C:\\Q\\presence.json","dd",)"
    R"("C:\\Q\\binding.json","ee","C:\\S\\v3.enc","C:\\S\\v2.enc",3,3,3,7)";

// Builds the object form from the same values as the array form, so the two can be compared for
// equality. The output is compact, and the replacements in the test below match that spelling,
// with no space after a colon.
std::string record_object() {
  static const char* keys[] = {"contract", "installationIdentity", "installationNonce", "servicePath", "serviceSha256",
                               "executableIdentitiesPath", "executableIdentitiesSha256", "actorTrustKeysPath",
                               "actorTrustKeysSha256", "keysteadPresenceTrustKeysPath",
                               "keysteadPresenceTrustKeysSha256", "authorityBindingPath", "authorityBindingSha256",
                               "vaultPath", "legacyVaultPath", "protocolVersion", "vaultSchemaVersion",
                               "minimumReadableVaultSchemaVersion", "releaseSequence"};
  // The loop runs over the values and uses the same index for the keys, so a value added to
  // kRecordValues needs its key at the same place, or the index runs past the end of the keys.
  auto values = json::parse("[" + kRecordValues + "]").value().as_array();
  Value::Object o;
  for (std::size_t i = 0; i < values.size(); ++i) o.emplace(keys[i], values[i]);
  return json::write_compact(Value(std::move(o)));
}

TEST(InstallationRecordReader, FormsAndRefusals) {
  const std::string object = record_object();
  // A final newline is accepted, while a second value after the record is among the refusals
  // further down.
  auto read = deserialize_windows_installation_record(object + "\n");
  ASSERT_TRUE(read) << read.error().sentence();
  EXPECT_EQ(read->servicePath, "C:\\Q\\svc.exe");
  EXPECT_EQ(read->releaseSequence, 7u);
  auto array = deserialize_windows_installation_record("[" + kRecordValues + "]");
  ASSERT_TRUE(array);
  // Both forms must yield equal records, so a field moved in the array form without its key shows
  // up here.
  EXPECT_EQ(*array, *read);
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number. One more than that
  // stands among the refusals below.
  EXPECT_TRUE(deserialize_windows_installation_record(
      replaced(object, "\"releaseSequence\":7", "\"releaseSequence\":18446744073709551615")));
  // The reader judges the type and range of protocolVersion, not whether the version is supported:
  // 4 is read as readily as 3, so a caller that needs a certain version has to compare it itself.
  EXPECT_TRUE(deserialize_windows_installation_record(
      replaced(object, "\"protocolVersion\":3", "\"protocolVersion\":4")));
  // Each entry spoils a good record in one way: an unknown, misspelt, missing or null member, a
  // number out of range or written as 3.0, an array of 18 or 20 values, text after the record, a
  // byte order mark before it, or no text. 65536 is one more than 16 bits can hold. Member names
  // are matched with their case, so ServicePath is refused.
  const std::vector<std::string> bad = {
      replaced(object, "{", "{\"comment\":\"x\","),
      replaced(object, "\"servicePath\"", "\"ServicePath\""),
      replaced(object, "\"legacyVaultPath\":\"C:\\\\S\\\\v2.enc\",", ""),
      replaced(object, "\"legacyVaultPath\":\"C:\\\\S\\\\v2.enc\"", "\"legacyVaultPath\":null"),
      replaced(object, "\"protocolVersion\":3", "\"protocolVersion\":65536"),
      replaced(object, "\"protocolVersion\":3", "\"protocolVersion\":-1"),
      replaced(object, "\"protocolVersion\":3", "\"protocolVersion\":3.0"),
      replaced(object, "\"releaseSequence\":7", "\"releaseSequence\":18446744073709551616"),
      "[" + replaced(kRecordValues, ",7", "") + "]",
      "[" + kRecordValues + ",1]",
      object + "{}",
      "\xEF\xBB\xBF" + object,
      "",
  };
  for (const auto& text : bad) EXPECT_FALSE(deserialize_windows_installation_record(text)) << text;
  // The message gives the count found and the count wanted, so adding a field to the record
  // changes the 19 here as well as the values and keys above.
  EXPECT_EQ(deserialize_windows_installation_record(R"(["c"])").error().message,
            "invalid length 1, expected struct WindowsInstallationRecord with 19 elements");
}

TEST(CustodyPolicyReader, FormsAndRefusals) {
  // The first component is an object and the second an array, so one list may mix both forms.
  const std::string object =
      R"({"contract":"quillmarsh.desktop.windows-sensitive-custody-policy.v1","version":1,)"
      R"("custodyMode":"appcontainer_tpm_user_presence","installationIdentity":"inst","installationNonce":"n",)"
      R"("appContainerSidSha256":"s","stateRoot":"C:\\State","components":[)"
      R"({"role":"foreground","path":"C:\\Q\\desktop.exe","sha256":"a"},["custody_helper","C:\\Q\\helper.exe","b"]]})";
  auto policy = deserialize_windows_custody_policy(object);
  ASSERT_TRUE(policy) << policy.error().sentence();
  ASSERT_EQ(policy->components.size(), 2u);
  EXPECT_EQ(policy->components[1].role, "custody_helper");
  // Here the policy itself and both components are arrays, and the result must still equal the one
  // read from the object.
  auto array = deserialize_windows_custody_policy(
      R"(["quillmarsh.desktop.windows-sensitive-custody-policy.v1",1,"appcontainer_tpm_user_presence","inst","n","s",)"
      R"("C:\\State",[["foreground","C:\\Q\\desktop.exe","a"],["custody_helper","C:\\Q\\helper.exe","b"]]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *policy);
  // As with the installation record, the reader checks form and range and leaves the meaning of
  // the version number to its callers.
  EXPECT_TRUE(deserialize_windows_custody_policy(replaced(object, "\"version\":1", "\"version\":2")));
  // The strictness reaches into the nested components: an extra member or a repeated role inside
  // one refuses the whole policy. The two bare arrays have 7 and 9 values, one on either side of
  // the required 8.
  const std::vector<std::string> bad = {
      replaced(object, "{\"contract\"", "{\"comment\":1,\"contract\""),
      replaced(object, "\"sha256\":\"a\"", "\"sha256\":\"a\",\"extra\":1"),
      replaced(object, "\"version\":1", "\"version\":70000"),
      replaced(object, "\"version\":1", "\"version\":-1"),
      replaced(object, "\"stateRoot\":\"C:\\\\State\"", "\"stateRoot\":null"),
      replaced(object, "{\"role\":\"foreground\"", "{\"role\":\"x\",\"role\":\"foreground\""),
      R"(["c",1,"m","i","n","s","r"])",
      R"(["c",1,"m","i","n","s","r",[],1])",
      object + "x",
  };
  for (const auto& text : bad) EXPECT_FALSE(deserialize_windows_custody_policy(text)) << text;
  EXPECT_EQ(deserialize_windows_custody_policy("[]").error().message,
            "invalid length 0, expected struct WindowsCustodyPolicy with 8 elements");
}

// ---- broker installation evidence ---------------------------------------------

std::string failure_text(const Outcome<void>& r) { return r ? "accepted" : r.error().message; }

// A small installation on disk with evidence that matches it; a test then spoils either the files
// or the evidence. The temporary folder has to stay the first member, since members are
// initialised in declaration order and the three paths are built from it.
struct BrokerScene {
  t::TempFolder temp;
  fs::path foreground = temp.path() / "app" / "quillmarsh-desktop";
  fs::path helper = temp.path() / "app" / "quillmarsh-keystead-broker-helper";
  // The part below the temporary folder is where verify_broker_installation() looks under
  // LOCALAPPDATA, so it can't be renamed freely: SetUpCheckUnderLocalAppData points that variable
  // at this folder.
  fs::path evidence_file = temp.path() / "Quillmarsh" / "Broker" / "broker-installation.json";
  BrokerInstallationEvidence evidence;
  BrokerScene() {
    fs::create_directories(foreground.parent_path());
    fs::create_directories(evidence_file.parent_path());
    t::write_file(foreground, "desktop program");
    t::write_file(helper, "broker helper program");
    // The values are given by position and so follow the field order of
    // BrokerInstallationEvidence. The handler path equals the foreground path, and the digests are
    // taken from the same texts as written above: changing a text in one place alone makes
    // check_broker_installation() fail. The two texts must also differ, because equal digests are
    // refused as ambiguous.
    evidence = {"quillmarsh.desktop.keystead-broker-installation.v3",
                3,
                "com.tarnwick.desktop.quillmarsh",
                "quillmarsh-keystead-broker-windows",
                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                65554,
                "windows",
                "quillmarsh",
                foreground.string(),
                "Quillmarsh Keystead Broker",
                {"foreground", foreground.string(), t::sha256_hex("desktop program")},
                {"broker_helper", helper.string(), t::sha256_hex("broker helper program")}};
    save();
  }
  // The constructor calls this once. A later change to the evidence stays in memory and is not
  // seen by read_failure() until it is saved again.
  void save() const { t::write_file(evidence_file, serialize_broker_installation_evidence(evidence)); }
  // Goes through the file, unlike failure_text(), whose caller validates the evidence in memory.
  std::string read_failure() const {
    auto r = read_broker_installation_evidence(evidence_file, "windows");
    return r ? "accepted" : r.error().message;
  }
};

TEST(BrokerEvidence, ReaderForms) {
  BrokerScene s;
  const std::string text = serialize_broker_installation_evidence(s.evidence);
  auto read = deserialize_broker_installation_evidence(text + "\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, s.evidence);
  // The second platform member holds the good value, so the repeat itself is the reason for the
  // refusal.
  EXPECT_FALSE(deserialize_broker_installation_evidence(replaced(text, "\"platform\"", "\"platform\":\"x\",\"platform\"")));
  EXPECT_FALSE(deserialize_broker_installation_evidence(replaced(text, "\"role\":\"foreground\"", "\"role\":\"foreground\",\"x\":1")));
  // 65536 is one past 16 bits, and on the next line a quoted "3" is not converted to a number.
  EXPECT_FALSE(deserialize_broker_installation_evidence(replaced(text, "\"protocolVersion\":3", "\"protocolVersion\":65536")));
  EXPECT_FALSE(deserialize_broker_installation_evidence(replaced(text, "\"protocolVersion\":3", "\"protocolVersion\":\"3\"")));
  EXPECT_FALSE(deserialize_broker_installation_evidence(
      replaced(text, "\"installationNonce\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"", "\"installationNonce\":null")));
  EXPECT_FALSE(deserialize_broker_installation_evidence(text + "1"));
  // An empty array is taken as the array form with 0 of its 12 values, not as a wrong type.
  EXPECT_EQ(deserialize_broker_installation_evidence("[]").error().message,
            "invalid length 0, expected struct BrokerInstallationEvidence with 12 elements");
}

TEST(BrokerEvidence, FileBounds) {
  BrokerScene s;
  EXPECT_EQ(s.read_failure(), "accepted");
  // An empty file fails before its contents are parsed, with the same message as a file that is
  // too large or is a link.
  t::write_file(s.evidence_file, "");
  EXPECT_EQ(s.read_failure(), "broker installation evidence identity is invalid");
  t::write_file(s.evidence_file, std::string(65537, ' '));
  EXPECT_EQ(s.read_failure(), "broker installation evidence identity is invalid");
  // 65536 bytes is the largest size let through: the spaces reach the parser, which finds no
  // evidence in them and gives the other message. At 65537 the size check has already stopped the
  // read.
  t::write_file(s.evidence_file, std::string(65536, ' '));
  EXPECT_EQ(s.read_failure(), "broker installation evidence is invalid");
  fs::remove(s.evidence_file);
  EXPECT_EQ(s.read_failure(), "broker installation evidence is unavailable");
  // The link's target holds good evidence, so the refusal comes from the link. Its path is free
  // because the file was removed above.
  t::write_file(s.temp.path() / "real.json", serialize_broker_installation_evidence(s.evidence));
  fs::create_symlink(s.temp.path() / "real.json", s.evidence_file);
  EXPECT_EQ(s.read_failure(), "broker installation evidence identity is invalid");
}

TEST(BrokerEvidence, ValueRules) {
  // One way to spoil good evidence, with the message of the rule that must catch it.
  struct Case {
    const char* expected;
    std::function<void(BrokerInstallationEvidence&)> bend;
  };
  // Several rules have messages of their own, so the table also fixes which rule speaks. A nonce
  // with padding is malformed, while one of the wrong length is told as a product mismatch. A
  // protocol handler equal to the helper's path is a mismatch too, since the handler has to be the
  // foreground program.
  const std::vector<Case> cases = {
      {"broker installation nonce is invalid", [](auto& e) { e.installationNonce += "="; }},
      {"broker installation evidence does not match this product",
       [](auto& e) { e.installationNonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
      {"broker installation evidence does not match this product", [](auto& e) { e.protocolVersion = 2; }},
      {"broker installation evidence does not match this product", [](auto& e) { e.releaseSequence = 0; }},
      {"broker installation evidence does not match this product",
       [](auto& e) { e.installationIdentity = "quillmarsh-ab"; }},
      {"broker installation evidence does not match this product", [](auto& e) { e.platform = "linux"; }},
      {"broker installation evidence does not match this product", [](auto& e) { e.supervisionId = "Other"; }},
      {"broker installation evidence does not match this product",
       [](auto& e) { e.protocolHandlerPath = e.brokerHelper.path; }},
      {"broker installation component evidence is invalid",
       [](auto& e) {
         // Digests must be written in lower case. toupper leaves digits as they are, so this case
         // depends on the digest holding at least one letter from a to f.
         for (char& c : e.foreground.sha256) c = static_cast<char>(std::toupper(c));
       }},
      {"broker installation component evidence is invalid", [](auto& e) { e.brokerHelper.role = "foreground"; }},
      {"broker installation component mapping is ambiguous",
       [](auto& e) { e.brokerHelper.sha256 = e.foreground.sha256; }},
  };
  for (const auto& c : cases) {
    // A fresh scene for each case keeps one change from carrying over into the next.
    BrokerScene s;
    c.bend(s.evidence);
    EXPECT_EQ(failure_text(validate_broker_installation_evidence(s.evidence, "windows")), c.expected);
  }
  BrokerScene s;
  EXPECT_EQ(validate_broker_installation_evidence(s.evidence, "plan9").error().message, "broker installation evidence does not match this product");
  EXPECT_EQ(broker_supervision_name("plan9").error().message, "broker platform is unsupported");
}

TEST(BrokerEvidence, PathKeys) {
  EXPECT_EQ(normalized_path_key("\\\\?\\C:/Program Files/Q.EXE"), "c:\\program files\\q.exe");
  // This comparison is narrower than the key: it overlooks the drive letter's case, the kind of
  // slash, a doubled separator and a trailing one, but not the case of folder names, so C:\Q and
  // C:\q differ on the next line.
  EXPECT_TRUE(same_installation_path("C:\\Q\\app.exe", "c:/Q//app.exe/"));
  EXPECT_FALSE(same_installation_path("C:\\Q\\app.exe", "C:\\q\\app.exe"));
  // The temporary scene ends with this statement, so what follows must not rely on its files.
  BrokerInstallationEvidence e = BrokerScene().evidence;
  e.foreground.path = "C:\\Q\\app.exe";
  e.protocolHandlerPath = e.foreground.path;
  // By the normalisation above, this path and the foreground path both reduce to c:\q\app.exe,
  // though same_installation_path() would tell them apart by case.
  e.brokerHelper.path = "\\\\?\\c:/q/APP.exe";
  // Absolute only on this platform's terms; the ambiguity is what matters here.
  EXPECT_FALSE(validate_broker_installation_evidence(e, "windows"));
}

TEST(BrokerEvidence, InstallationCheck) {
  BrokerScene s;
  const std::string handler = s.foreground.string();
  EXPECT_TRUE(check_broker_installation(s.evidence, "windows", handler, "Quillmarsh Keystead Broker"));
  EXPECT_EQ(check_broker_installation(s.evidence, "windows", "/usr/bin/other", "Quillmarsh Keystead Broker").error().message,
            "broker protocol registration or supervision is substituted");
  EXPECT_EQ(check_broker_installation(s.evidence, "windows", handler, "Other").error().message,
            "broker protocol registration or supervision is substituted");
  // The evidence keeps the digest of the old text, so the change is found by hashing the file
  // again.
  t::write_file(s.helper, "replaced helper");
  EXPECT_EQ(check_broker_installation(s.evidence, "windows", handler, "Quillmarsh Keystead Broker").error().message,
            "broker installed component digest does not match");
  fs::remove(s.helper);
  EXPECT_EQ(digest_broker_component(s.helper).error().message, "broker installed component is unavailable");
  // A missing file is unavailable, while an empty file or a link is present but not accepted as a
  // program and gets the identity message.
  t::write_file(s.helper, "");
  EXPECT_EQ(digest_broker_component(s.helper).error().message, "broker installed component identity is invalid");
  fs::remove(s.helper);
  // The link leads to a real program, the foreground one, so being a link is enough for the
  // refusal.
  fs::create_symlink(s.foreground, s.helper);
  EXPECT_EQ(digest_broker_component(s.helper).error().message, "broker installed component identity is invalid");
}

TEST(BrokerEvidence, SetUpCheckUnderLocalAppData) {
  BrokerScene s;
  const char* old = std::getenv("LOCALAPPDATA");
  // getenv returns a pointer into the environment, which the setenv and unsetenv calls below may
  // invalidate, so the value is copied first. An unset variable is kept as nullopt, distinct from
  // an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Takes the place of the registration lookup and answers with what the evidence names, so the
  // next checks turn on LOCALAPPDATA alone.
  const BrokerRegistrationReader registry = [&](const BrokerInstallationEvidence& e) -> Outcome<BrokerRegistrationFound> {
    return BrokerRegistrationFound{e.foreground.path, "Quillmarsh Keystead Broker"};
  };
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(verify_broker_installation(registry).error().message,
            "LOCALAPPDATA is required for the Quillmarsh broker helper");
  ::setenv("LOCALAPPDATA", "relative", 1);
  EXPECT_EQ(verify_broker_installation(registry).error().message, "LOCALAPPDATA must be an absolute directory");
  ::setenv("LOCALAPPDATA", s.temp.path().c_str(), 1);
  // The evidence is now found below the scene's folder, and the programs still have the digests it
  // names.
  EXPECT_TRUE(verify_broker_installation(registry));
  const BrokerRegistrationReader refusing = [](const BrokerInstallationEvidence&) -> Outcome<BrokerRegistrationFound> {
    return fail("registry says no");
  };
  // An error from the registration reader is passed on word for word, not replaced by a message
  // about substitution.
  EXPECT_EQ(verify_broker_installation(refusing).error().message, "registry says no");
  // The variable belongs to the whole process, so later tests would see the change. The checks
  // above use EXPECT, which carries on after a failure, so the restore is still reached.
  if (saved) {
    ::setenv("LOCALAPPDATA", saved->c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

// ---- protected P-256 helper answer ---------------------------------------------

TEST(HelperResponseReader, FormsAndRefusals) {
  // The text holds a single closing brace, and the replacements below rely on that to add a member
  // at the end.
  const std::string ready =
      R"({"contract":"quillmarsh.desktop.protected-p256-helper-response.v2","state":"ready","purpose":"keystead_host",)"
      R"("keyScope":"ab","publicKey":"p256:x963:AA==","custodyMechanism":"c","userPresenceMechanism":"u"})";
  auto read = read_helper_response(ready + "\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->signature, "");
  // A signature left out reads as an empty string, but an explicit null is refused, so the two are
  // not the same to the reader.
  EXPECT_FALSE(read_helper_response(replaced(ready, "}", ",\"signature\":null}")));
  EXPECT_TRUE(read_helper_response(replaced(ready, "}", ",\"signature\":\"sig\"}")));
  EXPECT_FALSE(read_helper_response(replaced(ready, "}", ",\"extra\":\"x\"}")));
  EXPECT_FALSE(read_helper_response(replaced(ready, "\"state\":\"ready\"", "\"state\":\"ready\",\"state\":\"ready\"")));
  // In the array form the signature comes last and may be dropped, so 7 or 8 values are read and 9
  // are refused. The message for a shorter array still names 8.
  auto seven = read_helper_response(R"(["c","ready","p","k","pk","cm","um"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->signature, "");
  EXPECT_TRUE(read_helper_response(R"(["c","ready","p","k","pk","cm","um","s"])"));
  EXPECT_FALSE(read_helper_response(R"(["c","ready","p","k","pk","cm","um","s","x"])"));
  EXPECT_EQ(read_helper_response(R"(["c"])").error().message,
            "invalid length 1, expected struct HelperResponse with 8 elements");
  EXPECT_FALSE(read_helper_response(ready + ready));
}

// A refusal names no key: its key members may be left out, and it reads
// through the same reader and descriptor as every answer; any other answer
// without them is refused as missing the first.
TEST(HelperResponseReader, KeyMembersMayBeAbsentOnlyInARefusal) {
  // Ends with a comma so that a row can supply the state and its other members and then close the
  // object.
  const std::string head =
      R"({"contract":"quillmarsh.desktop.protected-p256-helper-response.v2","purpose":"keystead_host","keyScope":"ab",)";
  struct Row {
    const char* what;
    std::string text;
    std::string outcome;  // the reading error, or "read"
  };
  // The refusals are cancelled, locked and unavailable. In the object form they may leave key
  // members out, but null does not stand for absence, and in the array form the places must still
  // be filled, here with empty strings. For other states the first absent member is named: the
  // ready row lacks all three and is told of publicKey.
  const std::vector<Row> rows = {
      {"a cancelled answer without key members", head + R"("state":"cancelled"})", "read"},
      {"a locked answer with one of them", head + R"("state":"locked","publicKey":""})", "read"},
      {"an unavailable answer in the array form", R"(["c","unavailable","p","k","","",""])", "read"},
      {"a cancelled answer with a null key member", head + R"("state":"cancelled","publicKey":null})",
       "invalid type: null, expected a string"},
      {"a ready answer without key members", head + R"("state":"ready"})", "missing field `publicKey`"},
      {"a signed answer without its presence mechanism",
       head + R"("state":"signed","publicKey":"p","custodyMechanism":"c","signature":"s"})",
       "missing field `userPresenceMechanism`"},
      {"a refusal in an array too short", R"(["c","cancelled","p","k"])",
       "invalid length 4, expected struct HelperResponse with 8 elements"},
  };
  for (const auto& row : rows) {
    auto read = read_helper_response(row.text);
    EXPECT_EQ(read ? std::string("read") : read.error().message, row.outcome) << row.what;
    // Reads the same text with the descriptor alone. It accepts the rows that end in a missing
    // field, so that check is added by read_helper_response(), while the null and length errors
    // come from the descriptor's own reading.
    auto direct = json::read_text(helper_response_desc(), row.text);
    EXPECT_EQ(direct.has_value(), row.outcome == "read" || row.outcome.starts_with("missing field")) << row.what;
  }
  auto cancelled = read_helper_response(head + R"("state":"cancelled"})");
  ASSERT_TRUE(cancelled);
  // The two kinds of absence differ: publicKey is left unset, while signature becomes an empty
  // string.
  EXPECT_FALSE(cancelled->publicKey);
  EXPECT_EQ(cancelled->signature, "");
}

// head copies the wanted number of zero bytes to its output, so the reader meets an answer of
// exactly that size.
Outcome<std::string> helper_output_of(std::size_t bytes) {
  platform::SpawnRequest request("/usr/bin/head", {"-c", std::to_string(bytes), "/dev/zero"});
  request.stdout_mode = platform::ChildStdio::pipe;
  auto child = platform::spawn_process(request);
  EXPECT_TRUE(child);
  auto future = start_protected_helper_output_reader(std::move(child->output()));
  // The output is drained before the child is waited for. A pipe holds a limited amount, so a
  // child with more to write would block while its parent waited for it to end.
  auto outcome = future.get();
  EXPECT_TRUE(child->wait());
  return outcome;
}

TEST(ProtectedHelperOutput, BoundedAnswer) {
  auto exact = helper_output_of(kHelperOutputMaxBytes);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kHelperOutputMaxBytes);
  // The limit itself is allowed. One byte more refuses the whole answer instead of cutting it
  // short, and no output at all is an error, not an empty answer.
  EXPECT_EQ(helper_output_of(kHelperOutputMaxBytes + 1).error().message,
            "protected presence helper output exceeded limit");
  EXPECT_EQ(helper_output_of(0).error().message, "protected presence helper output is unavailable");
}

}  // namespace
}  // namespace quillmarsh::installation
