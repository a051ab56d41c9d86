#include "tests/support/window_programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/json/reader.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace quillmarsh::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t start_program(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
  // posix_spawn takes pointers to non-const char, so the strings are copied, and the copies must
  // outlive the call.
  std::vector<std::string> arg_store(args), env_store(env);
  std::vector<char*> argv, envp;
  for (auto& a : arg_store) argv.push_back(a.data());
  for (auto& e : env_store) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1: file actions run in order, and this one duplicates the
  // log's descriptor.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // argv[0] is taken as a path, with no search of PATH, so `args` must not be empty.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // A program ended by SIGKILL (9) gives 137. Success reaps the child, so a later call for the
    // same pid would poll until the limit and return -1.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

std::string wait_for_lines(const fs::path& file, std::size_t lines, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // No file yet reads as empty.
    std::string text = testing::read_file_text(file);
    // Newlines are counted, so an unfinished last line is not. The clock is checked after the
    // read, so even a zero limit reads once.
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() >= end) {
      return text;
    }
    std::this_thread::sleep_for(50ms);
  }
}

services::HttpResponse stand_in_request(const DevStackWindow& run, const std::string& service,
                                        services::HttpMethod method, const std::string& path,
                                        const std::string& body) {
  const fs::path services_folder = run.installation() / "stand-in-services";
  const std::string certificate = testing::read_file_text(services_folder / "development-certificate.pem");
  auto origins = json::parse(testing::read_file_text(services_folder / "origins.json"));
  // A missing origins file reads as empty text, which fails to parse and ends here.
  if (!origins || origins->find(service) == nullptr) throw std::runtime_error("the stand-in origins are unreadable");
  const std::string origin = origins->find(service)->as_string();
  auto settings = services::default_http_client_settings(30s);
  settings.pin = services::AuthorityPin{origin, std::vector<std::uint8_t>(certificate.begin(), certificate.end())};
  services::HttpRequest request;
  request.method = method;
  request.url = origin + path;
  if (!body.empty()) request.json_body = body;
  auto answer = services::HttpClient(settings).send(request);
  if (!answer) throw std::runtime_error("the stand-in " + service + " did not answer: " + answer.error().text());
  return std::move(*answer);
}

services::HttpResponse stand_in_actor_request(const DevStackWindow& run, services::HttpMethod method,
                                              const std::string& path, const std::string& body) {
  return stand_in_request(run, "actor", method, path, body);
}

}  // namespace quillmarsh::test_support
