/*
 * Pins down how a Windows custody policy is validated, hashed into an identity and a binding, used
 * to name keys, loaded from disk and tied to folder rights. valid_policy gives a baseline that
 * passes the value checks without any files behind it; PolicyFolders points that baseline at real
 * files and their digests in a temporary directory. The refusal tests alter a valid setup and
 * compare the exact message, so reporting a failure under another message breaks them too. The
 * folder tests are skipped unless run as root, since root has to own the protected folders.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::custody {
namespace {

namespace fs = std::filesystem;

// Hashes what sid_from_string_sid returns, not the string spelling of the SID. Both results are
// dereferenced directly, so a current app container with a parseable SID is a precondition.
std::string container_digest() {
  auto sid = sid_from_string_sid(platform::current_app_containers()->application);
  return lower_hex_encode(crypto::sha256(*sid));
}

// The paths need not exist for the value checks, and the digests are merely 64 lower-case hex
// digits. Tests address the components by index, so foreground has to stay at 0 and custody_helper
// at 1.
WindowsCustodyPolicy valid_policy() {
  WindowsCustodyPolicy p;
  p.contract = std::string(kCustodyPolicyContract);
  p.version = 1;
  p.custodyMode = std::string(kCustodyMode);
  p.installationIdentity = "install-1";
  p.installationNonce = base64url_encode(std::string(32, '\x07'));
  p.appContainerSidSha256 = std::string(64, 'a');
  p.stateRoot = "/var/lib/quillmarsh/state";
  p.components = {{"foreground", "/opt/q/quillmarsh-desktop", std::string(64, 'b')},
                  {"custody_helper", "/opt/q/quillmarsh-keystead-custody-helper", std::string(64, 'c')}};
  return p;
}

TEST(CustodyPolicy, ValueChecksInOrder) {
  struct Case {
    std::function<void(WindowsCustodyPolicy&)> change;
    std::string_view message;
  };
  // The messages separate stages. A nonce that is not proper base64url text has its own message,
  // while a well-formed nonce of 31 bytes falls under the general one. Growing the list to 9 also
  // repeats a path, yet the general message comes back, so the count is reported before
  // duplicates. A role spelled "Custody_helper" leaves the mapping acceptable but the required
  // role absent, hence "incomplete".
  const Case cases[] = {
      {[](auto& p) { p.installationNonce += "="; }, "Windows custody installation nonce is invalid"},
      {[](auto& p) {
         // Breaks two fields at once: the nonce message has to win over the one for the contract.
         // The plus sign belongs to standard base64, not to the URL alphabet.
         p.installationNonce = "bad+";
         p.contract = "x";
       },
       "Windows custody installation nonce is invalid"},
      {[](auto& p) { p.installationNonce = base64url_encode(std::string(31, 'x')); }, "Windows custody policy is invalid"},
      {[](auto& p) { p.version = 2; }, "Windows custody policy is invalid"},
      {[](auto& p) { p.custodyMode = "AppContainer_tpm_user_presence"; }, "Windows custody policy is invalid"},
      {[](auto& p) { p.installationIdentity = "has space"; }, "Windows custody policy is invalid"},
      {[](auto& p) { p.appContainerSidSha256 = std::string(64, 'A'); }, "Windows custody policy is invalid"},
      {[](auto& p) { p.stateRoot = "relative/state"; }, "Windows custody policy is invalid"},
      {[](auto& p) { p.components.resize(1); }, "Windows custody policy is invalid"},
      {[](auto& p) { p.components.resize(9, p.components[0]); }, "Windows custody policy is invalid"},
      {[](auto& p) { p.components[1].path = p.components[0].path; }, "Windows custody component mapping is invalid"},
      {[](auto& p) { p.components[1].path = p.stateRoot; }, "Windows custody component mapping is invalid"},
      {[](auto& p) { p.components[1].role = "foreground"; }, "Windows custody component mapping is invalid"},
      {[](auto& p) { p.components[1].sha256 = std::string(64, 'C'); }, "Windows custody component mapping is invalid"},
      {[](auto& p) { p.components[1].role = "Custody_helper"; }, "Windows custody policy is incomplete"},
  };
  // Without this check a broken baseline could make the refusals below pass for the wrong reason.
  ASSERT_TRUE(validate_windows_custody_policy(valid_policy()));
  for (const auto& c : cases) {
    // A fresh baseline per case keeps one change from leaking into the next.
    auto p = valid_policy();
    c.change(p);
    auto r = validate_windows_custody_policy(p);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // A UTF-8 byte order mark in front of the JSON is answered with the general message.
  EXPECT_EQ(parse_windows_custody_policy("\xEF\xBB\xBF{}").error().message, "Windows custody policy is invalid");
}

TEST(CustodyPolicy, BindingIdentityAndKeyNames) {
  const auto p = valid_policy();
  // Six texts, each followed by a zero byte, then role, path and digest of
  // each component.
  std::string fields;
  // The hash input is rebuilt here by hand, so reordering, adding or dropping a field in the
  // computed identity shows up as a mismatch. The zero byte after each text keeps the boundaries:
  // "ab","c" and "a","bc" would otherwise hash alike.
  for (const std::string& f : {p.contract, p.custodyMode, p.installationIdentity, p.installationNonce,
                               p.appContainerSidSha256, p.stateRoot}) {
    fields += f;
    // Has to be a char: appending the literal "\0" as a C string would add nothing.
    fields += '\0';
  }
  // The identity stops at the six texts, so two policies that differ just in their components
  // share it; the binding below tells them apart.
  EXPECT_EQ(compute_custody_identity(p), lower_hex_encode(crypto::sha256(fields)));
  std::string bound = fields;
  for (const auto& c : p.components) {
    for (const std::string& f : {c.role, c.path, c.sha256}) {
      bound += f;
      bound += '\0';
    }
  }
  EXPECT_EQ(compute_custody_policy_binding(p), lower_hex_encode(crypto::sha256(bound)));
  // Component order is part of the binding: the same two entries swapped give another digest.
  auto swapped = p;
  std::swap(swapped.components[0], swapped.components[1]);
  EXPECT_NE(compute_custody_policy_binding(swapped), compute_custody_policy_binding(p));
  auto other_version = p;
  // The version number is not hashed, so changing it leaves the binding as it was.
  other_version.version = 7;
  EXPECT_EQ(compute_custody_policy_binding(other_version), compute_custody_policy_binding(p));

  auto name = derive_cng_key_name(p, "keystead-signer");
  ASSERT_TRUE(name);
  // "keystead-signer" has 15 characters, which leaves 48 for the fixed part of the name. The
  // 48-character label below then gives 48 + 48 = 96.
  EXPECT_EQ(name->size(), 63u);
  // Longest accepted purpose, ending in the two punctuation marks colon and dot to show that they
  // are allowed.
  const std::string label48 = std::string(46, 'a') + ":.";
  EXPECT_EQ(derive_cng_key_name(p, label48)->size(), 96u);
  for (std::string_view bad : {"", "has space", "a/b"}) {
    EXPECT_EQ(derive_cng_key_name(p, bad).error().message, "Windows custody key purpose is invalid");
  }
  // One character over the limit of 48.
  EXPECT_EQ(derive_cng_key_name(p, std::string(49, 'a')).error().message, "Windows custody key purpose is invalid");
}

// Lays out an install folder and a state folder the way the loader expects them, with files whose
// contents match the digests in policy().
class PolicyFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so the tests may rely on root_
    // and state_ being set.
    if (::geteuid() != 0) GTEST_SKIP() << "protected folders must be owned by root";
    root_ = dir_.path() / "install";
    state_ = dir_.path() / "state";
    fs::create_directories(root_);
    fs::create_directories(state_);
    // Set explicitly because create_directories is subject to the umask, and a stray write bit
    // would change the outcome of the security checks.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(state_, fs::perms(0700));
    // The two texts have to match the literals hashed in policy(), byte for byte.
    write(root_ / "quillmarsh-desktop", "desktop image");
    write(root_ / "quillmarsh-keystead-custody-helper", "helper image");
  }
  static void write(const fs::path& p, std::string_view text) {
    // Truncating matters when a test rewrites a file with a shorter text. The stream closes on
    // return, so the loader sees the complete content.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The digests come from the literals, not from the files, so altering a file makes it disagree
  // with the policy.
  WindowsCustodyPolicy policy() const {
    auto p = valid_policy();
    p.appContainerSidSha256 = container_digest();
    p.stateRoot = state_.string();
    p.components = {{"foreground", (root_ / "quillmarsh-desktop").string(),
                     lower_hex_encode(crypto::sha256(std::string_view("desktop image")))},
                    {"custody_helper", (root_ / "quillmarsh-keystead-custody-helper").string(),
                     lower_hex_encode(crypto::sha256(std::string_view("helper image")))}};
    return p;
  }
  // Stores the policy without validating it, which lets tests put refused policies on disk. The
  // file sits beside the executables.
  void write_policy(const WindowsCustodyPolicy& p) {
    write(root_ / "windows-custody-policy.json", json::write_text(installation::windows_custody_policy_desc(), p));
  }

  quillmarsh::testing::TempDir dir_;
  fs::path root_;
  fs::path state_;
};

TEST_F(PolicyFolders, LoadsForTheInstalledComponent) {
  write_policy(policy());
  auto loaded = load_windows_custody_policy_for((root_ / "quillmarsh-desktop").string(), "foreground");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Compares the whole policy, so a field lost in writing or reading would show.
  EXPECT_EQ(*loaded, policy());
  auto helper = load_windows_custody_policy_for((root_ / "quillmarsh-keystead-custody-helper").string(),
                                                "custody_helper");
  EXPECT_TRUE(helper) << helper.error().message;
}

// The steps build on one another: each one that would disturb the next is undone first.
TEST_F(PolicyFolders, LoadRefusals) {
  const std::string exe = (root_ / "quillmarsh-desktop").string();
  // No policy file has been written yet.
  EXPECT_EQ(load_windows_custody_policy_for(exe, "foreground").error().message,
            "Windows custody component is unavailable");
  // A folder under the policy's file name gives a different message from a missing file. It has to
  // go again before write_policy can create the file.
  fs::create_directory(root_ / "windows-custody-policy.json");
  EXPECT_EQ(load_windows_custody_policy_for(exe, "foreground").error().message,
            "Windows custody component is a reparse mapping");
  fs::remove(root_ / "windows-custody-policy.json");

  // A copy of the desktop under another name.
  write_policy(policy());
  // The copy has the right bytes and digest, so its path alone causes the refusal.
  fs::copy_file(root_ / "quillmarsh-desktop", root_ / "copy");
  EXPECT_EQ(load_windows_custody_policy_for((root_ / "copy").string(), "foreground").error().message,
            "Windows custody executable mapping is substituted");
  // Now the path is right and the digest is not; the message is the same.
  write(root_ / "quillmarsh-desktop", "desktop image, changed");
  EXPECT_EQ(load_windows_custody_policy_for(exe, "foreground").error().message,
            "Windows custody executable mapping is substituted");
  write(root_ / "quillmarsh-desktop", "desktop image");

  // A component in a subfolder.
  auto nested = policy();
  fs::create_directory(root_ / "sub");
  write(root_ / "sub" / "tool", "tool");
  // The made-up digest does not match the file either, but the location is what gets reported. One
  // misplaced component blocks loading even for the desktop, which is itself in order.
  nested.components.push_back({"tool", (root_ / "sub" / "tool").string(), std::string(64, 'd')});
  write_policy(nested);
  EXPECT_EQ(load_windows_custody_policy_for(exe, "foreground").error().message,
            "Windows custody component escaped the protected installation root");

  // Another container.
  auto other = policy();
  // Well formed, so it passes the value checks and fails against the SID of the running container.
  other.appContainerSidSha256 = std::string(64, 'e');
  write_policy(other);
  EXPECT_EQ(load_windows_custody_policy_for(exe, "foreground").error().message,
            "Windows custody AppContainer identity is invalid");
}

TEST_F(PolicyFolders, FolderOwnerAndWriteRights) {
  const std::string digest = container_digest();
  EXPECT_TRUE(verify_custody_directory_security(root_.string(), digest, false));
  EXPECT_EQ(verify_custody_directory_security((dir_.path() / "missing").string(), digest, false).error().message,
            "Windows custody protected directory is unavailable");
  // The link leads to the folder accepted above, so being a link is what makes it invalid.
  fs::create_directory_symlink(root_, dir_.path() / "link");
  EXPECT_EQ(verify_custody_directory_security((dir_.path() / "link").string(), digest, false).error().message,
            "Windows custody protected directory is invalid");

  // Mode 0757 gives write access to others. The last argument is true here, so the allowance for
  // the container does not extend to them.
  fs::permissions(root_, fs::perms(0757));
  EXPECT_EQ(verify_custody_directory_security(root_.string(), digest, true).error().message,
            "Windows custody directory grants untrusted write access");
  // Group write for a group other than root: only the pinned container may
  // write, and only to the state folder.
  fs::permissions(root_, fs::perms(0775));
  ASSERT_EQ(::chown(root_.c_str(), 0, 4242), 0);
  // S-1-22-2-N is the SID form for Unix group N, so this digest pins group 4242, the group just
  // given to the folder.
  const std::string other_group = lower_hex_encode(crypto::sha256(*sid_from_string_sid("S-1-22-2-4242")));
  EXPECT_TRUE(verify_custody_directory_security(root_.string(), other_group, true));
  EXPECT_EQ(verify_custody_directory_security(root_.string(), other_group, false).error().message,
            "Windows custody directory grants untrusted write access");
  // Same folder and same allowance, but the pinned digest belongs to another SID.
  EXPECT_EQ(verify_custody_directory_security(root_.string(), digest, true).error().message,
            "Windows custody directory grants untrusted write access");
  // Gives the group back to root and the folder to user 4242; the owner is now what gets refused.
  ASSERT_EQ(::chown(root_.c_str(), 4242, 0), 0);
  EXPECT_EQ(verify_custody_directory_security(root_.string(), digest, true).error().message,
            "Windows custody directory owner is not privileged");
}

}  // namespace
}  // namespace quillmarsh::custody
