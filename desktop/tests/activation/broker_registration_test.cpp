// The registry must name exactly the recorded programs.

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/src/activation/broker_registration.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

// Writes protocol and helper start commands into a file-backed registry in a fresh temporary
// folder, then reads them back through read_broker_registration_evidence. The registry handle
// lasts for the whole test, so values set earlier stay in force until they are overwritten or the
// hive file is removed. Failures are told apart by their exact message, which makes the sentences
// part of what is tested.
class BrokerRegistrationCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-broker-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    registry_ = std::make_unique<platform::FileRegistry>((dir_ / "current-user.hive").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed write ends only this helper, because ASSERT_TRUE returns from the function it stands
  // in; the calling test runs on with the failure recorded.
  void set(std::string_view key, std::optional<std::string_view> name, std::string_view data) {
    ASSERT_TRUE(registry_->set_string_value(key, name, data));
  }
  Outcome<BrokerRegistration> check(std::string evidence_file = "/home/u/.local/share/Quillmarsh/Broker/broker-installation.json") {
    return read_broker_registration_evidence(*registry_, paths_, evidence_file);
  }

  fs::path dir_;
  std::unique_ptr<platform::FileRegistry> registry_;
  BrokerRegistrationPaths paths_{"/opt/Quillmarsh/quillmarsh-desktop", "/opt/Quillmarsh/quillmarsh-keystead-broker-helper"};
};

TEST_F(BrokerRegistrationCheck, AcceptsTheExpectedCommandsOnly) {
  EXPECT_EQ(check().error().message, "Quillmarsh broker registry evidence is unavailable");
  set(kSchemeCommandKey, std::nullopt, "\"/opt/Quillmarsh/quillmarsh-desktop\" \"%1\"");
  // One of the two values is not enough: with the scheme command alone the answer is the same as
  // for an empty registry.
  EXPECT_EQ(check().error().message, "Quillmarsh broker registry evidence is unavailable");
  set(kRunKey, kBrokerRunValueName, "\"/opt/Quillmarsh/quillmarsh-keystead-broker-helper\" --serve");
  auto good = check();
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->protocol_handler_path, "/opt/Quillmarsh/quillmarsh-desktop");
  EXPECT_EQ(good->run_value_name, "Quillmarsh Keystead Broker");
  // Both registry values are still good here, so the relative evidence path alone causes the
  // refusal.
  EXPECT_EQ(check("relative/broker-installation.json").error().message,
            "Quillmarsh broker helper supervision is unavailable or substituted");

  struct Case {
    std::string_view key;
    std::optional<std::string_view> name;
    const char* data;
    const char* sentence;
  } cases[] = {
      {kSchemeCommandKey, std::nullopt, "/opt/Quillmarsh/quillmarsh-desktop \"%1\"",
       "Quillmarsh protocol registration is unavailable or substituted"},
      {kSchemeCommandKey, std::nullopt, "\"/opt/quillmarsh/quillmarsh-desktop\" \"%1\"",
       "Quillmarsh protocol registration is unavailable or substituted"},
      {kRunKey, kBrokerRunValueName, "\"/opt/Quillmarsh/quillmarsh-keystead-broker-helper\" --serve --x",
       "Quillmarsh broker helper supervision is unavailable or substituted"},
  };
  // The cases differ from the good commands by missing quotes, by one lower-case letter in the
  // folder name and by one extra argument, so the comparison is exact and case-sensitive.
  for (const auto& c : cases) {
    // Starts from an empty hive, writes both good values and then spoils one, so the sentence can
    // only come from that one.
    fs::remove(dir_ / "current-user.hive");
    set(kSchemeCommandKey, std::nullopt, "\"/opt/Quillmarsh/quillmarsh-desktop\" \"%1\"");
    set(kRunKey, kBrokerRunValueName, "\"/opt/Quillmarsh/quillmarsh-keystead-broker-helper\" --serve");
    set(c.key, c.name, c.data);
    EXPECT_EQ(check().error().message, c.sentence) << c.data;
  }
}

}  // namespace
}  // namespace quillmarsh::desktop
