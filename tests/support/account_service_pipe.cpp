/*
 * Prepares a private folder and a fresh pipe name for a scripted account service and returns them
 * with a matching client, or nothing as soon as a step fails.
 */
#include "tests/support/account_service_pipe.hpp"

#include <cstdlib>

#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::testing {

std::optional<AccountServicePipe> make_account_service_pipe(const std::filesystem::path& folder,
                                                            std::chrono::milliseconds bound) {
  const auto runtime = folder / "runtime";
  // An existing folder is accepted, so a second call with the same folder works.
  std::filesystem::create_directories(runtime);
  // Replaces the mode the umask or an earlier run left.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string pipe_name = std::string(account_service::kClientPipePrefix) + random_hex_token(system_random(), 16);
  auto self = platform::current_executable_path();
  if (!self) return std::nullopt;
  // Hashed at run time, so a rebuilt test program needs no stored digest.
  auto digest = platform::file_sha256(*self, std::size_t{1} << 30, platform::Links::follow);
  if (!digest) return std::nullopt;
  auto client = account_service::validate_account_service_client(pipe_name, "quillmarsh-test-installation", *self,
                                                                 lower_hex_encode(*digest),
                                                                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  if (!client) return std::nullopt;
  // The one bound fills all three of the client's limits.
  return AccountServicePipe{std::move(pipe_name), client->with_bounds({bound, bound, bound})};
}

}  // namespace quillmarsh::testing
