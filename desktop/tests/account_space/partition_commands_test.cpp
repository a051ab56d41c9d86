// Partitioning a shared account space between two identities on two
// computers, each with its own home folder and its own review in memory:
// the review carrier placed in both carrier folders, each identity's
// approval written as a consent carrier (the fake actor service issues the
// consents and accepts a partition only with consents it issued), the other
// identity's consent carried over and imported, and the partition executed.
// Then the carrier files' own rules and the recorded execution.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json/reader.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_space/carrier_files.hpp"
#include "core/account_space/pending_mutation.hpp"
#include "desktop/src/activation_states.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"
#include "tests/support/fake_account_space_actor.hpp"

namespace quillmarsh::desktop::testing {
namespace {

namespace fs = std::filesystem;
using account_space::kCarrierOverBound;

// The execute command wants this text exactly; the same words in lower case are refused further
// down.
constexpr std::string_view kPartitionConfirmation = "PARTITION CONNECTED VIEW";
constexpr std::string_view kPartitionOperation = "aspartition-op-0001";
// The commands look for this folder directly under HOME. The tests place files there themselves,
// so the name has to equal the one the carrier code uses.
constexpr std::string_view kFolderName = "Quillmarsh Account Space Carriers";

// Expiry times are relative to the current clock. A negative offset lies in the past: in(-1 s) is
// already over when the carrier is imported.
std::string in(std::chrono::seconds offset) { return format_rfc3339_seconds(system_clock().now() + offset); }

// Missing parent folders are created, so the first file written for a desk also creates its
// carrier folder. An existing file is replaced.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Binary mode keeps the bytes as they are, which the check for a missing final newline depends on.
std::string read_file(const fs::path& path) {
  std::ifstream in_file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in_file), std::istreambuf_iterator<char>()};
}

// Text that does not parse is recorded as a failure together with the text itself, but the test
// goes on with a default Value.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Both identities share one store and one fake actor service. What separates them is the home
// folder, the principal of the linked session and the review state in memory, and become()
// switches all three together. A test therefore has to call become() before each command that
// should run as the other identity.
class PartitionCommands : public LinkedFixture {
 protected:
  void SetUp() override {
    LinkedFixture::SetUp();
    if (HasFatalFailure()) return;
    // HOME is saved before become() overwrites it. The home folders are created first too, and A
    // is the identity each test starts as.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    home_a_ = dir_.path() / "home-a";
    home_b_ = dir_.path() / "home-b";
    fs::create_directories(home_a_);
    fs::create_directories(home_b_);
    become(kA);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so HOME is put back; otherwise later tests
    // would look in this test's temporary folder.
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    LinkedFixture::TearDown();
  }

  // The index selects both the home folder and the entry in states_: 0 is home_a_ and states_[0],
  // 1 is home_b_ and states_[1].
  struct Desk {
    std::string principal;
    int index;
  };
  static inline const Desk kA{"prn_0001", 0};
  static inline const Desk kB{"prn_0002", 1};

  // This test program plays one identity's desktop at a time: its home
  // folder, its linked session and its review in memory.
  void become(const Desk& desk) {
    ::setenv("HOME", (desk.index == 0 ? home_a_ : home_b_).c_str(), 1);
    // Only the principal is changed in the fixture's session; the rest of it is the same for both
    // desks.
    auto linked = linked_session();
    linked.principalId = desk.principal;
    link(linked);
    current_ = desk.index;
  }
  // The path follows the desk passed in, not the current HOME, so a test can put a file into A's
  // folder while it still plays B.
  fs::path folder(const Desk& desk) const { return (desk.index == 0 ? home_a_ : home_b_) / kFolderName; }

  // Looks the command up in the real table and calls its body with an environment built here, so
  // that the review state can be chosen by desk. An error's message comes back in the same text
  // member as a successful answer, with ok set to false.
  CommandAnswer run_here(std::string command, json::Value::Object arguments = {}) {
    CommandEnvironment environment{&states_[current_], nullptr, nullptr, services_};
    Invocation invocation{std::move(command), json::Value(std::move(arguments)), "main", nullptr};
    const auto* entry = command_table().find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall call(invocation, environment);
    auto result = entry->body(call);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }
  CommandAnswer import_review(const std::string& name) {
    return run_here("import_account_space_partition_review_file", {{"fileName", name}});
  }
  CommandAnswer import_consent(const std::string& name) {
    return run_here("import_account_space_partition_consent_file", {{"fileName", name}});
  }

  // The review carrier the service handed both identities, placed in both folders.
  std::string place_review(std::chrono::seconds life = std::chrono::seconds(240),
                           std::vector<std::vector<std::string>> groups = {{"prn_0001"}, {"prn_0002"}}) {
    // One text goes into both folders, so both identities approve the same review. The counter
    // gives each call a new name, review-1, review-2 and so on, and an earlier carrier is not
    // overwritten.
    const std::string text =
        space.partition_review_carrier(std::string(kRealm), std::string(kPartitionOperation), in(life), groups);
    const std::string name = "quillmarsh-account-partition-review-" + std::to_string(++placed_) + ".json";
    write_file(folder(kA) / name, text);
    write_file(folder(kB) / name, text);
    return name;
  }

  // The record of a started execution lives in the store, not in states_, so it can outlast the
  // review in memory. Its name ends in the app instance, which is how the commands find it again.
  bool pending_recorded() const {
    return custody::read_stored_credential(store_, kApp, "account-space-partition-pending-v1:" + std::string(kInstance))
        .found();
  }

  std::optional<std::string> saved_home_;
  fs::path home_a_;
  fs::path home_b_;
  // One state for each desk. B's approval does not appear in A's review until A imports the
  // consent file.
  ActivationStates states_[2];
  int current_ = 0;
  int placed_ = 0;
  // Built on the base fixture's HTTP fake and user authorisation, which are ready because base
  // members are constructed first.
  test_support::FakeAccountSpaceActor space{actor.http(), userauth, "prn_0001", "as_0001"};
};

TEST_F(PartitionCommands, TwoIdentitiesApproveByCarrierAndThePartitionIsExecuted) {
  // A missing carrier folder is an empty list and not an error.
  EXPECT_EQ(run_here("list_account_space_partition_carriers").text, "[]") << "no folder yet";
  // Idle still answers with every member present, as null, zero or an empty array, so a reader
  // need not test for missing members.
  EXPECT_EQ(run_here("account_space_partition_status").text,
            R"({"state":"idle","membershipCount":null,"groupCounts":[],"approvalCount":0,"requiredApprovalCount":0,)"
            R"("expiresAt":null,"requiredConfirmation":null,"invitationFile":null,"consentFile":null})");
  const std::string review = place_review();
  EXPECT_EQ(run_here("list_account_space_partition_carriers").text, "[\"" + review + "\"]");

  // A reviews and approves.
  auto imported = import_review(review);
  ASSERT_TRUE(imported.ok) << imported.text;
  auto view = parsed(imported.text);
  EXPECT_EQ(view.find("state")->as_string(), "reviewed");
  EXPECT_EQ(view.find("membershipCount")->as_unsigned(), 2u);
  // The view gives the full path in A's own folder, although the command was given only the file
  // name.
  EXPECT_EQ(view.find("invitationFile")->as_string(), (folder(kA) / review).string());
  EXPECT_TRUE(view.find("consentFile")->is_null());
  auto approved_a = run_here("approve_account_space_partition");
  ASSERT_TRUE(approved_a.ok) << approved_a.text;
  const std::string consent_a_path = parsed(approved_a.text).find("consentFile")->as_string();
  // The approval is written beside the review, in the folder of the identity that approved.
  EXPECT_EQ(fs::path(consent_a_path).parent_path(), folder(kA));
  EXPECT_EQ(parsed(approved_a.text).find("approvalCount")->as_unsigned(), 1u);
  // The carrier folder must not be writable by the group; writing into such a folder is refused,
  // as a later test shows.
  EXPECT_EQ((fs::status(folder(kA)).permissions() & fs::perms::group_write), fs::perms::none);

  // Not yet every identity: nothing is recorded or sent.
  EXPECT_EQ(run_here("execute_account_space_partition", {{"confirmation", std::string(kPartitionConfirmation)}}).text,
            "Every affected identity must approve the exact review.");
  // One approval of the two is refused before the pending record is stored, so there is nothing to
  // verify afterwards.
  EXPECT_FALSE(pending_recorded());

  // B, on its own computer, reviews and approves.
  become(kB);
  // This reads B's copy of the review and fills states_[1]. A's reviewed and approved state stays
  // in states_[0].
  ASSERT_TRUE(import_review(review).ok);
  auto approved_b = run_here("approve_account_space_partition");
  ASSERT_TRUE(approved_b.ok) << approved_b.text;
  const fs::path consent_b = parsed(approved_b.text).find("consentFile")->as_string().str();
  // The prefix "quillmarsh-account-partition-consent-" has 37 characters and ".json" has 5, which
  // leaves 64 for the part that tells one consent from another.
  EXPECT_EQ(consent_b.filename().string().size(), 106u);
  const std::string consent_b_text = read_file(consent_b);
  // The start is compared as text, so the order of the first members is fixed along with their
  // values.
  EXPECT_TRUE(consent_b_text.starts_with(
      R"({"contract":"quillmarsh.account-space-partition-consent.v1","version":"1.0.0","operationId":"aspartition-op-0001",)"))
      << consent_b_text;
  EXPECT_FALSE(consent_b_text.ends_with("\n"));

  // B's consent travels to A, who imports it and executes.
  fs::copy_file(consent_b, folder(kA) / consent_b.filename());
  become(kA);
  // A's state still holds its own approval from before the switch to B, so this import raises the
  // count from 1 to 2.
  auto with_b = import_consent(consent_b.filename().string());
  ASSERT_TRUE(with_b.ok) << with_b.text;
  EXPECT_EQ(parsed(with_b.text).find("approvalCount")->as_unsigned(), 2u);
  EXPECT_EQ(parsed(with_b.text).find("consentFile")->as_string(), consent_a_path) << "importing keeps A's own file";
  // A consent that is already counted is refused when imported again, and the review keeps its two
  // approvals: the execution below still succeeds.
  EXPECT_EQ(import_consent(consent_b.filename().string()).text,
            "The partition approval is expired, duplicated, or bound to another review.");

  // Even with both approvals the phrase has to match in case. The refusal leaves the review as it
  // was, so the next call can go on with it.
  auto lower = run_here("execute_account_space_partition", {{"confirmation", "partition connected view"}});
  EXPECT_EQ(lower.text, "Type the exact partition confirmation.");
  auto done = run_here("execute_account_space_partition", {{"confirmation", std::string(kPartitionConfirmation)}});
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(parsed(done.text).find("state")->as_string(), "completed");
  // The review is dropped once the partition is done, so the count that was 2 is null in the
  // completed answer.
  EXPECT_TRUE(parsed(done.text).find("membershipCount")->is_null());
  // The operation appears exactly once; neither the early attempt nor the mistyped phrase reached
  // the service as a partition.
  EXPECT_EQ(space.partitions_done(), std::vector<std::string>{std::string(kPartitionOperation)});
  EXPECT_FALSE(pending_recorded());
  EXPECT_EQ(parsed(run_here("account_space_partition_status").text).find("state")->as_string(), "idle");
  // This goes over the requests the fake has checked for both desks, as the one fake served them
  // both.
  for (const auto& check : space.checks()) EXPECT_TRUE(check.gateway_proof_ok) << check.path;
}

TEST_F(PartitionCommands, ReviewCarriersThatAreRefused) {
  struct Case {
    const char* what;
    std::chrono::seconds life;
    std::vector<std::vector<std::string>> groups;
  };
  // The cases enclose the allowed lifetime from outside: 360 seconds is refused while 240 is
  // accepted below. The last case names two groups, neither of which holds A's principal prn_0001.
  const Case cases[] = {
      {"six minutes ahead", std::chrono::seconds(360), {{"prn_0001"}, {"prn_0002"}}},
      {"already expired", std::chrono::seconds(-1), {{"prn_0001"}, {"prn_0002"}}},
      {"this principal in no group", std::chrono::seconds(240), {{"prn_0003"}, {"prn_0002"}}},
  };
  // All three refusals use one sentence, so the answer does not tell which rule was broken; c.what
  // names the case if a check fails.
  for (const auto& c : cases) {
    auto answer = import_review(place_review(c.life, c.groups));
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.text, "The partition review is expired, substituted, or belongs to another Actor realm.") << c.what;
  }
  // The fourth call of place_review, after three in the loop, so placed_ is now 4 and the text
  // altered below comes from review-4.
  EXPECT_TRUE(import_review(place_review(std::chrono::seconds(240))).ok) << "four minutes ahead";

  const std::string tampered = "quillmarsh-account-partition-tampered.json";
  std::string text = read_file(folder(kA) / ("quillmarsh-account-partition-review-" + std::to_string(placed_) + ".json"));
  // The replacement has the same 8 characters, so the JSON keeps its shape and this principal is
  // still in a group. The carrier is refused because its content no longer agrees with itself, not
  // as malformed.
  text.replace(text.find("prn_0002"), 8, "prn_0009");
  write_file(folder(kA) / tampered, text);
  EXPECT_EQ(import_review(tampered).text,
            "The partition review is expired, substituted, or belongs to another Actor realm.");
  // A numeric contract fails at the shape of the carrier. Both imports read the same file, and
  // each answers with its own sentence.
  write_file(folder(kA) / "quillmarsh-account-partition-junk.json", R"({"contract":1})");
  EXPECT_EQ(import_review("quillmarsh-account-partition-junk.json").text, "The partition review carrier is malformed.");
  EXPECT_EQ(import_consent("quillmarsh-account-partition-junk.json").text, "The partition approval carrier is malformed.");
}

// A home folder whose name is not UTF-8: the carriers' paths the view
// shows (the imported review's and the written approval's) are text, the
// bytes that are not UTF-8 shown as replacement characters.
TEST_F(PartitionCommands, TheCarriersPathsAreShownAsText) {
  // The byte 0xFF cannot occur in UTF-8. The files are reached through the raw name, while the
  // view has to be valid text.
  const fs::path raw = dir_.path() / "home-\xff";
  fs::create_directories(raw);
  ::setenv("HOME", raw.c_str(), 1);
  // The one raw byte becomes the three bytes EF BF BD, the replacement character U+FFFD. The shown
  // path is for display and does not name the real folder.
  const std::string shown_folder = (dir_.path() / "home-\xEF\xBF\xBD").string() + "/" + std::string(kFolderName);
  // A missing or non-text member gives a marker holding the whole answer, so a failed comparison
  // shows what came back instead of following a null pointer.
  const auto text_of = [](const CommandAnswer& answer, const char* key) -> std::string {
    auto view = json::parse(answer.text);
    const json::Value* member = view ? view->find(key) : nullptr;
    return member != nullptr && member->is_string() ? member->as_string() : "<none in " + answer.text + ">";
  };
  const std::string name = "quillmarsh-account-partition-review-raw.json";
  write_file(raw / kFolderName / name,
             space.partition_review_carrier(std::string(kRealm), std::string(kPartitionOperation),
                                            in(std::chrono::seconds(240)), {{"prn_0001"}, {"prn_0002"}}));
  auto imported = import_review(name);
  ASSERT_TRUE(imported.ok) << imported.text;
  EXPECT_EQ(text_of(imported, "invitationFile"), shown_folder + "/" + name);
  auto approved = run_here("approve_account_space_partition");
  ASSERT_TRUE(approved.ok) << approved.text;
  // Only the beginning is compared, because the rest of the name depends on the consent.
  EXPECT_TRUE(text_of(approved, "consentFile").starts_with(shown_folder + "/quillmarsh-account-partition-consent-"))
      << approved.text;
  // Status is asked separately, since it shows the paths again from the state in memory.
  auto status = run_here("account_space_partition_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(text_of(status, "invitationFile"), shown_folder + "/" + name);
}

TEST_F(PartitionCommands, ConsentNeedsTheReviewFirst) {
  // The consent is complete, with digests of 64 characters and an expiry in 2100, so it is not
  // refused as malformed or expired. What is lacking is a review in this desk's state.
  write_file(folder(kA) / "quillmarsh-account-partition-c.json",
             R"({"contract":"quillmarsh.account-space-partition-consent.v1","version":"1.0.0","operationId":"op-1",)"
             R"("partitionDigest":"sha256:)" + std::string(64, 'a') +
                 R"(","consent":{"issuerPrincipalId":"prn_0002","consentId":"aspartitionconsent_1",)"
                 R"("consentDigest":"sha256:)" + std::string(64, 'b') + R"(","expiresAt":"2100-01-01T00:00:00Z"}})");
  EXPECT_EQ(import_consent("quillmarsh-account-partition-c.json").text, "Import the matching partition review first.");
}

TEST_F(PartitionCommands, ListingIsSortedThenCutAndSkipsWhatIsNoCarrier) {
  // Seventy files are written from 69 down to 00, so the order of creation is the reverse of the
  // expected one.
  for (int i = 69; i >= 0; --i) {
    char suffix[8];
    // Two digits keep the text order equal to the number order; without the zero, "n10" would sort
    // before "n2".
    std::snprintf(suffix, sizeof suffix, "%02d", i);
    write_file(folder(kA) / ("quillmarsh-account-partition-n" + std::string(suffix) + ".json"), "{}");
  }
  // This and the next three entries sort before "n00". If one of them were taken for a carrier, it
  // would be at the front of the list and push "n63" out.
  fs::create_directories(folder(kA) / "quillmarsh-account-partition-a-folder.json");
  fs::create_symlink(folder(kA) / "quillmarsh-account-partition-n00.json",
                     folder(kA) / "quillmarsh-account-partition-a-link.json");
  write_file(folder(kA) / "quillmarsh-account-partition-a.txt", "{}");
  write_file(folder(kA) / "quillmarsh-account-partition-a_underscore.json", "{}");
  auto listed = parsed(run_here("list_account_space_partition_carriers").text);
  // Of 70 names the first 64 in sorted order remain, n00 to n63. Cutting before sorting could have
  // kept n69 and lost n00.
  ASSERT_EQ(listed.as_array().size(), 64u);
  EXPECT_EQ(listed.as_array().front().as_string(), "quillmarsh-account-partition-n00.json");
  EXPECT_EQ(listed.as_array().back().as_string(), "quillmarsh-account-partition-n63.json");

  // The link and the folder are refused when read, too.
  EXPECT_EQ(import_review("quillmarsh-account-partition-a-link.json").text, kCarrierOverBound);
  EXPECT_EQ(import_review("quillmarsh-account-partition-a-folder.json").text, kCarrierOverBound);
  // A name with a path in it is refused by the name rule, with a different sentence from the link
  // and the folder, whose names are acceptable.
  EXPECT_EQ(import_review("../quillmarsh-account-partition-n00.json").text, "Account Space carrier name is invalid.");
}

TEST_F(PartitionCommands, CarrierFilesAreWrittenOnceIntoAPrivateFolder) {
  const std::string name = "quillmarsh-account-partition-w.json";
  auto first = account_space::write_account_space_carrier_file(name, "{\"a\":1}");
  ASSERT_TRUE(first) << first.error().message;
  // Writing the same content again succeeds, so an interrupted step can be repeated without a
  // special case.
  EXPECT_TRUE(account_space::write_account_space_carrier_file(name, "{\"a\":1}")) << "the same bytes count as written";
  auto different = account_space::write_account_space_carrier_file(name, "{\"a\":2}");
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message, "An Account Space carrier with different content already exists.");
  // The path returned by the first write still holds the first content: the refused write changed
  // nothing.
  EXPECT_EQ(read_file(*first), "{\"a\":1}");

  // A link under a carrier's name is never written through.
  const fs::path target = dir_.path() / "elsewhere.json";
  write_file(target, "x");
  // The folder exists already from the first write. The link's target lies outside it, so a write
  // that followed the link would show up in elsewhere.json.
  fs::create_symlink(target, folder(kA) / "quillmarsh-account-partition-l.json");
  EXPECT_FALSE(account_space::write_account_space_carrier_file("quillmarsh-account-partition-l.json", "{}"));
  EXPECT_EQ(read_file(target), "x");

  // A folder others may write to is refused for writing.
  fs::permissions(folder(kA), fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
  auto shared = account_space::write_account_space_carrier_file("quillmarsh-account-partition-s.json", "{}");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "Account Space carrier folder must belong to you and be writable by no one else.");
  // The folder is checked before the file is created, so the refusal leaves no file behind.
  EXPECT_FALSE(fs::exists(folder(kA) / "quillmarsh-account-partition-s.json"));

  // The folder is still writable by others here, yet the answer is about the size: the content is
  // checked before the folder. Empty text counts as out of bounds, just like text that is too
  // long.
  EXPECT_EQ(account_space::write_account_space_carrier_file(name, "").error().message, kCarrierOverBound);
  EXPECT_EQ(account_space::account_space_carrier_file_name("other", "op-1", "prn_1").error().message,
            "Account Space carrier identity is invalid.");
}

TEST_F(PartitionCommands, ALostPartitionAnswerIsSettledByStatus) {
  const std::string review = place_review();
  ASSERT_TRUE(import_review(review).ok);
  ASSERT_TRUE(run_here("approve_account_space_partition").ok);
  become(kB);
  ASSERT_TRUE(import_review(review).ok);
  auto approved_b = run_here("approve_account_space_partition");
  ASSERT_TRUE(approved_b.ok) << approved_b.text;
  const fs::path consent_b = parsed(approved_b.text).find("consentFile")->as_string().str();
  fs::copy_file(consent_b, folder(kA) / consent_b.filename());
  become(kA);
  ASSERT_TRUE(import_consent(consent_b.filename().string()).ok);

  // Set only after both approvals, so they go through normally. The fake carries out the partition
  // but answers with 502, and the caller cannot know whether it happened.
  space.partition_answer_status = 502;
  auto lost = run_here("execute_account_space_partition", {{"confirmation", std::string(kPartitionConfirmation)}});
  EXPECT_FALSE(lost.ok);
  // The record was stored before the request went out and stays after the unclear answer; it is
  // what the status command later verifies.
  EXPECT_TRUE(pending_recorded());
  EXPECT_EQ(run_here("cancel_account_space_partition").text,
            "An interrupted partition must be verified before it can be dismissed.");
  // While the outcome is open, neither dismissing nor starting over is allowed, because the
  // service may already have divided the account space.
  EXPECT_EQ(import_review(review).text, "A prior partition still needs verification.");
  // Status asks the service about the recorded operation, learns that it was carried out, and only
  // then removes the record.
  EXPECT_EQ(parsed(run_here("account_space_partition_status").text).find("state")->as_string(), "completed");
  EXPECT_FALSE(pending_recorded());
}

TEST_F(PartitionCommands, StatusAllowsARetryForAnOperationTheServiceNeverSaw) {
  // The record is stored without any request, as if the program had stopped between recording the
  // operation and sending it.
  auto record = account_space::make_pending_mutation("aspartition-never-sent", "prn_0001", system_clock());
  ASSERT_TRUE(account_space::store_pending_mutation(store_, account_space::PendingMutationKind::Partition,
                                                    std::string(kInstance), record));
  // The service does not know this operation, so nothing was divided. Status reports that a retry
  // is allowed and clears the record.
  EXPECT_EQ(parsed(run_here("account_space_partition_status").text).find("state")->as_string(), "retry_allowed");
  EXPECT_FALSE(pending_recorded());
  // With the record gone, the cancellation that was refused in the previous test is accepted and
  // leads back to idle.
  EXPECT_EQ(parsed(run_here("cancel_account_space_partition").text).find("state")->as_string(), "idle");
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
