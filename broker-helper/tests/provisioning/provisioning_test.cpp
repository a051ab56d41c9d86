// Building and writing the broker installation evidence.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "broker-helper/src/provisioning.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::broker {
namespace {

namespace fs = std::filesystem;

// `expected` holds either the number as text or the failure's message, so one table serves both.
// "0.1.18" is 1 * 65536 + 18 = 65554, and three parts of 65535 fill 48 bits. In "1.2.-3" the
// suffix starts at the dash and leaves an empty patch, which is refused. "0.0.0-rc1" loses its
// suffix and then fails as zero.
TEST(ReleaseSequence, ReadsThreeBoundedParts) {
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"0.1.18", "65554"},
      {"1.2.3-beta", std::to_string((std::uint64_t{1} << 32) + 2 * 65536 + 3)},
      {"+1.+0.+0", std::to_string(std::uint64_t{1} << 32)},
      {"65535.65535.65535", std::to_string(0xFFFFFFFFFFFFull)},
      {"1.2", "Quillmarsh release version is invalid"},
      {"1.2.3.4", "Quillmarsh release version is invalid"},
      {"1.70000.0", "Quillmarsh release version is invalid"},
      {"1..0", "Quillmarsh release version is invalid"},
      {"1.2.-3", "Quillmarsh release version is invalid"},
      {"1.2.x", "Quillmarsh release version is invalid"},
      {"1.++2.3", "Quillmarsh release version is invalid"},
      {"0.0.0", "Quillmarsh release sequence must be positive"},
      {"0.0.0-rc1", "Quillmarsh release sequence must be positive"},
  };
  for (const auto& c : cases) {
    auto got = parse_release_sequence(c.text);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message, c.expected) << c.text;
  }
}

// The two components are small text files: building the evidence reads and digests them but does
// not run them.
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    foreground_ = dir_.path() / "desktop";
    helper_ = dir_.path() / "helper";
    write(foreground_, "the desktop program");
    write(helper_, "the broker helper");
    // The folders "local" and "Broker" do not exist yet, so a successful write also shows that
    // they are created.
    evidence_path_ = (dir_.path() / "local" / "Broker" / "broker-installation.json").string();
  }
  // The stream closes when this returns, so the bytes are in the file before any digest is taken.
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  quillmarsh::testing::TempDir dir_;
  fs::path foreground_, helper_;
  std::string evidence_path_;
};

TEST_F(Provisioning, WritesValidEvidenceWithAFreshNonceEachTime) {
  auto first = provision_broker_installation(foreground_.string(), helper_.string());
  ASSERT_TRUE(first) << first.error().message;
  // The sequence of version "0.1.18", and so a value that changes with `kProgramVersion`.
  EXPECT_EQ(first->releaseSequence, 65554u);
  EXPECT_EQ(first->supervisionId, "Quillmarsh Keystead Broker");
  EXPECT_EQ(first->installationIdentity, "quillmarsh-keystead-broker-windows");
  EXPECT_EQ(first->installationNonce.size(), 43u);
  ASSERT_TRUE(write_broker_installation_evidence(evidence_path_, *first));
  // The file holds exactly the serialized record, with nothing before or after it.
  EXPECT_EQ(read(evidence_path_), installation::serialize_broker_installation_evidence(*first));
  auto read_back = installation::read_broker_installation_evidence(evidence_path_, kEvidencePlatform);
  ASSERT_TRUE(read_back) << read_back.error().message;
  // Compares the record after a full round trip through the file, which the byte comparison above
  // does not cover.
  EXPECT_TRUE(same_broker_installation_evidence(*read_back, *first));

  auto second = provision_broker_installation(foreground_.string(), helper_.string());
  ASSERT_TRUE(second);
  // Both files, their paths and the version are unchanged, so the nonce is what tells the two
  // records apart. The comparison below must therefore take it into account.
  EXPECT_NE(second->installationNonce, first->installationNonce);
  EXPECT_FALSE(same_broker_installation_evidence(*second, *first));
  // Now a file already stands at the path, so this covers replacing it, where the first write
  // covered creating it.
  ASSERT_TRUE(write_broker_installation_evidence(evidence_path_, *second));
  EXPECT_EQ(read(evidence_path_), installation::serialize_broker_installation_evidence(*second));
}

TEST_F(Provisioning, RefusesComponentsThatAreNotPlainFiles) {
  const fs::path empty = dir_.path() / "empty";
  write(empty, "");
  // A folder and an empty file exist but are no usable component; an absent file has a failure of
  // its own. The helper is valid in each row, so the failure comes from the foreground program.
  const struct {
    std::string foreground;
    std::string expected;
  } cases[] = {
      {dir_.path().string(), "broker installed component identity is invalid"},
      {empty.string(), "broker installed component identity is invalid"},
      {(dir_.path() / "absent").string(), "broker installed component is unavailable"},
  };
  for (const auto& c : cases) {
    auto got = provision_broker_installation(c.foreground, helper_.string());
    ASSERT_FALSE(got) << c.foreground;
    EXPECT_EQ(got.error().message, c.expected);
  }
  // Both files are good here, which leaves the platform word as the cause.
  auto platform = build_broker_installation_evidence("plan9", 1, foreground_.string(), helper_.string());
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.error().message, "broker platform is unsupported");
}

TEST_F(Provisioning, WritesNothingThroughALinkedFolderAndClearsAStaleStagingFile) {
  auto evidence = provision_broker_installation(foreground_.string(), helper_.string());
  ASSERT_TRUE(evidence);
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_.path() / "linked");
  // The folder named in the path is itself a link, though it leads to an ordinary folder the test
  // may write to.
  auto linked = write_broker_installation_evidence((dir_.path() / "linked" / "e.json").string(), *evidence);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "broker installation evidence directory identity is invalid");
  // The refusal has to come before the staging file is created, or that file would turn up behind
  // the link.
  EXPECT_TRUE(fs::is_empty(real));

  // The staging name is made from the evidence's name and the process id, so this is the very file
  // the next write will want to use.
  const fs::path stale = dir_.path() / ("e.tmp-" + std::to_string(::getpid()));
  write(stale, "left over");
  ASSERT_TRUE(write_broker_installation_evidence((dir_.path() / "e.json").string(), *evidence));
  // Gone after a successful write: neither the old bytes nor a new staging file stay beside the
  // evidence.
  EXPECT_FALSE(fs::exists(stale));
}

// Each step of the durable write fails in its own words: the bytes that
// could not be written (a file-size limit, in a child so that it binds
// nothing else), and the evidence that could not replace what stands at
// its path. Nothing half-written is left at the path.
TEST_F(Provisioning, EachFailedStepOfTheWriteSaysWhichItWas) {
  auto evidence = provision_broker_installation(foreground_.string(), helper_.string());
  ASSERT_TRUE(evidence);
  const std::string limited = (dir_.path() / "limited" / "e.json").string();
  // The child exits through `_exit`, which runs no destructors. A normal return would let its copy
  // of the fixture delete the folder the parent is still using. Its code is 0 for the expected
  // failure, 10 if the limit could not be set and 11 for any other outcome.
  const pid_t child = ::fork();
  if (child == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error, which is what the test is after.
    std::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes, far less than a record, so the write fails partway and not at the opening of
    // the file.
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto written = write_broker_installation_evidence(limited, *evidence);
    ::_exit(!written && written.error().message == "broker installation evidence write failed" ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(limited));

  // A folder in the evidence's place is not replaced.
  const fs::path occupied = dir_.path() / "occupied.json";
  // The folder is given content, so it cannot be taken for an empty one that might be cleared
  // away.
  fs::create_directories(occupied / "inside");
  auto replaced = write_broker_installation_evidence(occupied.string(), *evidence);
  ASSERT_FALSE(replaced);
  // Only the start is compared, because the rest carries the detail of the particular failure.
  EXPECT_TRUE(replaced.error().message.starts_with("broker installation evidence replacement failed: "))
      << replaced.error().message;
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
}

}  // namespace
}  // namespace quillmarsh::broker
