#pragma once

// The test protected helper as a real program: copied into a private
// folder with its digest taken, its key storage in that folder, and its
// answers steered through its environment.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/keystead/protected_helper.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::keystead::testdata {

inline std::string file_digest(const std::filesystem::path& path) {
  return quillmarsh::testing::installed_sha256(path.string());
}

// The helper reads its answers from "<program>.script" beside it (the
// programs that start it give it an environment of their own making).
// mode(), presence() and tcti() set them for every helper copy alive, as one
// setting for the whole test; an empty value removes the setting.
class HelperFixture {
 public:
  HelperFixture() {
    helper_path_ = dir_.path() / "protected-helper";
    std::filesystem::copy_file(std::filesystem::path(QM_BIN_DIR) / "quillmarsh-test-p256-helper", helper_path_);
    std::filesystem::create_directory(dir_.path() / "keys");
    std::filesystem::permissions(dir_.path() / "keys", std::filesystem::perms::owner_all);
    script_["QM_TEST_HELPER_KEY_FOLDER"] = (dir_.path() / "keys").string();
    script_["QM_TEST_HELPER_PRESENCE"] = "approve";
    script_["QM_TEST_HELPER_SIGNED_LOG"] = (dir_.path() / "signings").string();
    write_script();
    live().push_back(this);
  }
  ~HelperFixture() { std::erase(live(), this); }
  HelperFixture(const HelperFixture&) = delete;
  HelperFixture& operator=(const HelperFixture&) = delete;

  const std::filesystem::path& helper_path() const { return helper_path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  ProtectedPresenceHelper context(std::string key_scope = std::string(64, 'c')) const {
    return ProtectedPresenceHelper{helper_path_.string(), file_digest(helper_path_), "keystead_host", "linux",
                                   std::move(key_scope)};
  }

  static void mode(const char* value) { set("QM_TEST_HELPER_MODE", value); }
  static void presence(const char* value) { set("QM_TEST_HELPER_PRESENCE", value); }
  static void tcti(const std::string& value) { set("QM_TEST_HELPER_TCTI", value); }
  // The file that gets a line for every signature this copy makes.
  void log_signatures_to(const std::filesystem::path& file) {
    script_["QM_TEST_HELPER_SIGNED_LOG"] = file.string();
    write_script();
  }
  // One line for each signature made since the log was last named:
  // "signed shown" where the caller showed the helper the request it signed.
  std::vector<std::string> signings() const {
    std::vector<std::string> lines;
    std::ifstream in(script_.at("QM_TEST_HELPER_SIGNED_LOG"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Every signing so far showed the helper the request it signed.
  bool every_signing_shown() const {
    const auto lines = signings();
    return std::all_of(lines.begin(), lines.end(), [](const std::string& line) { return line == "signed shown"; });
  }
  // The file each run writes its whole environment to.
  void log_environment_to(const std::filesystem::path& file) {
    script_["QM_TEST_HELPER_ENV_LOG"] = file.string();
    write_script();
  }

 private:
  static std::vector<HelperFixture*>& live() {
    static std::vector<HelperFixture*> fixtures;
    return fixtures;
  }
  static void set(const char* name, const std::string& value) {
    for (HelperFixture* fixture : live()) {
      if (value.empty()) {
        fixture->script_.erase(name);
      } else {
        fixture->script_[name] = value;
      }
      fixture->write_script();
    }
  }
  void write_script() const {
    std::ofstream out(helper_path_.string() + ".script", std::ios::trunc);
    for (const auto& [name, value] : script_) out << name << '=' << value << '\n';
  }

  testing::TempDir dir_;
  std::filesystem::path helper_path_;
  std::map<std::string, std::string> script_;
};

}  // namespace quillmarsh::keystead::testdata
