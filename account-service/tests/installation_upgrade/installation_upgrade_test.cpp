// A person's account service installation carried over an upgrade of the
// package's programs: the plan the installed service's prepare mode writes
// before the programs are replaced, then the package's step once the new
// ones are in place. The installation is the tests' whole one (the record,
// the service's copy, the trust files and the authority binding), of a
// local installation, over a stand-in desktop and sibling in a folder of
// "package" programs.

#include "account-service/src/installation_upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/continuity.hpp"
#include "account-service/src/installation_anchor.hpp"
#include "account-service/src/installation_record.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/desktop_installation.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using json::Value;

const std::string kLocal = "quillmarsh-local-installation-v1";
const std::string kDesktopApp = "com.tarnwick.desktop.quillmarsh";
const std::string kSiblingApp = "com.tarnwick.desktop.chatterly";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(fs::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

void append(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::app | std::ios::binary) << bytes; }

class InstallationUpgrade : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = install(dir_.path() / "person"); }

  // A person's installation over the package's programs as they stand.
  fs::path install(const fs::path& root) {
    fs::create_directories(programs_);
    if (!fs::exists(desktop_)) {
      std::ofstream(desktop_) << "the desktop of the first release";
      std::ofstream(sibling_) << "the sibling application";
      fs::copy_file(fs::path(QM_BIN_DIR) / "quillmarsh-desktop-account-service", service_);
    }
    testing::DesktopInstallationOptions options;
    options.desktop_program = desktop_;
    options.sibling_program = sibling_;
    options.installation_identity = kLocal;
    auto installed = testing::write_desktop_installation(root, QM_BIN_DIR, 1'800'000'000, options);
    return installed.account_service_root;
  }

  fs::path record() const { return folder_ / "installation-record.json"; }
  fs::path identities() const { return folder_ / "windows-identities.json"; }
  fs::path service_copy() const { return folder_ / "quillmarsh-desktop-account-service"; }

  // What the installed service's prepare mode prints before the upgrade.
  void prepare(const fs::path& folder) {
    auto record_value = json::parse(read_text(folder / "installation-record.json"));
    ASSERT_TRUE(record_value);
    auto plan_text =
        prepare_installation_continuity("windows", *record_value, read_text(folder / "windows-identities.json"), {});
    ASSERT_TRUE(plan_text) << plan_text.error().message;
    std::ofstream(folder / std::string(kContinuityPlanFile)) << *plan_text;
  }

  // The package's new programs in place of the old: each of another size.
  void upgrade_programs() {
    append(desktop_, " and of the second");
    append(service_, std::string(1, '\0'));
  }

  Outcome<CarriedOver> carry(const fs::path& folder) {
    return carry_installation_over_upgrade(folder.string(), {service_.string(), {desktop_.string()}});
  }

  std::map<std::string, std::string> folder_bytes(const fs::path& folder) const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename()] = read_text(entry.path());
    return out;
  }

  std::string app_instance_id_of_desktop_before() const {
    return derive_app_instance_id("windows", kDesktopApp, kLocal, fs::canonical(desktop_).string(),
                                  fs::file_size(desktop_));
  }

  testing::TempDir dir_;
  fs::path programs_ = dir_.path() / "package";
  fs::path desktop_ = programs_ / "quillmarsh-desktop";
  fs::path sibling_ = programs_ / "quillmarsh-stand-in-chatterly";
  fs::path service_ = programs_ / "quillmarsh-desktop-account-service";
  fs::path folder_;
};

// The whole road: what the service then serves from is the package's new
// service, the desktop's identity names its new digest with the anchor of
// the desktop it had (so it keeps its app instance id), the sibling keeps
// its own, and every other member of the record is what it was.
TEST_F(InstallationUpgrade, TheFolderServesTheNewProgramsAndTheDesktopKeepsItsAppInstance) {
  const std::string kept_instance = app_instance_id_of_desktop_before();
  const auto record_before = *parse_installation_record(read_text(record()));
  const std::string sibling_digest = lower_hex_encode(crypto::sha256(read_text(sibling_)));
  prepare(folder_);
  upgrade_programs();

  auto carried = carry(folder_);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(*carried, CarriedOver::carried);

  auto served = load_installation_beside(service_copy().string());
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(read_text(service_copy()), read_text(service_));
  auto expected_record = record_before;
  expected_record.serviceSha256 = lower_hex_encode(crypto::sha256(read_text(service_)));
  expected_record.executableIdentitiesSha256 = lower_hex_encode(crypto::sha256(read_text(identities())));
  EXPECT_EQ(*served, expected_record);

  auto entries = read_windows_executable_identities(read_text(identities()));
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  const auto& desktop = (*entries)[0];
  EXPECT_EQ(desktop.applicationId, kDesktopApp);
  EXPECT_EQ(desktop.sha256, lower_hex_encode(crypto::sha256(read_text(desktop_))));
  ASSERT_TRUE(desktop.identityAnchor);
  EXPECT_EQ(*verify_installation_identity_anchor(*desktop.identityAnchor, "windows", kDesktopApp, kLocal),
            kept_instance);
  const auto& sibling = (*entries)[1];
  EXPECT_EQ(sibling.applicationId, kSiblingApp);
  EXPECT_EQ(sibling.sha256, sibling_digest);
  ASSERT_TRUE(sibling.identityAnchor);
  EXPECT_EQ(sibling.identityAnchor->originalSha256, sibling_digest);

  for (const auto& [name, bytes] : folder_bytes(folder_)) {
    EXPECT_FALSE(name.ends_with(".carried") || name == kContinuityPlanFile) << name << " was left";
  }
  // A second run finds nothing to do and changes nothing.
  const auto after = folder_bytes(folder_);
  auto again = carry(folder_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, CarriedOver::nothing_to_carry);
  EXPECT_EQ(folder_bytes(folder_), after);

  // The next upgrade carries the same anchor on.
  prepare(folder_);
  upgrade_programs();
  ASSERT_TRUE(carry(folder_));
  entries = read_windows_executable_identities(read_text(identities()));
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].identityAnchor->appInstanceId, kept_instance);
  EXPECT_TRUE(load_installation_beside(service_copy().string()));
}

// What the step refuses changes nothing of the installation, and the plan
// stays for a later run.
TEST_F(InstallationUpgrade, ARefusalChangesNothing) {
  const std::string kMergeRefused = "Installation continuity preflight is missing, stale, or changes an existing identity";
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> before;  // after the prepare and the upgrade
    std::string refusal;                                 // a part of the sentence
  };
  const std::vector<Case> cases = {
      {"identities written again after the prepare",
       [](const fs::path& folder) {
         // As the installation of the person's services would write them,
         // with the record that pins them.
         const std::string old_pin = lower_hex_encode(crypto::sha256(read_text(folder / "windows-identities.json")));
         append(folder / "windows-identities.json", " ");
         auto record_text = read_text(folder / "installation-record.json");
         record_text.replace(record_text.find(old_pin), old_pin.size(),
                             lower_hex_encode(crypto::sha256(read_text(folder / "windows-identities.json"))));
         std::ofstream(folder / "installation-record.json", std::ios::trunc) << record_text;
       },
       kMergeRefused},
      {"a plan of other identities",
       [](const fs::path& folder) {
         const fs::path plan = folder / std::string(kContinuityPlanFile);
         auto plan_value = *json::parse(read_text(plan));
         plan_value.as_object()["sourcePolicySha256"] = Value(std::string(64, 'a'));
         std::ofstream(plan, std::ios::trunc) << json::write_compact(plan_value);
       },
       kMergeRefused},
      {"a plan that is not JSON",
       [](const fs::path& folder) { std::ofstream(folder / std::string(kContinuityPlanFile), std::ios::trunc) << "{"; },
       ": invalid continuity plan"},
      {"a service copy that is not the one its record pins",
       [](const fs::path& folder) { append(folder / "quillmarsh-desktop-account-service", "x"); },
       "it is not an installation its service would serve from: Windows Account Service installed launch policy is "
       "substituted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = install(dir_.path() / c.name);
    prepare(folder);
    upgrade_programs();
    c.before(folder);
    const auto before = folder_bytes(folder);
    auto carried = carry(folder);
    ASSERT_FALSE(carried);
    EXPECT_NE(carried.error().message.find(c.refusal), std::string::npos) << carried.error().message;
    EXPECT_EQ(folder_bytes(folder), before);
  }
}

// A run cut off (a crash, a power cut) is finished by the next: from the
// copies it wrote when the record's was among them, else from the plan
// again, and a plan left beside a folder already carried over is taken
// away (the merge would refuse it: it fits the identities it replaced).
// Either way the folder ends as a whole run leaves it.
TEST_F(InstallationUpgrade, ARunCutOffIsFinishedByTheNext) {
  const std::vector<std::string> files = {"quillmarsh-desktop-account-service", "windows-identities.json",
                                          "installation-record.json"};
  struct Case {
    const char* name;
    std::vector<std::string> carried;  // the copies the cut-off run left
    std::vector<std::string> placed;   // the files it had put in place
  };
  const std::vector<Case> cases = {
      {"after all three copies", files, {}},
      {"after the service was put in place", {files[1], files[2]}, {files[0]}},
      {"after the identities were put in place", {files[2]}, {files[0], files[1]}},
      {"before the record's copy", {files[0], files[1]}, {}},
      {"after all three were put in place, before the plan went", {}, files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = install(dir_.path() / c.name);
    prepare(folder);
    upgrade_programs();
    const auto before = folder_bytes(folder);
    ASSERT_TRUE(carry(folder));
    const auto whole = folder_bytes(folder);
    // The folder as the cut-off run left it.
    for (const auto& [name, bytes] : before) std::ofstream(folder / name, std::ios::trunc | std::ios::binary) << bytes;
    for (const auto& name : c.placed) std::ofstream(folder / name, std::ios::trunc | std::ios::binary) << whole.at(name);
    const bool record_copied = std::find(c.carried.begin(), c.carried.end(), files[2]) != c.carried.end();
    for (const auto& name : c.carried) {
      // A copy the record's does not follow may be cut short; the record's
      // copy is whole once it is there.
      const std::string& bytes = whole.at(name);
      std::ofstream(folder / (name + ".carried"), std::ios::binary)
          << (record_copied ? bytes : bytes.substr(0, bytes.size() / 2));
    }
    auto carried = carry(folder);
    ASSERT_TRUE(carried) << carried.error().message;
    EXPECT_EQ(*carried, CarriedOver::carried);
    EXPECT_EQ(folder_bytes(folder), whole);
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
