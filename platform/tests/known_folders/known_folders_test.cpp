/*
 * Runs the folder lookups against a controlled process environment and checks which variable wins
 * and which error comes back. Each case builds a ScopedEnv, calls the lookup while that object
 * lives, and leaves the scope so that the next case starts from the original variables. The
 * environment is shared by the whole process, so cases must not overlap.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "quillmarsh/platform/known_folders.hpp"

namespace quillmarsh::platform {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Sets the given variables for one case (none: unset) and restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // Copied before set() runs, since changing the variable may invalidate the pointer from
      // getenv. A variable that was absent is kept as nullopt, so the destructor unsets it again
      // instead of leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Env saved_;
};

TEST(KnownFolders, LocalApplicationDataMustBeSetTextAndAbsolute) {
  struct Case {
    std::optional<std::string> value;
    // nullopt means the lookup must succeed and return the value unchanged.
    std::optional<FolderVariableErrc> error;
  };
  const Case cases[] = {
      {"/home/u/.local/share", std::nullopt},
      {std::nullopt, FolderVariableErrc::unset},
      {"", FolderVariableErrc::empty},
      {"/home/\xff", FolderVariableErrc::not_text},
      {"relative/data", FolderVariableErrc::not_absolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env({{"LOCALAPPDATA", c.value}});
    auto got = local_app_data();
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_EQ(got.value(), *c.value);
    }
  }
}

TEST(KnownFolders, HomeIsHomeElseUserProfile) {
  {
    ScopedEnv env({{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}});
    EXPECT_EQ(home_folder().value(), "/home/u");
  }
  {
    ScopedEnv env({{"HOME", std::nullopt}, {"USERPROFILE", "/profile"}});
    EXPECT_EQ(home_folder().value(), "/profile");
  }
  {
    // An empty HOME counts as missing: the lookup moves on to USERPROFILE instead of failing.
    ScopedEnv env({{"HOME", ""}, {"USERPROFILE", "/profile"}});
    EXPECT_EQ(home_folder().value(), "/profile");
  }
  {
    ScopedEnv env({{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}});
    EXPECT_EQ(home_folder().error(), FolderVariableErrc::unset);
  }
}

TEST(KnownFolders, TheDefaultFollowsXdgWhenLocalApplicationDataIsUnset) {
  {
    ScopedEnv env({{"LOCALAPPDATA", "/lad"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(local_app_data_or_default().value(), "/lad");
  }
  {
    ScopedEnv env({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(local_app_data_or_default().value(), "/xdg");
  }
  {
    // A relative XDG_DATA_HOME is passed over, not reported as an error, so the result is built
    // from HOME: /home/u plus /.local/share.
    ScopedEnv env({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}});
    EXPECT_EQ(local_app_data_or_default().value(), "/home/u/.local/share");
  }
  // Read without a ScopedEnv, so it relies on the name being absent from the real environment.
  EXPECT_EQ(environment_variable("QM_SURELY_NOT_SET_ANYWHERE"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::platform
