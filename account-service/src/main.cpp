// quillmarsh-desktop-account-service: see entry.hpp for the command line.

#include <string>
#include <vector>

#include "account-service/src/entry.hpp"
#include "quillmarsh/platform/key_storage.hpp"

int main(int argc, char** argv) {
  using namespace quillmarsh;
  std::vector<std::string> args(argv + 1, argv + argc);
  account_service::ServeSettings settings{platform::make_key_storage, &system_random()};
  return account_service::run_account_service(args, settings, {});
}
