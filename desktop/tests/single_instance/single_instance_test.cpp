// The single-instance channel over a real local pipe: the first claim serves,
// a second one forwards its command line byte for byte and ends.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "desktop/src/single_instance.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

// Makes several claims within one process, so both ends of the forwarding are exercised without
// starting a second program. SetUp points XDG_RUNTIME_DIR at a fresh folder for each fixture test,
// which keeps claims apart from channels of other runs. The serving claim is started with a
// callback that hands the received arguments to the test through a promise. The final test needs
// no folder and checks the message encoding alone.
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

  // The last argument is six bytes, 0xff and 0xfe among them, which is not valid UTF-8, so a
  // channel that treated arguments as text would fail the comparison.
  const std::vector<std::string> line{"/prog", "quillmarsh://keystead", std::string("\xff\xfe raw", 6)};
  SingleInstanceClaim second = claim_single_instance("com.example.test", line);
  EXPECT_FALSE(second.server);
  EXPECT_TRUE(second.forwarded);
  auto future = received.get_future();
  // The promise keeps a value set before get_future, so an early delivery is not lost; the limit
  // turns a missing one into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), line);

  // The first server is still alive here, so this claim can serve only because channels are
  // separate per application id.
  SingleInstanceClaim other = claim_single_instance("com.example.other", {"/prog"});
  EXPECT_TRUE(other.server);
}

// Without XDG_RUNTIME_DIR the channel lives in the private fallback folder;
// where that folder is not safe the start ends with a sentence naming it,
// and never runs as a second instance beside the first.
TEST_F(SingleInstance, WithoutARuntimeFolderTheFallbackServesOrTheStartIsRefused) {
  ASSERT_EQ(setenv("TMPDIR", dir_.c_str(), 1), 0);
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  const fs::path folder = dir_ / ("quillmarsh-runtime-" + std::to_string(geteuid()));
  {
    SingleInstanceClaim first = claim_single_instance("com.example.test", {"/prog"});
    ASSERT_TRUE(first.server);
    EXPECT_FALSE(first.unavailable);
    std::promise<std::vector<std::string>> received;
    first.server->start([&](std::vector<std::string> args) { received.set_value(std::move(args)); });
    SingleInstanceClaim second = claim_single_instance("com.example.test", {"/prog", "quillmarsh://keystead"});
    EXPECT_TRUE(second.forwarded);
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<std::string>{"/prog", "quillmarsh://keystead"}));
  }
  // Group read and execute turn mode 0700 into 0750, enough for the next claim to be refused. The
  // block above has ended, so its server is gone by then.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  SingleInstanceClaim unsafe = claim_single_instance("com.example.test", {"/prog"});
  EXPECT_FALSE(unsafe.server);
  EXPECT_FALSE(unsafe.forwarded);
  ASSERT_TRUE(unsafe.unavailable);
  EXPECT_EQ(*unsafe.unavailable,
            "the runtime folder " + folder.string() + " must be a folder of this user with mode 0700, not a link");
  unsetenv("TMPDIR");
}

TEST(ForwardedArguments, RoundTripAndRefuseMalformedMessages) {
  // The explicit length keeps the NUL as a one-byte argument, distinct from the empty one before
  // it.
  const std::vector<std::string> line{"/prog", "", std::string(1, '\0')};
  EXPECT_EQ(decode_forwarded_arguments(encode_forwarded_arguments(line)).value(), line);
  // An empty argument list is refused too, so a decoded message carries at least one argument.
  for (const char* bad : {"", "{}", R"({"args":[]})", R"({"args":[1]})", R"({"args":["%%"]})", "[]"}) {
    EXPECT_FALSE(decode_forwarded_arguments(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmarsh::desktop
