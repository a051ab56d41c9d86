/*
 * Builds a small installed tree from two built programs: it copies them, pins them in a policy
 * file by path and digest, and writes a settings file beside them. The order matters: copying and
 * stripping come before the digests are taken, so the policy describes the programs as they
 * finally stand. The steps that can fail without an exception end the work with an empty result.
 */
#include "tests/support/custody_installation.hpp"

#include <fstream>
#include <span>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/installed_digest.hpp"

namespace quillmarsh::testing {

namespace fs = std::filesystem;

namespace {

void write_custody_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

std::optional<fs::path> install_custody_runner(const fs::path& dir, const fs::path& bin_dir, std::string_view identity,
                                               const std::string& tcti, bool strip_debug) {
  const fs::path root = dir / "install";
  for (const auto& d : {root, dir / "state", dir / "local", dir / "home"}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms(0700));
  }
  // The loop made each folder owner-only; the install folder alone is opened again for others to
  // read and enter.
  fs::permissions(root, fs::perms(0755));
  const fs::path helper = root / "quillmarsh-keystead-custody-helper";
  const fs::path desktop = root / "quillmarsh-desktop";
  // copy_file without an overwrite option throws when the target exists, so `dir` must not hold an
  // earlier installation.
  fs::copy_file(bin_dir / "quillmarsh-keystead-custody-helper", helper);
  fs::copy_file(bin_dir / "quillmarsh-custody-command-runner", desktop);
  if (strip_debug) {
    for (const auto& program : {helper, desktop}) {
      // Given one file name, objcopy rewrites that file in place, so the paths stay the same.
      auto stripped = platform::run_and_capture("/usr/bin/objcopy", {"--strip-debug", program.string()}, 1 << 16,
                                                std::chrono::seconds(120));
      if (!stripped || !stripped->status.success()) return std::nullopt;
    }
  }
  // The container the installed programs run in: their files' group.
  auto container = platform::program_app_container_identity(desktop.string());
  if (!container) return std::nullopt;
  auto sid = custody::sid_from_string_sid(*container);
  if (!sid) return std::nullopt;
  custody::WindowsCustodyPolicy policy;
  policy.contract = std::string(custody::kCustodyPolicyContract);
  policy.version = 1;
  policy.custodyMode = std::string(custody::kCustodyMode);
  policy.installationIdentity = std::string(identity);
  // Drawn anew on each call, so two installations of the same programs still differ in their
  // policy.
  std::string nonce(32, '\0');
  system_random().fill(std::span(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()));
  policy.installationNonce = base64url_encode(nonce);
  // The hash covers the converted SID, not the string it was read as.
  policy.appContainerSidSha256 = lower_hex_encode(crypto::sha256(*sid));
  policy.stateRoot = (dir / "state").string();
  policy.components = {{"foreground", desktop.string(), installed_sha256(desktop.string())},
                       {"custody_helper", helper.string(), installed_sha256(helper.string())}};
  write_custody_file(root / "windows-custody-policy.json", json::write_text(installation::windows_custody_policy_desc(), policy));
  write_custody_file(root / "installation-settings.json",
             R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" + tcti + "\"}");
  return desktop;
}

}  // namespace quillmarsh::testing
