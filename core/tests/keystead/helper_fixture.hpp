#pragma once

// The test protected helper as a real program: copied into a private
// folder with its digest taken, its key storage in that folder, and its
// answers steered through its environment.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/keystead/protected_helper.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::keystead::testdata {

inline std::string file_digest(const std::filesystem::path& path) {
  return quillmarsh::testing::installed_sha256(path.string());
}

class HelperFixture {
 public:
  HelperFixture() {
    helper_path_ = dir_.path() / "protected-helper";
    std::filesystem::copy_file(std::filesystem::path(QM_BIN_DIR) / "quillmarsh-test-p256-helper", helper_path_);
    std::filesystem::create_directory(dir_.path() / "keys");
    std::filesystem::permissions(dir_.path() / "keys", std::filesystem::perms::owner_all);
    ::setenv("QM_TEST_HELPER_KEY_FOLDER", (dir_.path() / "keys").c_str(), 1);
    ::setenv("QM_TEST_HELPER_PRESENCE", "approve", 1);
    ::unsetenv("QM_TEST_HELPER_MODE");
    ::unsetenv("QM_TEST_HELPER_TCTI");
  }
  ~HelperFixture() {
    for (const char* name : {"QM_TEST_HELPER_KEY_FOLDER", "QM_TEST_HELPER_PRESENCE", "QM_TEST_HELPER_MODE",
                             "QM_TEST_HELPER_TCTI"}) {
      ::unsetenv(name);
    }
  }

  const std::filesystem::path& helper_path() const { return helper_path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  ProtectedPresenceHelper context(std::string key_scope = std::string(64, 'c')) const {
    return ProtectedPresenceHelper{helper_path_.string(), file_digest(helper_path_), "keystead_host", "linux",
                                   std::move(key_scope)};
  }

  static void mode(const char* value) { ::setenv("QM_TEST_HELPER_MODE", value, 1); }
  static void presence(const char* value) { ::setenv("QM_TEST_HELPER_PRESENCE", value, 1); }

 private:
  testing::TempDir dir_;
  std::filesystem::path helper_path_;
};

}  // namespace quillmarsh::keystead::testdata
