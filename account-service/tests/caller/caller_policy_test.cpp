/*
 * Pins down how the account service decides which program is calling it. The tests follow the
 * data: fields and a derived instance id, an anchor tying an installation to its executable, the
 * list of admitted executables and the policy built from it, the match of a running image against
 * that policy, and the final acceptance of a peer. The anchor and image tests work on real files
 * and links in a temporary folder. Most tests start from an accepted value and change one thing,
 * so a failure points to one rule.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/installation_anchor.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;

// Must be an application id that validate_identity_fields accepts, since the positive cases here
// use it.
const std::string kApp = "com.tarnwick.desktop.quillmarsh";

// The zero bytes separate the fields, so moving a character from one field to the next changes the
// digest. The trailing number needs the explicit length 8, as a plain C string would end at its
// first zero.
TEST(AppInstanceId, KnownAnswer) {
  // "desktop-instance-" + SHA-256("windows\0app\0inst\0/opt/app\0" + 8-byte big-endian 1), computed independently.
  const std::string input = std::string("windows") + '\0' + kApp + '\0' + "inst" + '\0' + "/opt/app" + '\0' +
                            std::string("\0\0\0\0\0\0\0\x01", 8);
  EXPECT_EQ(derive_app_instance_id("windows", kApp, "inst", "/opt/app", 1),
            "desktop-instance-" + lower_hex_encode(crypto::sha256(input)));
  // The prefix has 17 characters and the hex digest 64, together 81.
  EXPECT_EQ(derive_app_instance_id("windows", kApp, "inst", "/opt/app", 1).size(), 81u);
}

TEST(IdentityFields, Rules) {
  // Both values are at their limit: 256 characters of installation identity, and a path of 1 +
  // 4095 = 4096. The refused cases below go one over each.
  EXPECT_TRUE(validate_identity_fields("windows", kApp, std::string(256, 'i'), "/" + std::string(4095, 'p')));
  EXPECT_FALSE(validate_identity_fields("windows", kApp, std::string(257, 'i'), "/opt/app"));
  EXPECT_FALSE(validate_identity_fields("windows", kApp, "", "/opt/app"));
  EXPECT_FALSE(validate_identity_fields("windows", kApp, "a\tb", "/opt/app"));
  // U+0085 is a control character stored as two bytes in UTF-8, so a check for bytes below 0x20
  // alone would miss it. The literal is split because b is a hex digit and would otherwise join
  // the \x85 escape.
  EXPECT_FALSE(validate_identity_fields("windows", kApp, "a\xc2\x85" "b", "/opt/app"));  // U+0085
  EXPECT_FALSE(validate_identity_fields("windows", kApp, "inst", "/" + std::string(4096, 'p')));
  EXPECT_FALSE(validate_identity_fields("windows", kApp, "inst", "opt/app"));
  EXPECT_FALSE(validate_identity_fields("windows", "com.tarnwick.desktop.other", "inst", "/opt/app"));
  EXPECT_FALSE(validate_identity_fields("solaris", kApp, "inst", "/opt/app"));
  // The set of accepted application ids has more than one member, and the platform need not be
  // Windows.
  EXPECT_TRUE(validate_identity_fields("macos", "com.tarnwick.desktop.chatterly", "inst", "/opt/app"));
}

class AnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (dir_.path() / "app").string();
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // test reads the file.
    std::ofstream(exe_, std::ios::binary) << "program bytes";
    digest_ = lower_hex_encode(crypto::sha256(std::string_view("program bytes")));
  }
  testing::TempDir dir_;
  std::string exe_, digest_;
};

TEST_F(AnchorTest, CreatedAnchorsVerifyAndMatchTheirExecutable) {
  std::string upper = digest_;
  // The cast to unsigned char is required: toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto anchor = create_installation_identity_anchor("windows", kApp, "inst", exe_, upper);
  ASSERT_TRUE(anchor) << anchor.error().message;
  // An upper-case digest is accepted as input but kept in lower case, so the anchor has one
  // spelling.
  EXPECT_EQ(anchor->originalSha256, digest_);
  // "program bytes" is 7 + 1 + 5 = 13 bytes long.
  EXPECT_EQ(anchor->originalByteCount, 13u);
  EXPECT_EQ(*verify_installation_identity_anchor(*anchor, "windows", kApp, "inst"), anchor->appInstanceId);
  EXPECT_TRUE(anchor_matches_executable(*anchor, exe_, upper));
  EXPECT_FALSE(anchor_matches_executable(*anchor, exe_ + "x", digest_));

  // Still verifies once the executable is gone: verification reads no file.
  fs::remove(exe_);
  EXPECT_TRUE(verify_installation_identity_anchor(*anchor, "windows", kApp, "inst"));

  struct Case {
    const char* what;
    std::function<void(InstallationIdentityAnchor&)> change;
    bool ok;
  } cases[] = {
      {"upper-case digest still verifies", [](auto& a) { a.originalSha256[0] = 'A'; }, true},
      {"count 0", [](auto& a) { a.originalByteCount = 0; }, false},
      {"count above 512 MiB", [](auto& a) { a.originalByteCount = 536870913; }, false},
      {"another platform", [](auto& a) { a.platform = "macos"; }, false},
      {"another id", [](auto& a) { a.appInstanceId.back() = a.appInstanceId.back() == '0' ? '1' : '0'; }, false},
      {"contract", [](auto& a) { a.contract += "2"; }, false},
  };
  // Each case alters its own copy, so changes do not add up. The count case is one above the
  // limit: 512 * 1024 * 1024 = 536870912. The id case flips the last digit to one that surely
  // differs.
  for (const auto& c : cases) {
    auto a = *anchor;
    c.change(a);
    auto r = verify_installation_identity_anchor(a, "windows", kApp, "inst");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message, kPreviousInstallationUnverified);
    }
  }
  auto upper_anchor = *anchor;
  upper_anchor.originalSha256 = upper;
  EXPECT_FALSE(anchor_matches_executable(upper_anchor, exe_, digest_));
}

TEST_F(AnchorTest, WhatCannotBeAnchored) {
  fs::create_symlink(exe_, dir_.path() / "link");
  std::ofstream(dir_.path() / "empty");
  // In order: a link to a good file, a folder, an empty file with its correct digest, a good file
  // with the wrong digest, and a digest of 63 digits. All give the same message, so a caller
  // cannot tell the causes apart.
  const std::string cases[][2] = {
      {(dir_.path() / "link").string(), digest_},
      {dir_.path().string(), digest_},
      {(dir_.path() / "empty").string(), lower_hex_encode(crypto::sha256(std::string_view("")))},
      {exe_, std::string(64, '0')},
      {exe_, digest_.substr(1)},
  };
  for (const auto& c : cases) {
    auto a = create_installation_identity_anchor("windows", kApp, "inst", c[0], c[1]);
    ASSERT_FALSE(a) << c[0];
    EXPECT_EQ(a.error().message, kPreviousInstallationUnverified);
  }
}

// Reading an image is the costly step, so the digest callback must run only once some entry admits
// the path. The counter proves that, and the returned pointer shows which entry matched.
TEST_F(AnchorTest, ImageIsHashedOnlyWhenItsPathIsAdmitted) {
  const std::string other = (dir_.path() / "other").string();
  std::ofstream(other, std::ios::binary) << "other bytes";
  auto policy = *build_peer_policy(
      installed_caller_scope("inst"),
      {WindowsExecutableIdentity{digest_, kApp, "inst", std::nullopt, exe_},
       WindowsExecutableIdentity{std::string(64, 'b'), "com.tarnwick.desktop.chatterly", "inst", std::nullopt, other}});
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> digest;
    int hashed;
    const WindowsExecutableIdentity* expected;
  };
  // The expected pointers refer to elements inside policy, so its list must not be rebuilt or
  // copied while these cases are in use. The last case pairs one entry's path with the other's
  // digest: both are known, but no single entry has both.
  const Case cases[] = {
      {"admitted path and digest", exe_, digest_, 1, &policy.executableIdentities[0]},
      {"admitted path, other content", exe_, std::string(64, 'c'), 1, nullptr},
      {"admitted path, image unreadable", exe_, std::nullopt, 1, nullptr},
      {"path no entry names", (dir_.path() / "elsewhere").string(), digest_, 0, nullptr},
      {"another entry's path with this digest", other, digest_, 1, nullptr},
  };
  // The same outcomes whether the paths were remembered when the policy was
  // read (as the service does) or are all resolved at the connection.
  for (bool remembered : {false, true}) {
    // Works on the policy in place, so the run without remembered paths has to come first.
    if (remembered) remember_admitted_paths(policy);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (remembered ? ", paths remembered" : ""));
      int hashed = 0;
      auto got = match_admitted_image(policy, c.path, [&] {
        ++hashed;
        return c.digest;
      });
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(hashed, c.hashed);
    }
  }
}

TEST_F(AnchorTest, RememberedPathsAreResolvedAgainAndNeverDecideAlone) {
  // Two entries name their files through links that move after the policy
  // is read: an entry remembered at the image is resolved again, and an
  // image that only now lies at an entry's path is still found.
  const std::string other = (dir_.path() / "other").string();
  std::ofstream(other, std::ios::binary) << "other bytes";
  const fs::path link_a = dir_.path() / "a", link_b = dir_.path() / "b";
  fs::create_symlink(exe_, link_a);
  fs::create_symlink(other, link_b);
  auto policy = *build_peer_policy(
      installed_caller_scope("inst"),
      {WindowsExecutableIdentity{std::string(64, 'a'), kApp, "inst", std::nullopt, link_a.string()},
       WindowsExecutableIdentity{digest_, "com.tarnwick.desktop.chatterly", "inst", std::nullopt, link_b.string()}});
  remember_admitted_paths(policy);
  auto retarget = [](const fs::path& link, const std::string& to) {
    // create_symlink fails when the name exists, so the old link goes first.
    fs::remove(link);
    fs::create_symlink(to, link);
  };
  int hashed = 0;
  auto match = [&] {
    // Reset for each call, so the counts below are per match and not running totals.
    hashed = 0;
    return match_admitted_image(policy, exe_, [&] {
      ++hashed;
      return std::optional<std::string>(digest_);
    });
  };
  // As read: a names the image under another digest, b names another file.
  EXPECT_EQ(match(), nullptr);
  EXPECT_EQ(hashed, 1);
  // b now names the image: found, though it was remembered elsewhere.
  retarget(link_b, exe_);
  // Both links now lead to the image, yet it is read once; the digest then rules out entry 0 and
  // selects entry 1.
  EXPECT_EQ(match(), &policy.executableIdentities[1]);
  EXPECT_EQ(hashed, 1);
  // Neither names it any more: refused without reading the image, though a
  // was remembered at it.
  retarget(link_a, other);
  retarget(link_b, other);
  EXPECT_EQ(match(), nullptr);
  EXPECT_EQ(hashed, 0);
}

TEST(ExecutableIdentities, Reader) {
  const std::string entry = R"({"sha256":"s","applicationId":"a","installationIdentity":"i","path":"/p"})";
  // An entry may be an object or an array in the order digest, application, installation, anchor,
  // path. The object may leave out the anchor, while the array holds null in its place.
  auto list = read_windows_executable_identities("[" + entry + "," + R"(["s","a","i",null,"/q"])" + "]");
  ASSERT_TRUE(list) << list.error().sentence();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].identityAnchor);
  EXPECT_EQ((*list)[1].path, "/q");
  EXPECT_EQ(read_windows_executable_identities(entry).error().message,
            "invalid type: map, expected a sequence");
  // The 4 is the zero-based position of the path, not the number of elements given, which is
  // three.
  EXPECT_EQ(read_windows_executable_identities(R"([["s","a","i"]])").error().message,
            "invalid length 4, expected struct WindowsExecutableIdentity with 5 elements");
  EXPECT_FALSE(read_windows_executable_identities(R"([{"sha256":"s","applicationId":"a","installationIdentity":"i","path":"/p","identityAnchor":"x"}])"));
  EXPECT_FALSE(read_windows_executable_identities(R"([{"sha256":"s","applicationId":"a","installationIdentity":"i","path":"/p","extra":1}])"));
  // An empty list reads without error here; build_peer_policy is what refuses it.
  EXPECT_TRUE(read_windows_executable_identities("[]"));
}

TEST(PeerPolicy, StartUpRules) {
  const std::string d1(64, 'a'), d2(64, 'b');
  auto entry = [](std::string sha, std::string app, std::string inst, std::string path) {
    return WindowsExecutableIdentity{std::move(sha), std::move(app), std::move(inst), std::nullopt, std::move(path)};
  };
  auto build = [](std::vector<WindowsExecutableIdentity> list) {
    return static_cast<bool>(build_peer_policy(installed_caller_scope("inst"), std::move(list)));
  };
  // The entries differ in digest, application and path but share the installation of the scope.
  // Each two-entry list refused below repeats exactly one of the three.
  EXPECT_TRUE(build({entry(d1, kApp, "inst", "/a"), entry(d2, "other.app", "inst", "/b")}));
  EXPECT_FALSE(build({}));
  std::string d1_upper(64, 'A');
  EXPECT_FALSE(build({entry(d1, kApp, "inst", "/a"), entry(d1_upper, "x", "inst", "/b")}));  // digest in other case
  EXPECT_FALSE(build({entry(d1, kApp, "inst", "/a"), entry(d2, kApp, "inst", "/b")}));        // same application
  EXPECT_FALSE(build({entry(d1, kApp, "inst", "/a"), entry(d2, "x", "inst", "/a")}));          // same path
  // The remaining cases have a single entry, so the fault lies in the entry itself: another
  // installation than the scope's, a relative path, a digest of 63 digits, an empty application.
  EXPECT_FALSE(build({entry(d1, kApp, "inst2", "/a")}));
  EXPECT_FALSE(build({entry(d1, kApp, "inst", "app")}));
  EXPECT_FALSE(build({entry(d1.substr(1), kApp, "inst", "/a")}));
  EXPECT_FALSE(build({entry(d1, "", "inst", "/a")}));
}

TEST(VerifiedCaller, FinalAcceptance) {
  auto policy = *build_peer_policy(installed_caller_scope("inst"),
                                   {WindowsExecutableIdentity{std::string(64, 'a'), kApp, "inst", std::nullopt, "/a"}});
  // The peer's signer identity is "inst", the installation the policy was built for; changing it
  // to "inst2" below is refused.
  VerifiedPeer peer{PeerPlatform::windows, true, true, true, kApp, "desktop-instance-1", "inst"};
  EXPECT_TRUE(verified_caller_from_peer(policy, peer));
  // The last two changes concern the form of the instance id: a leading hyphen, and a length of
  // 129. Each starts again from the accepted peer, and all must give the same error kind.
  for (auto change : std::vector<std::function<void(VerifiedPeer&)>>{
           [](auto& p) { p.sameSession = false; }, [](auto& p) { p.platform = PeerPlatform::linux; },
           [](auto& p) { p.signerIdentity = "inst2"; }, [](auto& p) { p.applicationId = "com.tarnwick.desktop.x"; },
           [](auto& p) { p.appInstanceId = "-x"; }, [](auto& p) { p.appInstanceId = std::string(129, 'a'); }}) {
    auto p = peer;
    change(p);
    auto r = verified_caller_from_peer(policy, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AccountServiceErrorKind::Unauthorized);
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
