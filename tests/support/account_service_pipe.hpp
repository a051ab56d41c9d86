#pragma once

// Where a test serves a scripted account service: a private runtime folder
// for the pipes (set as XDG_RUNTIME_DIR), a fresh pipe name, and a client
// whose installed executable is this test program, so the client's server
// check sees the installed file running as the server.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/account_service/client.hpp"

namespace quillmarsh::testing {

struct AccountServicePipe {
  std::string pipe_name;
  account_service::AccountServiceClient client;
};

// Every round trip of the client bounded by `bound`; none when the client
// cannot be made.
std::optional<AccountServicePipe> make_account_service_pipe(const std::filesystem::path& folder,
                                                            std::chrono::milliseconds bound);

}  // namespace quillmarsh::testing
