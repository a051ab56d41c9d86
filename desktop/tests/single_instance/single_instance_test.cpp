// The single-instance channel over a real local pipe: the first claim serves,
// a second one forwards its command line byte for byte and ends.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "desktop/src/single_instance.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-single-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", tmpl, 1), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SingleInstance, ASecondStartForwardsItsArgumentsToTheFirst) {
  SingleInstanceClaim first = claim_single_instance("com.example.test", {"/prog"});
  ASSERT_TRUE(first.server);
  EXPECT_FALSE(first.forwarded);

  std::promise<std::vector<std::string>> received;
  first.server->start([&](std::vector<std::string> args) { received.set_value(std::move(args)); });

  const std::vector<std::string> line{"/prog", "quillmarsh://keystead", std::string("\xff\xfe raw", 6)};
  SingleInstanceClaim second = claim_single_instance("com.example.test", line);
  EXPECT_FALSE(second.server);
  EXPECT_TRUE(second.forwarded);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), line);

  SingleInstanceClaim other = claim_single_instance("com.example.other", {"/prog"});
  EXPECT_TRUE(other.server);
}

TEST(ForwardedArguments, RoundTripAndRefuseMalformedMessages) {
  const std::vector<std::string> line{"/prog", "", std::string(1, '\0')};
  EXPECT_EQ(decode_forwarded_arguments(encode_forwarded_arguments(line)).value(), line);
  for (const char* bad : {"", "{}", R"({"args":[]})", R"({"args":[1]})", R"({"args":["%%"]})", "[]"}) {
    EXPECT_FALSE(decode_forwarded_arguments(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmarsh::desktop
