// The private-object commands through the program's command table. A
// device-native session activated as the ready host registers this device's
// recipient for the personas the fake runtime lists (every request proved to
// the fake actor); the fake runtime then encrypts a file to the registered
// key; the carrier, pending as a start would leave it, is reviewed, refused
// under a wrong confirmation, and opened into a new file beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/host/first_native_host.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/private_objects/recipient_registration.hpp"
#include "desktop/src/activation_states.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/private_objects/private_object_files.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"
#include "tests/support/fake_private_object_runtime.hpp"

namespace quillmarsh::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace po = private_objects;
using json::Value;
using test_support::ScriptedAnswer;

// Binary mode keeps line ends as they are, so the text can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Calls made in one test share states_, so a carrier left pending by one command is there for the
// next. The base fixture supplies the store, the actor and the operation lock that these commands
// work on.
class PrivateObjectCommands : public KeysteadHostCommands {
 protected:
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it is checked here
    // before dir_ is used.
    if (HasFatalFailure()) return;
    folder_ = dir_.path() / "Downloads";
    fs::create_directory(folder_);
  }

  // Activation needs a stored device_native session and a ready account in place first, then goes
  // through the same command a person's click would reach. Tests that register with the service
  // call this before anything else.
  void activate_host() {
    store_session(linked_session("device_native"));
    accounts_ = {account("dacc_1", "A", true)};
    auto activated = run("activate_first_native_keystead_host");
    ASSERT_TRUE(activated.ok) << activated.text;
  }

  // Runs a command with this test's activation states.
  CommandAnswer call(std::string command, Value::Object arguments = {}) {
    // The command body is run straight from the table entry. An error's message becomes the answer
    // text with ok false, so tests can compare sentences through the same field for success and
    // failure.
    CommandEnvironment environment{&states_, nullptr, nullptr, services_};
    Invocation invocation{std::move(command), Value(std::move(arguments)), "main", nullptr};
    const auto* entry = command_table().find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall c(invocation, environment);
    auto result = entry->body(c);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }

  // Leaves the carrier pending as the program's start would.
  std::string place_carrier(const std::string& text, const std::string& name = "inbox.quillmarsh-private-object") {
    const fs::path path = folder_ / name;
    // The stream is a temporary that closes with this statement, so the carrier is complete before
    // its path is made pending. A second call with the same name overwrites the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto guard = states_.private_object_file.lock();
    **guard = path.string();
    return path.string();
  }

  // Returns a copy taken under the lock; nullopt means that no carrier is pending.
  std::optional<std::string> pending() {
    auto guard = states_.private_object_file.lock();
    return **guard;
  }

  // Builds a send for the given recipient key. The text is 31 bytes including its newline, which
  // is the originalSize and plaintextBytes expected later; the file name and manifest id stay at
  // the defaults of the send.
  test_support::PrivateObjectSend file_for(const po::PrivateObjectRecipientDescriptor& d) {
    test_support::PrivateObjectSend send;
    send.recipientKeyRef = d.recipientRef;
    send.publicKeySpki = d.publicKeySpki;
    const std::string text = "minutes of the private meeting\n";
    send.plaintext.assign(text.begin(), text.end());
    return send;
  }

  ActivationStates states_;
  fs::path folder_;
  // The initializer uses actor_, which is already built because base class members are constructed
  // before these.
  test_support::FakePrivateObjectRuntime runtime_{actor_.http(), actor_.proofs(), kIdentity.principalId};
};

TEST_F(PrivateObjectCommands, RegistersForEveryPersonaThenOpensAFileSentToIt) {
  activate_host();
  runtime_.set_subjects({{"persona", "per_alpha"}, {"persona", "per_beta"}});
  auto registered = call("private_object_recipient");
  ASSERT_TRUE(registered.ok) << registered.text;
  auto view = json::read_text(po::kPrivateObjectRecipientView, registered.text);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->registeredPersonaCount, 2u);
  EXPECT_EQ(view->algorithm, "RSA_OAEP_256");
  EXPECT_EQ(view->custody, "windows_protected_credential");
  // A search from position 0 that returns 0 is a starts-with test; it pins recipientRef as the
  // first member of the answer.
  EXPECT_EQ(registered.text.rfind(R"({"recipientRef":")", 0), 0u);

  const auto registrations = runtime_.registrations();
  // This must be an ASSERT, since the lines below index the list.
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].subjectId, "per_alpha");
  EXPECT_EQ(registrations[1].subjectId, "per_beta");
  const auto& body = registrations[0].body;
  // The expected body is rebuilt from the answer shown to the caller, so this ties the registered
  // key to the reported one. Comparing the compact text covers member order and value types as
  // well as values.
  EXPECT_EQ(json::write_compact(body), json::write_compact(po::recipient_registration_body(
                                           {view->recipientRef, view->algorithm, view->publicKeySpki, view->custody},
                                           kIdentity.principalId, "per_alpha")));
  // exclusiveUse travels as the string "true" and not as a boolean, while version is a real
  // number; a change of either type would alter the contract.
  EXPECT_EQ(body.find("exclusiveUse")->as_string(), "true");
  EXPECT_EQ(body.find("version")->kind(), json::Kind::unsigned_integer);
  EXPECT_EQ(body.find("source")->as_string(), "keystead_non_exportable_device");

  // A second run registers every persona again, with the same key.
  auto again = call("private_object_recipient");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.text, registered.text);
  // Two personas registered twice make 4 requests: the command does not skip those it registered
  // before. The equal answer text above shows that the stored key was loaded and not replaced.
  EXPECT_EQ(runtime_.registrations().size(), 4u);

  // The file goes to the second persona, so this also shows that the key registered for per_beta,
  // not just the first one checked above, is usable.
  auto carrier = runtime_.send_to_subject("per_beta", file_for({view->recipientRef, view->algorithm,
                                                                 view->publicKeySpki, view->custody}));
  ASSERT_TRUE(carrier);
  const std::string path = place_carrier(*carrier);

  auto review = call("pending_private_object_review");
  ASSERT_TRUE(review.ok) << review.text;
  // The output path is the canonical folder of the carrier joined with the name carried inside it,
  // so inbox.quillmarsh-private-object leads to notes.txt beside it, whatever the carrier file
  // itself is called.
  EXPECT_EQ(review.text,
            R"({"attachmentManifestId":"att_0123456789abcdef","originalFilename":"notes.txt","contentType":"text/plain","originalSize":31,"recipientKeyRef":")" +
                view->recipientRef + R"(","outputPath":")" +
                (std::filesystem::canonical(std::filesystem::path(path).parent_path()) / "notes.txt").string() + R"("})");
  // A review changes nothing, so asking twice gives the same text and the carrier is still
  // pending.
  EXPECT_EQ(call("pending_private_object_review").text, review.text);

  // The phrase is case sensitive: the id is right and just "open" is in lower case. The carrier
  // stays pending, so the person can type it again.
  auto refused = call("decrypt_pending_private_object", {{"confirmation", "open att_0123456789abcdef"}});
  EXPECT_EQ(refused.text, po::kConfirmationMismatch);
  EXPECT_EQ(pending(), path);

  auto opened = call("decrypt_pending_private_object", {{"confirmation", "OPEN att_0123456789abcdef"}});
  ASSERT_TRUE(opened.ok) << opened.text;
  // Here the size is that of the plaintext written, and its 31 bytes agree with the originalSize
  // announced by the review.
  EXPECT_EQ(opened.text, R"({"attachmentManifestId":"att_0123456789abcdef","originalFilename":"notes.txt","outputPath":")" +
                             (folder_ / "notes.txt").string() + R"(","plaintextBytes":31})");
  EXPECT_EQ(read_whole(folder_ / "notes.txt"), "minutes of the private meeting\n");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(call("pending_private_object_review").text, "null");
  // The successful opening cleared the pending path, so the same correct phrase has nothing left
  // to open a second time.
  EXPECT_EQ(call("decrypt_pending_private_object", {{"confirmation", "OPEN att_0123456789abcdef"}}).text,
            kNoPrivateObjectPending);
  // After this run of successes and refusals the operation lock must be free, or the next native
  // operation would be turned away.
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(PrivateObjectCommands, ARegistrationStopsAtTheFirstWrongAnswer) {
  activate_host();
  std::vector<std::pair<std::string, std::string>> many;
  // The ids run from per_1000 to per_1256, all distinct and of the same form as accepted ones, so
  // the count of 257 is the one thing wrong with this list.
  for (int i = 0; i < 257; ++i) many.push_back({"persona", "per_" + std::to_string(1000 + i)});
  const std::string mismatch = "runtime returned an invalid or mismatched public contract";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> subjects;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"257 personas", many, mismatch},
      {"a repeated persona", {{"persona", "per_a1"}, {"persona", "per_a1"}}, mismatch},
      {"another kind", {{"persona", "per_a1"}, {"device", "dev_1"}}, mismatch},
      {"an id that is not opaque", {{"persona", "per a1"}}, mismatch},
  };
  for (const auto& c : cases) {
    runtime_.set_subjects(c.subjects);
    EXPECT_EQ(call("private_object_recipient").text, c.sentence) << c.name;
    // The list is checked whole before the first registration is sent. Three of these cases begin
    // with a valid persona, and even that one must not be registered.
    EXPECT_TRUE(runtime_.registrations().empty()) << c.name;
  }

  // No persona: nothing is registered and the count is 0.
  runtime_.set_subjects({});
  auto none = call("private_object_recipient");
  ASSERT_TRUE(none.ok) << none.text;
  // The closing brace in the searched text pins the count as the last member.
  EXPECT_NE(none.text.find(R"("registeredPersonaCount":0})"), std::string::npos);
  // Nothing clears this counter in between, so zero also covers the refused lists above: none of
  // them reached the registration route.
  EXPECT_EQ(actor_.http().request_count(std::string(po::kRecipientKeysPath)), 0u);

  // An answer with one member too many is not the contract.
  Value::Object extra;
  // The members up to subjects form a valid answer with an empty list, so the refusal can come
  // from nothing but the extra zeta.
  extra["contract"] = Value(po::kSubjectsContract);
  extra["principalId"] = Value(kIdentity.principalId);
  extra["runtimeFamilyId"] = Value("chatterly");
  extra["runtimeNetworkLaneId"] = Value("local");
  extra["subjects"] = Value(Value::Array{});
  extra["zeta"] = Value(true);
  runtime_.subjects_answer = Value(extra);
  // Only the start of the sentence is compared, because the parser's message may go on after the
  // field name.
  EXPECT_EQ(call("private_object_recipient").text.rfind("actor-hub returned an invalid public contract: unknown field `zeta`", 0),
            0u);
  // With zeta gone, the v2 in the contract name is the single difference left. It is read without
  // a parse error and then refused as a mismatch, hence the other sentence.
  extra.erase("zeta");
  extra["contract"] = Value("quillmarsh.actor.runtime-private-object-subjects.v2");
  runtime_.subjects_answer = Value(extra);
  EXPECT_EQ(call("private_object_recipient").text, mismatch);
  // Dropping the scripted answer lets the fake build its reply from set_subjects again for the
  // next part.
  runtime_.subjects_answer.reset();

  // An echo that differs from the key sent in any byte is refused.
  runtime_.set_subjects({{"persona", "per_a1"}});
  // The fake appends one newline to the key it returns. Even trailing whitespace counts, so the
  // echo must not be trimmed before it is compared.
  runtime_.spoil_echo = [](Value::Object& key) { key["publicKeySpki"] = Value(key["publicKeySpki"].as_string() + "\n"); };
  EXPECT_EQ(call("private_object_recipient").text, mismatch);
}

// A refusal from the service (or whatever answers in its place) shows its
// status and, at most, a short error code: never the answer's own words.
TEST_F(PrivateObjectCommands, ARefusalShowsItsStatusAndCodeNeverTheAnswersWords) {
  activate_host();
  runtime_.set_subjects({{"persona", "per_a1"}});
  // Builds an answer that is plain text and not JSON, as something other than the service might
  // send.
  const auto text_answer = [](int status, std::string body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = "text/plain";
    return answer;
  };
  struct Case {
    std::string name;
    // Chooses which of the two requests is refused: reading the persona list, or registering the
    // key that follows it.
    bool at_registration;
    ScriptedAnswer answer;
    std::string sentence;
  };
  // A value is shown only if it looks like a code: persona_scope_denied and recipient.conflict
  // pass, "no such route" with its spaces does not, and the sentence then ends after the colon.
  // The code may come from error or code; the message member is dropped.
  const std::vector<Case> cases = {
      {"a route the service does not know", false, ScriptedAnswer::json(404, R"({"error":"no such route"})"),
       "actor-hub rejected the request (404 Not Found): "},
      {"a short code", false, ScriptedAnswer::json(403, R"({"error":"persona_scope_denied"})"),
       "actor-hub rejected the request (403 Forbidden): persona_scope_denied"},
      {"words of the answer's choosing", true,
       text_answer(400, "Your keys are lost.\r\n\a Call +1 555 0100 now <b>urgent</b>"),
       "actor-hub rejected the request (400 Bad Request): "},
      {"a code at registration", true, ScriptedAnswer::json(409, R"({"code":"recipient.conflict","message":"go away"})"),
       "actor-hub rejected the request (409 Conflict): recipient.conflict"},
  };
  for (const auto& c : cases) {
    // Both refusals are cleared for each case. The persona list is read first, so one left there
    // would answer before a registration refusal could be reached.
    runtime_.subjects_refusal.reset();
    runtime_.registration_refusal.reset();
    (c.at_registration ? runtime_.registration_refusal : runtime_.subjects_refusal) = c.answer;
    auto refused = call("private_object_recipient");
    EXPECT_FALSE(refused.ok) << c.name;
    EXPECT_EQ(refused.text, c.sentence) << c.name;
    EXPECT_EQ(refused.text.find("route"), std::string::npos) << c.name;
  }
  // The last case set just the registration refusal, so clearing that one restores a working
  // service.
  runtime_.registration_refusal.reset();
  EXPECT_TRUE(call("private_object_recipient").ok);
}

TEST_F(PrivateObjectCommands, ACarrierWhoseContentIsRefusedIsReportedOnceThenLetGo) {
  // The key is made directly in the device's store, without an activated host: reviewing a carrier
  // needs no registration.
  auto key = po::load_or_create_private_object_recipient(store_);
  ASSERT_TRUE(key);
  struct Case {
    std::string name;
    std::string carrier;
    std::string sentence;
  };
  auto escaping = file_for(*key);
  // Joined to the carrier's folder, ".." would name the parent folder, so the name must be refused
  // although the encryption itself is good.
  escaping.originalFilename = "..";
  // The two sentences separate a carrier that is well formed but carries a bad name from a file
  // that is not a carrier.
  const std::vector<Case> cases = {
      {"a name that leaves the folder", test_support::encrypt_private_object(escaping),
       std::string(po::kCarrierMetadataInvalid)},
      {"no carrier at all", "{}", std::string(po::kCarrierInvalid)},
  };
  for (const auto& c : cases) {
    const std::string path = place_carrier(c.carrier);
    auto refused = call("pending_private_object_review");
    EXPECT_FALSE(refused.ok) << c.name;
    EXPECT_EQ(refused.text, c.sentence) << c.name;
    // Let go, so the next refresh reviews nothing; the file itself stays.
    EXPECT_EQ(pending(), std::nullopt) << c.name;
    EXPECT_EQ(call("pending_private_object_review").text, "null") << c.name;
    // Letting go clears the pending path and nothing else: the person's file keeps its exact
    // bytes.
    EXPECT_EQ(read_whole(path), c.carrier) << c.name;
  }
}

TEST_F(PrivateObjectCommands, ThePendingCarrierStaysUntilOpenedOrCancelled) {
  EXPECT_EQ(call("pending_private_object_review").text, "null");
  // Whether anything is pending is settled before the phrase is compared, so a wrong phrase gets
  // the same answer here as a right one would.
  EXPECT_EQ(call("decrypt_pending_private_object", {{"confirmation", "OPEN x"}}).text, kNoPrivateObjectPending);
  EXPECT_FALSE(call("decrypt_pending_private_object").ok);

  // Without a recipient key on this device the opening fails and makes none.
  auto other = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  // This key lives in a separate in-memory store, so the carrier is encrypted to a recipient that
  // store_ has never held.
  auto foreign = po::load_or_create_private_object_recipient(other);
  ASSERT_TRUE(foreign);
  const std::string path = place_carrier(test_support::encrypt_private_object(file_for(*foreign)));
  EXPECT_EQ(call("decrypt_pending_private_object", {{"confirmation", "OPEN att_0123456789abcdef"}}).text,
            po::kRecipientMissing);
  // Creating a key here would be useless, since a new one could not open a file made for another,
  // and would leave a credential nobody asked for.
  EXPECT_TRUE(custody::read_stored_credential(store_, po::kRecipientService, po::kRecipientAccount).not_found());
  EXPECT_EQ(pending(), path);

  // A carrier removed after it was accepted is unavailable, and stays pending.
  fs::remove(path);
  EXPECT_EQ(call("pending_private_object_review").text, "private-object carrier is unavailable");
  EXPECT_EQ(call("decrypt_pending_private_object", {{"confirmation", "OPEN att_0123456789abcdef"}}).text,
            "private-object carrier is unavailable");
  // Contrast this with refused content, which is let go after one report: a file that cannot be
  // read may come back, so its path is kept.
  EXPECT_EQ(pending(), path);

  // A carrier replaced by a link is refused without reading through it.
  std::ofstream(folder_ / "real.quillmarsh-private-object") << "{}";
  // The removal above freed the name, so the link can take the very path that is still pending.
  fs::create_symlink(folder_ / "real.quillmarsh-private-object", path);
  EXPECT_EQ(call("pending_private_object_review").text, "private-object carrier file is invalid");

  EXPECT_EQ(call("cancel_pending_private_object").text, "null");
  EXPECT_EQ(pending(), std::nullopt);
  // Cancelling with nothing pending succeeds in the same way, so a caller need not check first.
  EXPECT_EQ(call("cancel_pending_private_object").text, "null");
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
