/*
 * Exercises the two steps that carry an installation's identity across an upgrade: prepare turns
 * the old policy into a plan whose entries hold an identityAnchor, and merge moves those anchors
 * into the replacement policy. The policy travels as exact text, because its bytes are checked
 * against a SHA-256, so a test must pass the very string it hashed. The fixture keeps real program
 * files on disk, since entries are checked against them. The later tests fix the refusal texts,
 * the cause reported beside them, and the command-line mode that reads the same inputs from files.
 */
#include "account-service/src/continuity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account-service/src/installation_anchor.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

using json::Value;
namespace fs = std::filesystem;

// Shared by entry() and record_for(), so a policy and its record agree on the identity unless a
// test overwrites one of them.
const std::string kLocal = "quillmarsh-local-installation-v1";
const std::string kApp = "com.tarnwick.desktop.quillmarsh";
// Compared for equality, so a change of wording in the implementation must be made here too.
const std::string kPrepareRefused =
    "Credential-preserving upgrade requires the previous verified installation and executable. No account or vault "
    "was changed.";
const std::string kMergeRefused = "Installation continuity preflight is missing, stale, or changes an existing identity";

// Gives lower-case digits. Case matters: PrepareRefusals shows that the same digest in upper case
// is refused.
std::string sha_hex(std::string_view b) { return lower_hex_encode(crypto::sha256(b)); }

// Holds an old and a new program file, plus builders for policy entries and for the record that
// pins a policy.
class ContinuityTest : public ::testing::Test {
 protected:
  // The streams are temporaries, closed at the end of their statements, so the contents are on
  // disk before a test body runs. No newline is written; the digests in entry() cover exactly
  // these characters.
  void SetUp() override {
    old_exe_ = (dir_.path() / "old-app").string();
    new_exe_ = (dir_.path() / "new-app").string();
    std::ofstream(old_exe_) << "old program";
    std::ofstream(new_exe_) << "new program";
  }
  // The digest comes from the content argument, not from the file at path. A test can therefore
  // describe a program that differs from the one on disk, or one that does not exist.
  Value entry(const std::string& app, const std::string& path, const std::string& content) {
    return Value(Value::Object{{"applicationId", app},
                               {"installationIdentity", kLocal},
                               {"path", path},
                               {"sha256", sha_hex(content)},
                               {"keepMe", 5}});
  }
  // Pins the exact policy text. Pass the same string to prepare as well: JSON that means the same
  // but is spaced differently has another digest.
  Value record_for(const std::string& policy) {
    return Value(Value::Object{{"installationIdentity", kLocal}, {"executableIdentitiesSha256", sha_hex(policy)}});
  }
  testing::TempDir dir_;
  std::string old_exe_, new_exe_;
};

// Follows one policy through prepare, a second prepare and a merge, then alters one input at a
// time to get the merge refused. The removal of the old executable has to stay last, because the
// steps before it need that file.
TEST_F(ContinuityTest, PrepareAnchorsEveryEntryAndMergeCarriesTheAnchorOver) {
  const std::string policy = json::write_compact(Value(Value::Array{entry(kApp, old_exe_, "old program")}));
  auto plan_text = prepare_installation_continuity("windows", record_for(policy), policy, {kApp});
  ASSERT_TRUE(plan_text) << plan_text.error().message;
  // The plan text ends at its last JSON character, with no newline added.
  EXPECT_NE(plan_text->back(), '\n');
  // Members are expected in a fixed order: contract, identities, sourcePolicySha256. Searching the
  // raw text checks this, where lookups on the parsed value would not.
  EXPECT_LT(plan_text->find("\"contract\""), plan_text->find("\"identities\""));
  EXPECT_LT(plan_text->find("\"identities\""), plan_text->find("\"sourcePolicySha256\""));
  auto plan = *json::parse(*plan_text);
  // A reference into plan, so plan must stay alive and unchanged while it is in use.
  const auto& anchored = plan.find("identities")->as_array()[0];
  // keepMe stands for a member the code has no use for; preparing must pass it through with its
  // value.
  EXPECT_EQ(anchored.find("keepMe")->as_unsigned(), 5u);
  auto anchor = *json::read_value(kInstallationIdentityAnchor, *anchored.find("identityAnchor"));
  EXPECT_EQ(anchor.originalExecutable, old_exe_);
  // The id is derived from the old path, which is why it has to be stored before the upgrade:
  // deriving it from the new executable's path would start from different input.
  EXPECT_EQ(anchor.appInstanceId, derive_app_instance_id("windows", kApp, kLocal, old_exe_, 11));

  // Preparing again over the anchored policy leaves its anchors as they are.
  const std::string anchored_policy = json::write_compact(*plan.find("identities"));
  // The anchored text has other bytes than the first policy, so it needs a record of its own. The
  // empty list shows that naming previous executables is optional.
  auto again = prepare_installation_continuity("windows", record_for(anchored_policy), anchored_policy, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(*again)->find("identities")->as_array()[0].find("identityAnchor")->find("appInstanceId")->as_string(),
            anchor.appInstanceId);

  // The replacement names the new executable; it keeps the old anchor. A new
  // application is anchored to its own executable.
  const std::string replacement = json::write_compact(Value(Value::Array{
      entry(kApp, new_exe_, "new program"), entry("com.tarnwick.desktop.chatterly", new_exe_, "new program")}));
  // Takes the policy that the plan was prepared from, not the anchored text made above.
  auto merged_text = merge_installation_continuity("windows", policy, plan, replacement);
  ASSERT_TRUE(merged_text) << merged_text.error().message;
  // Copies the array out, since the parsed document is a temporary that ends with this statement.
  auto merged = json::parse(*merged_text)->as_array();
  // Entry 0 has the application id of the old policy, so it gets the old anchor although its path
  // is now new_exe_. Entry 1 has an id the old policy lacks, so its anchor starts at new_exe_.
  EXPECT_EQ(merged[0].find("identityAnchor")->find("appInstanceId")->as_string(), anchor.appInstanceId);
  EXPECT_EQ(merged[0].find("path")->as_string(), new_exe_);
  EXPECT_EQ(merged[1].find("identityAnchor")->find("originalExecutable")->as_string(), new_exe_);

  // A stale plan, or a replacement that changes an existing identity.
  EXPECT_EQ(merge_installation_continuity("windows", policy + " ", plan, replacement).error().message, kMergeRefused);
  // An independent copy, so replacement itself stays valid for the last check. Only the identity
  // of entry 0 is altered; policy and plan still fit each other, which leaves that change as the
  // reason for the refusal.
  auto changed = json::parse(replacement)->as_array();
  changed[0].as_object()["installationIdentity"] = "other";
  EXPECT_EQ(merge_installation_continuity("windows", policy, plan, json::write_compact(Value(changed))).error().message,
            kMergeRefused);
  // The previous executable must still resolve at merge time.
  fs::remove(old_exe_);
  // The same arguments merged successfully above; only the file on disk has gone since.
  EXPECT_EQ(merge_installation_continuity("windows", policy, plan, replacement).error().message, kMergeRefused);
}

// Checks the message alone. A missing program gets the general refusal, while a program whose
// contents differ gets kPreviousInstallationUnverified.
TEST_F(ContinuityTest, PrepareRefusals) {
  const std::string policy = json::write_compact(Value(Value::Array{entry(kApp, old_exe_, "old program")}));
  auto upper = record_for(policy);
  std::string pin = upper.find("executableIdentitiesSha256")->as_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.as_object()["executableIdentitiesSha256"] = pin;
  EXPECT_EQ(prepare_installation_continuity("windows", upper, policy, {}).error().message, kPrepareRefused);
  // The list holds application ids here, without the "=path" part used on the command line. "=x"
  // is no id of this policy.
  EXPECT_EQ(prepare_installation_continuity("windows", record_for(policy), policy, {"=x"}).error().message,
            kPrepareRefused);
  // The three entries name an existing file with its right digest, so it is their number that is
  // refused; one or two are allowed.
  const std::string three = json::write_compact(Value(Value::Array{entry(kApp, old_exe_, "old program"),
                                                                   entry("b", old_exe_, "old program"),
                                                                   entry("c", old_exe_, "old program")}));
  EXPECT_EQ(prepare_installation_continuity("windows", record_for(three), three, {}).error().message, kPrepareRefused);
  // The file holds "old program" while the entry pins the digest of "other program". The record
  // still fits the policy text, so the check gets as far as the executable.
  const std::string wrong = json::write_compact(Value(Value::Array{entry(kApp, old_exe_, "other program")}));
  EXPECT_EQ(prepare_installation_continuity("windows", record_for(wrong), wrong, {}).error().message,
            kPreviousInstallationUnverified);
  const std::string gone = json::write_compact(Value(Value::Array{entry(kApp, old_exe_ + "-gone", "old program")}));
  EXPECT_EQ(prepare_installation_continuity("windows", record_for(gone), gone, {}).error().message, kPrepareRefused);
}

// Each refusal of the prepare core keeps its one sentence, and says which
// check failed beside it: the upgrade's administrator is told the cause.
TEST_F(ContinuityTest, EachPrepareRefusalSaysItsCause) {
  // The valid starting point; a case departs from it in one respect so that its cause is
  // unambiguous.
  const std::string policy = json::write_compact(Value(Value::Array{entry(kApp, old_exe_, "old program")}));
  // Builds a fresh valid record and replaces one member, leaving the other one correct.
  const auto with = [&](std::string_view key, Value value) {
    Value record = record_for(policy);
    record.as_object()[std::string(key)] = std::move(value);
    return record;
  };
  // Wraps one entry as a whole policy. Cases call it twice with equal entries, once for the
  // record's digest and once for the argument, and rely on both texts being identical.
  const auto policy_of = [&](Value first) { return json::write_compact(Value(Value::Array{std::move(first)})); };
  Value other_identity = entry(kApp, old_exe_, "old program");
  other_identity.as_object()["installationIdentity"] = "corp-installation";
  Value no_path = entry(kApp, old_exe_, "old program");
  no_path.as_object().erase("path");
  // 74 bytes: 70 letters, then a four-byte terminal control sequence. The expected cause shows 64
  // letters, a closing quote and an ellipsis, so the control never reaches the administrator's
  // screen.
  const std::string long_identity = std::string(70, 'x') + "\x1b[2J";
  // The array size is deduced, so a new case needs only a new row. The first row is also used
  // after the loop, so keep it in place.
  const struct {
    const char* what;
    Value record;
    std::string policy;
    std::vector<std::string> previous;
    std::string cause;
  } cases[] = {
      {"another installation's identity", with("installationIdentity", "corp-installation"), policy, {},
       "The installation record names the installation identity \"corp-installation\", not this computer's local "
       "installation (quillmarsh-local-installation-v1): it is another installation, whose vault key is named by its "
       "own identity."},
      {"a long identity with a control", with("installationIdentity", long_identity), policy, {},
       "The installation record names the installation identity \"" + std::string(64, 'x') +
           "\"…, not this computer's local installation (quillmarsh-local-installation-v1): it is another "
           "installation, whose vault key is named by its own identity."},
      {"no identity", with("installationIdentity", Value()), policy, {},
       "The installation record names no installationIdentity."},
      {"a programs file that no longer fits", with("executableIdentitiesSha256", std::string(64, '0')), policy, {},
       "The executable identities file no longer fits the installation record: its SHA-256 is " + sha_hex(policy) +
           ", the record's executableIdentitiesSha256 is \"" + std::string(64, '0') + "\"."},
      {"no digest", with("executableIdentitiesSha256", 5), policy, {},
       "The installation record names no executableIdentitiesSha256."},
      {"an earlier program gone", record_for(policy_of(entry(kApp, "/nonexistent/old-app", "old program"))),
       policy_of(entry(kApp, "/nonexistent/old-app", "old program")), {},
       "The program \"" + kApp + "\" of the executable identities file is \"/nonexistent/old-app\", which is not "
       "there."},
      {"a program of another identity", record_for(policy_of(other_identity)), policy_of(other_identity), {},
       "The program \"" + kApp + "\" of the executable identities file names the installation identity "
       "\"corp-installation\", not this computer's local installation (quillmarsh-local-installation-v1)."},
      {"a program with no path", record_for(policy_of(no_path)), policy_of(no_path), {},
       "The program \"" + kApp + "\" of the executable identities file names no path."},
      {"three programs", record_for("[1,2,3]"), "[1,2,3]", {},
       "The executable identities file is not a JSON array of one or two programs."},
      {"a previous executable of no program", record_for(policy), policy, {"com.example.other"},
       "The previous executable named for \"com.example.other\" is not a program of the executable identities file."},
      {"three previous executables", record_for(policy), policy, {kApp, kApp, kApp},
       "More than two previous executables were named."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that a cause left by one case cannot satisfy the next.
    std::string cause;
    auto refused = prepare_installation_continuity("windows", c.record, c.policy, c.previous, &cause);
    // Stops here if the call succeeded, because there would be no error to read below.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kPrepareRefused);
    EXPECT_EQ(cause, c.cause);
  }

  // The mode's message: the sentence, then the cause.
  const auto record_path = (dir_.path() / "record.json").string();
  const auto policy_path = (dir_.path() / "policy.json").string();
  std::ofstream(policy_path) << policy;
  // The record pins the right policy digest but names a foreign identity, which repeats the first
  // row of the table through files.
  std::ofstream(record_path) << json::write_compact(with("installationIdentity", "corp-installation"));
  std::FILE* sink = std::tmpfile();
  EXPECT_EQ(run_installation_continuity_mode({"--prepare-installation-continuity", record_path, policy_path}, sink)
                .error()
                .message,
            kPrepareRefused + " " + cases[0].cause);
  std::fclose(sink);
}

// Goes from argument counting through file reading to parsing, and ends with a run that succeeds.
TEST_F(ContinuityTest, CommandLines) {
  std::FILE* sink = std::tmpfile();
  // An option of another mode is reported as not handled, rather than as an error, so the caller
  // can go on to try it elsewhere.
  EXPECT_EQ(run_installation_continuity_mode({"--serve-installed"}, sink).value(), ContinuityHandling::not_handled);
  // The files "a" and "b" do not exist, yet the usage text is returned: arguments are counted
  // before anything is opened.
  EXPECT_EQ(run_installation_continuity_mode({"--prepare-installation-continuity", "a"}, sink).error().message,
            "--prepare-installation-continuity requires installation-record policy "
            "[application-id=previous-executable ...]");
  // Five operands are one too many: a record, a policy and at most two previous executables make
  // four.
  EXPECT_EQ(run_installation_continuity_mode({"--prepare-installation-continuity", "a", "b", "c", "d", "e"}, sink)
                .error()
                .message,
            "--prepare-installation-continuity requires installation-record policy "
            "[application-id=previous-executable ...]");
  EXPECT_EQ(run_installation_continuity_mode({"--merge-installation-continuity", "a", "b"}, sink).error().message,
            "--merge-installation-continuity requires previous-policy prepared-plan replacement-policy");
  EXPECT_EQ(run_installation_continuity_mode({"--merge-installation-continuity", (dir_.path() / "none").string(), "b", "c"},
                                             sink)
                .error()
                .message,
            "continuity input is missing");
  const std::string policy = json::write_compact(Value(Value::Array{entry(kApp, old_exe_, "old program")}));
  const auto policy_path = (dir_.path() / "policy.json").string();
  const auto record_path = (dir_.path() / "record.json").string();
  std::ofstream(policy_path) << policy;
  std::ofstream(record_path) << json::write_compact(record_for(policy));
  // Record and policy are valid by now, so the missing "=" in the last operand is what fails.
  EXPECT_EQ(run_installation_continuity_mode({"--prepare-installation-continuity", record_path, policy_path, "nodash"},
                                             sink)
                .error()
                .message,
            "previous executable must be application-id=path");
  std::ofstream(dir_.path() / "bad.json") << "{";
  EXPECT_EQ(run_installation_continuity_mode(
                {"--prepare-installation-continuity", (dir_.path() / "bad.json").string(), policy_path}, sink)
                .error()
                .message,
            "invalid installation record");
  // A directory exists but is no regular file, so it gets a different message from a missing path.
  fs::create_directory(dir_.path() / "folder");
  EXPECT_EQ(run_installation_continuity_mode(
                {"--prepare-installation-continuity", (dir_.path() / "folder").string(), policy_path}, sink)
                .error()
                .message,
            "continuity input is not a bounded regular file");
  // The operand must be split at its first "=", giving the id kApp and the path "/a=b". Split at
  // the last one, the id would be kApp followed by "=/a", which the policy does not contain.
  EXPECT_EQ(run_installation_continuity_mode(
                {"--prepare-installation-continuity", record_path, policy_path, kApp + "=/a=b"}, sink)
                .value(),
            ContinuityHandling::handled);
  std::fclose(sink);
}

}  // namespace
}  // namespace quillmarsh::account_service
