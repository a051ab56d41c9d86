// A carrier's name after whatever a crash of its writer may have left there:
// the writer's answer and what the reader then finds.

#include "core/account_space/carrier_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace quillmarsh::account_space {
namespace {

class CarrierFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/qm-carriers-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::optional<std::string> saved_home_;
};

TEST_F(CarrierFiles, WhatACutShortWriteLeftIsCompletedAndAnotherCarrierStays) {
  // A consent carrier longer than a page, so that a cut can fall inside it.
  const std::string content = "{\"contract\":\"quillmarsh.account-space-partition-consent.v1\",\"approval\":\"" +
                              std::string(6000, 'a') + "\"}";
  const std::string other = "{\"contract\":\"quillmarsh.account-space-partition-consent.v1\",\"approval\":\"" +
                            std::string(6000, 'b') + "\"}";
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // none: no file at the name
    std::string_view written;             // empty: the write succeeds
    std::string read;                     // what the reader finds afterwards
  };
  const Case cases[] = {
      {"absent", std::nullopt, "", content},
      {"empty", std::string(), "", content},
      {"cut at 1 byte", content.substr(0, 1), "", content},
      {"cut at 4096 bytes", content.substr(0, 4096), "", content},
      {"other content", other, kCarrierDifferentContent, other},
      {"other content, shorter", other.substr(0, 4096), kCarrierDifferentContent, other.substr(0, 4096)},
      {"the same content", content, "", content},
  };
  const std::string name = *account_space_carrier_file_name("consent", "op-1", "prn_1");
  const std::string folder = home_ + "/Quillmarsh Account Space Carriers";
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    if (c.existing) {
      std::filesystem::create_directory(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      std::ofstream(folder + "/" + name, std::ios::binary) << *c.existing;
    }
    auto written = write_account_space_carrier_file(name, content);
    if (c.written.empty()) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().message;
      EXPECT_EQ(*written, folder + "/" + name) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message, c.written) << c.name;
    }
    auto read = read_account_space_carrier_file(name, 65'536);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.read) << c.name;
    // Nothing but the carrier is left in the folder.
    const auto entries = std::distance(std::filesystem::directory_iterator(folder), {});
    EXPECT_EQ(entries, 1) << c.name;
  }
}

}  // namespace
}  // namespace quillmarsh::account_space
