#pragma once

// What a real-window test does beside the window it runs: start a program
// as the system would (the broker helper, a second start of the installed
// desktop) and wait for it, and speak to the development stack's stand-in
// actor at its own routes, over TLS pinned to the installation's
// certificate.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/services/http_client.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace quillmarsh::test_support {

// Starts `args` with exactly `env`, its input from /dev/null and its output
// and errors appended to `log`: its process id, or -1.
pid_t start_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::filesystem::path& log);

// Its exit code (128 + the signal when a signal ended it), or -1 when it
// had not ended within `limit`; it is then left running.
int wait_exit(pid_t pid, std::chrono::seconds limit);

// The text of `file`, which another process writes (a program the desktop
// started detached, with nothing to wait on but its output), once it has
// `lines` whole lines, or what it held when `limit` ran out (the caller's
// check then shows what came instead).
std::string wait_for_lines(const std::filesystem::path& file, std::size_t lines,
                           std::chrono::seconds limit = std::chrono::seconds(120));

// A request to the run's stand-in `service` ("actor" or "userauth", as the
// stack's origins name them) at `path` ("/stand-in/..."), with a JSON body
// when `body` is not empty. Throws std::runtime_error when the service
// cannot be reached.
services::HttpResponse stand_in_request(const DevStackWindow& run, const std::string& service,
                                        services::HttpMethod method, const std::string& path,
                                        const std::string& body = {});

// A request to the run's stand-in actor at `path` ("/stand-in/..."), with a
// JSON body when `body` is not empty. Throws std::runtime_error when the
// actor cannot be reached.
services::HttpResponse stand_in_actor_request(const DevStackWindow& run, services::HttpMethod method,
                                              const std::string& path, const std::string& body = {});

}  // namespace quillmarsh::test_support
