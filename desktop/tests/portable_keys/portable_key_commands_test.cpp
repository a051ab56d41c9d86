// The portable-key commands as the installed desktop runs them: a command
// runner installed as the foreground program starts the real custody helper
// (vault keys in swtpm) for each command and prints the command's answer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/custody/portable_records.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;
using runner_fixture::Answer;

constexpr std::string_view kWifMain = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
constexpr std::string_view kNoGate = "Finish protected Keystead activation before enabling custody.";

class PortableKeyCommands : public runner_fixture::InstalledCommandRunnerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installation folders must be owned by root";
    ASSERT_NE(tpm_, nullptr);
    install_runner(dir_.path(), "portable-key-commands-test", desktop_);
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms(0700));
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("QM_TEST_APP_INSTANCE_ID", "app-one", 1);
  }

  fs::path home() const { return dir_.path() / "home"; }

  Answer run(std::string_view command, std::string_view args = "{}") const {
    return run_runner(desktop_, command, args);
  }

  custody::PortableKeyDescriptor descriptor_of(const Answer& a) const {
    EXPECT_TRUE(a.ok) << a.text;
    auto d = json::read_text(custody::portable_key_descriptor_desc(), a.text);
    EXPECT_TRUE(d) << a.text;
    return d ? *d : custody::PortableKeyDescriptor{};
  }

  quillmarsh::testing::TempDir dir_;
  fs::path desktop_;
};

TEST_F(PortableKeyCommands, KeyLifecycleThroughTheRealHelper) {
  EXPECT_EQ(run("portable_key_inventory").text, "[]");

  auto key = descriptor_of(run("portable_key_generate", R"({"request":{"label":"Sign in","network":"mainnet",)"
                                                        R"("keyType":"signin","category":"signin","role":"identity"}})"));
  EXPECT_EQ(key.label, "Sign in");
  EXPECT_EQ(key.status, "active");

  // The array form of the request reads like the object form.
  auto imported = descriptor_of(run("portable_key_import_wif", R"({"request":["Imported","mainnet","signin","signin",)"
                                                               R"("identity"],"privateKeyWif":")" +
                                                                   std::string(kWifMain) + "\"}"));
  EXPECT_EQ(imported.address, std::optional<std::string>("1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"));

  auto listed = run("portable_key_inventory");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value().as_array().size(), 2u);

  auto updated = descriptor_of(run("portable_key_update", R"({"keyRef":")" + key.keyRef +
                                                              R"(","label":"Renamed","status":"archived"})"));
  EXPECT_EQ(updated.label, "Renamed");
  EXPECT_EQ(updated.status, "archived");
  // Archived keys do not sign; the helper's sentence reaches the page as is.
  const std::string digest = base64_encode(std::string(32, '\x01'));
  auto archived = run("portable_key_sign_digest", R"({"keyRef":")" + key.keyRef + R"(","digestBase64":")" + digest +
                                                      R"(","highRiskConfirmed":false})");
  EXPECT_FALSE(archived.ok);

  auto signature = run("portable_key_sign_digest", R"({"keyRef":")" + imported.keyRef + R"(","digestBase64":")" +
                                                       digest + R"(","highRiskConfirmed":false})");
  ASSERT_TRUE(signature.ok) << signature.text;
  EXPECT_NE(signature.text.find(R"("algorithm":"ECDSA_SECP256K1_COMPACT_SHA256")"), std::string::npos);
  EXPECT_NE(signature.text.find(R"("recoveryId":null)"), std::string::npos);

  const struct {
    std::string command;
    std::string args;
    std::string sentence;
  } refusals[] = {
      {"portable_key_sign_digest",
       R"({"keyRef":")" + imported.keyRef + R"(","digestBase64":")" + base64_encode(std::string(31, 'a')) +
           R"(","highRiskConfirmed":false})",
       "signing digest must contain 32 bytes"},
      {"portable_key_remove", R"({"keyRef":")" + imported.keyRef + R"(","confirmationText":""})",
       "portable key removal confirmation is invalid"},
      {"portable_key_remove", R"({"keyRef":")" + imported.keyRef + R"(","confirmationText":"remove )" +
                                  imported.keyRef + "\"}",
       "portable key removal confirmation is invalid"},
      {"portable_key_update", R"({"keyRef":"pk_missing","label":"x","status":"active"})", "portable key was not found"},
  };
  for (const auto& r : refusals) {
    auto refused = run(r.command, r.args);
    EXPECT_FALSE(refused.ok) << r.command;
    EXPECT_EQ(refused.sentence(), r.sentence) << r.command << " " << r.args;
  }

  auto removed = descriptor_of(run("portable_key_remove", R"({"keyRef":")" + imported.keyRef +
                                                              R"(","confirmationText":"REMOVE )" + imported.keyRef + "\"}"));
  EXPECT_EQ(removed.keyRef, imported.keyRef);
  EXPECT_EQ(run("portable_key_inventory").value().as_array().size(), 1u);
}

// A custody folder whose record names another account (the person removed
// and another given the uid) or cannot tell its account from a later one:
// the helper refuses before any frame, and what the page is given is the
// helper's own sentence (which folder, what the administrator does), not
// the frame reader's word that no answer came.
TEST_F(PortableKeyCommands, AFolderTheHelperRefusesBeforeAnyFrameIsToldInTheHelpersWords) {
  ASSERT_EQ(run("portable_key_inventory").text, "[]");
  const fs::path record = dir_.path() / "state" / std::string(platform::kAccountRecordName);
  ASSERT_TRUE(fs::exists(record)) << "the helper recorded no account for its folder";
  auto self = platform::person_account(::getuid());
  ASSERT_TRUE(self);
  platform::PersonAccount removed = *self;
  removed.name = "removed-person";
  platform::PersonAccount earlier_form = *self;
  earlier_form.home_birth_seconds = 0;
  earlier_form.home_birth_nanoseconds = 0;
  earlier_form.home_handle.clear();
  // Another account's record as a state folder of the person's own keeps
  // it, by nothing of its home's handle: one naming the handle itself would
  // be written so before it is judged.
  const platform::HomeMarks own_state{platform::HomeMarks::Kind::none, {}, {}};
  const std::string folder = "The custody folder " + (dir_.path() / "state").string();
  const struct {
    const char* what;
    std::string record;
    std::string begins;
  } cases[] = {
      {"another account's", platform::account_record_text(platform::account_as_kept(removed, own_state).value()),
       folder + " was made for the account removed-person (uid " + std::to_string(::getuid()) +
           "), not for this account (" + self->name + "): nothing in it was read or changed. Before this account uses "
           "Quillmarsh, an administrator removes what that folder holds and the key guard's keys of uid " +
           std::to_string(::getuid())},
      {"one that cannot tell its account", platform::account_record_text(earlier_form),
       folder + " records the account " + self->name + " (uid " + std::to_string(::getuid()) +
           ") without anything that tells it from a later account of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_fixture::write_file(record, c.record);
    auto refused = run("portable_key_inventory");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.sentence().rfind(c.begins, 0), 0u) << refused.sentence();
    std::ifstream kept(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.record);
  }
}

TEST_F(PortableKeyCommands, RecoveryPhrasePreparedImportedAndDerivedFrom) {
  auto prepared = run("portable_key_prepare_recovery_phrase");
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const json::Value preparation = prepared.value();
  const std::string phrase = preparation.find("phrase")->as_string();
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= phrase.size();) {
    auto end = phrase.find(' ', start);
    if (end == std::string::npos) end = phrase.size();
    words.push_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(words.size(), 12u);
  const std::string request = R"({"label":"Phrase key","network":"mainnet","keyType":"signin","category":"signin",)"
                              R"("role":"identity"})";
  auto wrong = run("portable_key_import_recovery_phrase", R"({"request":)" + request + R"(,"phrase":")" + phrase +
                                                              R"(","expectedWords":["a","b","c"]})");
  EXPECT_EQ(wrong.sentence(), "recovery phrase confirmation does not match words 3, 8, and 12");

  auto first = descriptor_of(run("portable_key_import_recovery_phrase",
                                 R"({"request":)" + request + R"(,"phrase":")" + phrase + R"(","expectedWords":[")" +
                                     words[2] + R"(",")" + words[7] + R"(",")" + words[11] + R"("]})"));
  auto next = descriptor_of(run("portable_key_generate_from_recovery_phrase", R"({"request":)" + request + "}"));
  EXPECT_NE(first.keyRef, next.keyRef);
  EXPECT_NE(first.publicKeyCompressed, next.publicKeyCompressed);
}

// The desktop checks presence and JSON types only, in the table's order;
// the first bad argument ends the command before the gate or any helper.
TEST_F(PortableKeyCommands, ArgumentErrorsAndTheGateStopBeforeAnyHelper) {
  const struct {
    std::string_view command;
    std::string_view args;
    std::string_view names;  // the argument the error names
  } bad[] = {
      {"portable_key_sign_digest", R"({"keyRef":"k","digestBase64":"d","highRiskConfirmed":"yes"})", "highRiskConfirmed"},
      {"portable_key_update", R"({"keyRef":"k","label":"l"})", "status"},
      {"portable_key_import_wif", R"({"request":{"label":"l"},"privateKeyWif":"secret"})", "request"},
      {"portable_key_export_backup_file", R"({"keyRefs":["k"],"includeSeed":false,"highRiskConfirmed":false})",
       "passphrase"},
  };
  for (const auto& b : bad) {
    auto refused = run(b.command, b.args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.sentence().find(b.names), std::string::npos) << refused.text;
  }
  ::unsetenv("QM_TEST_APP_INSTANCE_ID");
  for (std::string_view command : {"portable_key_inventory", "portable_key_prepare_recovery_phrase",
                                   "portable_key_list_backup_files"}) {
    EXPECT_EQ(run(command).sentence(), kNoGate) << command;
  }
  EXPECT_EQ(run("portable_key_import_wif", R"({"request":["l","mainnet","signin","signin","identity"],)"
                                           R"("privateKeyWif":"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"})")
                .sentence(),
            kNoGate);
}

TEST_F(PortableKeyCommands, BackupExportedListedPreviewedAndRestored) {
  auto key = descriptor_of(run("portable_key_generate", R"({"request":["Backed up","mainnet","signin","signin",)"
                                                        R"("identity"]})"));
  auto short_phrase = run("portable_key_export_backup_file", R"({"keyRefs":[")" + key.keyRef +
                                                                 R"("],"includeSeed":false,"highRiskConfirmed":false,"passphrase":""})");
  EXPECT_EQ(short_phrase.sentence(), "encrypted key backup passphrase must contain between 12 and 1024 characters");
  EXPECT_FALSE(fs::exists(home() / "Quillmarsh Keystead Backups"));

  const std::string passphrase = "correct horse battery";
  auto exported = run("portable_key_export_backup_file", R"({"keyRefs":[")" + key.keyRef +
                                                             R"("],"includeSeed":false,"highRiskConfirmed":false,"passphrase":")" +
                                                             passphrase + "\"}");
  ASSERT_TRUE(exported.ok) << exported.text;
  const json::Value view = exported.value();
  const std::string bundle_id = view.find("bundleId")->as_string();
  const fs::path file = view.find("filePath")->as_string().str();
  EXPECT_EQ(file, home() / "Quillmarsh Keystead Backups" / ("quillmarsh-keystead-backup-" + bundle_id + ".json"));
  EXPECT_EQ(view.find("byteCount")->as_unsigned(), fs::file_size(file));
  EXPECT_EQ(view.find("keyCount")->as_unsigned(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(exported.text.starts_with(R"({"bundleId":")")) << exported.text;

  auto listed = run("portable_key_list_backup_files");
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value().as_array().size(), 1u);
  EXPECT_EQ(listed.value().as_array()[0].find("sourceHostRef")->as_string(), "keystead-host:app-one");

  auto wrong = run("portable_key_backup_file_import_preview",
                   R"({"bundleId":")" + bundle_id + R"(","passphrase":"not the passphrase"})");
  EXPECT_EQ(wrong.sentence(), "backup passphrase is incorrect or encrypted backup was modified");

  // Restore after the key is gone: the preview says it would be added.
  ASSERT_TRUE(run("portable_key_remove", R"({"keyRef":")" + key.keyRef + R"(","confirmationText":"REMOVE )" +
                                             key.keyRef + "\"}")
                  .ok);
  auto preview = run("portable_key_backup_file_import_preview",
                     R"({"bundleId":")" + bundle_id + R"(","passphrase":")" + passphrase + "\"}");
  ASSERT_TRUE(preview.ok) << preview.text;
  EXPECT_TRUE(preview.text.starts_with(R"({"bundleId":")")) << preview.text;
  const json::Value comparison = preview.value();
  EXPECT_EQ(comparison.find("summary")->find("addCount")->as_unsigned(), 1u);
  std::string acknowledgements = "[";
  for (const auto& a : comparison.find("requiredAcknowledgements")->as_array()) {
    if (acknowledgements.size() > 1) acknowledgements += ',';
    acknowledgements += "\"" + a.as_string() + "\"";
  }
  acknowledgements += "]";
  const std::string import_args = R"({"bundleId":")" + bundle_id + R"(","passphrase":")" + passphrase +
                                  R"(","expectedDescriptor":)" + json::write_compact(*comparison.find("descriptor")) +
                                  R"(,"expectedComparisonHash":")" + comparison.find("comparisonHash")->as_string() +
                                  R"(","acknowledgements":)" + acknowledgements + R"(,"confirmationText":")";
  auto mistyped = run("portable_key_import_backup_file", import_args + "wrong\"}");
  EXPECT_EQ(mistyped.sentence(), "portable key import confirmation text did not match");
  auto restored =
      run("portable_key_import_backup_file", import_args + comparison.find("confirmationText")->as_string() + "\"}");
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_NE(restored.text.find(key.keyRef), std::string::npos);
  auto inventory = run("portable_key_inventory");
  ASSERT_EQ(inventory.value().as_array().size(), 1u);
  EXPECT_EQ(inventory.value().as_array()[0].find("keyRef")->as_string(), key.keyRef);

  // A bundle id that could name another path is refused before any file is opened.
  auto unsafe = run("portable_key_backup_file_import_preview", R"({"bundleId":"../x","passphrase":"p"})");
  EXPECT_EQ(unsafe.sentence(), "portable key bundle id is not safe for a backup file name");
}

}  // namespace
}  // namespace quillmarsh::desktop
