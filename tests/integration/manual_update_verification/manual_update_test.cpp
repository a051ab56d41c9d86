// The real quillmarsh-desktop in its manual-update verification mode: the
// receipt on standard output with status 0, or one line on standard error
// with status 2, for updates laid out as an installation would leave them.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmarsh/platform/process.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = quillmarsh::testing;
namespace platform = quillmarsh::platform;

constexpr std::string_view kPrefix = "Quillmarsh manual update verification failed: ";

// An empty result fails the test here, yet the caller still gets a default CapturedRun, so its own
// checks run on instead of dereferencing nothing.
platform::CapturedRun run_desktop(const std::vector<std::string>& args) {
  auto run = platform::run_and_capture(std::string(QM_BIN_DIR) + "/quillmarsh-desktop", args, 1 << 16,
                                       std::chrono::seconds(30));
  EXPECT_TRUE(run.has_value());
  return run ? *run : platform::CapturedRun{};
}

// The order is positional: the flag at index 0, then manifest, artifact, installed record and
// executable. ArgumentsMustBeExact edits this list by index, so a change of order here must be
// carried over there.
std::vector<std::string> mode(const t::ManualUpdateFiles& f) {
  return {"--verify-manual-update", f.manifest, f.artifact, f.installed_record, f.executable};
}

// Both streams are compared whole, so `reason` must be the complete sentence without the prefix or
// the newline, and a refusal that also printed part of a receipt would fail.
void expect_refused(const platform::CapturedRun& run, std::string_view reason) {
  EXPECT_EQ(run.status.code, 2);
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error_output, std::string(kPrefix) + std::string(reason) + "\n");
}

TEST(ManualUpdateMode, NewerReleasePrintsTheReceipt) {
  t::TempFolder temp;
  const auto files = t::write_manual_update(temp.path(), {});
  const auto run = run_desktop(mode(files));
  EXPECT_TRUE(run.status.success()) << run.error_output;
  EXPECT_EQ(run.error_output, "");
  // The whole text is compared, so member order, spacing and the closing newline are all fixed.
  // Only the two digests vary, taken from the files just written.
  EXPECT_EQ(run.output, R"({"contract":"quillmarsh.desktop.manual-product-update-receipt.v1","protocolVersion":1,)"
                        R"("productId":"com.tarnwick.desktop.quillmarsh","releaseSequence":11,"artifactSha256":")" +
                            files.artifact_sha256 + R"(","executableSha256":")" + files.executable_sha256 +
                            "\",\"state\":\"verified_for_explicit_install\"}\n");
}

TEST(ManualUpdateMode, SameArtifactIsAlreadyInstalled) {
  t::TempFolder temp;
  // Sequence 11 equals the releaseSequence in the receipt above, so this update is not newer, and
  // still the run must succeed.
  const auto files = t::write_manual_update(temp.path(), {.installed_sequence = 11, .installed_source = "same"});
  const auto run = run_desktop(mode(files));
  EXPECT_TRUE(run.status.success()) << run.error_output;
  EXPECT_NE(run.output.find("\"state\":\"already_installed\"}\n"), std::string::npos) << run.output;
}

TEST(ManualUpdateMode, Downgrade) {
  t::TempFolder temp;
  // 12 is above the release's 11, so installing it would go backwards.
  const auto files = t::write_manual_update(temp.path(), {.installed_sequence = 12});
  expect_refused(run_desktop(mode(files)), "manual product downgrade is forbidden");
}

TEST(ManualUpdateMode, WrongDigest) {
  t::TempFolder temp;
  const auto files = t::write_manual_update(temp.path(), {});
  std::string bytes = t::read_file_text(files.artifact);
  // Flipping the lowest bit of the last byte keeps the length, so the content alone disagrees with
  // the untouched manifest.
  bytes.back() ^= 1;
  t::write_file(files.artifact, bytes);
  expect_refused(run_desktop(mode(files)), "manual update artifact digest does not match its exact manifest");
}

TEST(ManualUpdateMode, OtherInstallation) {
  t::TempFolder temp;
  const auto files = t::write_manual_update(temp.path(), {});
  const auto record = t::installed_product_record({}, files.executable_sha256, "");
  // A copy is altered because the second half of the test needs the intact record again.
  auto other = record;
  other.as_object().find("productId")->second = quillmarsh::json::Value("com.tarnwick.desktop.elsewhere");
  t::write_file(files.installed_record, t::pretty(other));
  expect_refused(run_desktop(mode(files)), "installed product record is invalid or belongs to another installation");
  // An installed executable swapped since installation.
  t::write_file(files.installed_record, t::pretty(record));
  // With the good record back in place, the mismatch comes from the executable alone: the record
  // still carries the digest of the earlier bytes.
  t::write_file(files.executable, "another program");
  expect_refused(run_desktop(mode(files)), "installed product executable no longer matches its protected record");
}

TEST(ManualUpdateMode, ArgumentsMustBeExact) {
  t::TempFolder temp;
  const auto files = t::write_manual_update(temp.path(), {});
  auto args = mode(files);
  // expect_refused puts kPrefix before this sentence too, and its full stop is part of the match.
  const std::string invalid = "Quillmarsh manual update verification arguments are invalid.";
  // Counting the program's own name, the mode takes six arguments, so "extra" is the seventh.
  auto seventh = args;
  seventh.push_back("extra");
  auto second = std::vector<std::string>{files.manifest, "--verify-manual-update", files.artifact,
                                         files.installed_record, files.executable};
  auto twice = args;
  // Index 4 held the executable; the count stays at five, leaving the repeated flag as the
  // difference.
  twice[4] = "--verify-manual-update";
  for (const auto& a : {seventh, second, twice}) expect_refused(run_desktop(a), invalid);
}

}  // namespace
