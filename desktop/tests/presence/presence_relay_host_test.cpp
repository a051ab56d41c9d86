// Which programs the desktop's presence relay lets ask: the helpers by the
// custody policy beside the desktop, each by path and installed digest.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/presence/presence_relay_host.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

// The test binary plays the asking program, so its own resolved path is what a matching policy
// must name.
std::string self_path() { return *platform::canonical_path("/proc/self/exe"); }
std::string self_digest() { return testing::installed_sha256(self_path()); }

// The values are joined into the JSON without escaping, so a path or role holding a quote or
// backslash would spoil the policy. The one component listed is the part the cases vary.
std::string policy_naming(const std::string& role, const std::string& path, const std::string& digest) {
  return R"({"contract":"quillmarsh.desktop.windows-custody-policy.v1","version":1,"custodyMode":"per_user",)"
         R"("installationIdentity":"quillmarsh-test","installationNonce":"n","appContainerSidSha256":")" +
         std::string(64, 'a') + R"(","stateRoot":"/tmp","components":[{"role":")" + role + R"(","path":")" + path +
         R"(","sha256":")" + digest + R"("}]})";
}

TEST(PresenceRelayAdmission, HelpersAreAdmittedByPathAndInstalledDigest) {
  testing::TempDir dir;
  // No account service is installed for this test.
  const char* saved = std::getenv("LOCALAPPDATA");
  // The old value is copied before setenv, which may invalidate the pointer from getenv; nullopt
  // records that the variable was not set at all.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  auto me = platform::current_process_identity();
  ASSERT_TRUE(me);
  std::string other_digest = self_digest();
  // One changed digit keeps the digest well formed but wrong: a leading 7 becomes 0, and a leading
  // 0 becomes 1.
  other_digest[0] = other_digest[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::optional<std::string> policy;
    bool admitted;
  };
  const Case cases[] = {
      {"the custody helper, path and digest", policy_naming("custody_helper", self_path(), self_digest()), true},
      {"the broker helper, digest in capitals", policy_naming("broker_helper", self_path(), [] {
         // An upper-case digest must still match, so hex digits are compared without regard to
         // case. The cast to unsigned char keeps toupper within its defined range.
         std::string d = self_digest();
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }()), true},
      {"another file at the helper's path", policy_naming("custody_helper", self_path(), other_digest), false},
      {"the helper at another path", policy_naming("custody_helper", "/usr/bin/env", self_digest()), false},
      {"a component that is not a helper", policy_naming("foreground", self_path(), self_digest()), false},
      {"a policy that does not read", std::string("{"), false},
      {"no policy", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.path() / "install";
    // The folder is emptied for each case; otherwise the last case, which writes no policy, would
    // find the one before it.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the policy is on disk before
    // the admission reads it.
    if (c.policy) std::ofstream(folder / std::string(kCustodyPolicyFile)) << *c.policy;
    EXPECT_EQ(installed_program_admission(folder.string())(*me), c.admitted);
  }
  // The environment is shared by the whole process, so later tests must find the variable as it
  // was, including not set.
  if (old) {
    ::setenv("LOCALAPPDATA", old->c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

}  // namespace
}  // namespace quillmarsh::desktop
