// quillmarsh-account-service-upgrade FOLDER SERVICE CALLER...: the package's
// step of an upgrade for one person's account service installation, run as
// that person once the package's new programs are in place. FOLDER is the
// installation's folder, SERVICE the package's service program (the folder
// holds its copy), each CALLER a package program the folder's executable
// identities admit (the desktop). Carries the installation over with the
// continuity plan the installed service's prepare mode left in FOLDER
// before the programs were replaced (installation_upgrade.hpp); a folder
// without one is left as it is. Prints "carried" when it carried the
// folder over; a refusal is one line on standard error and exit code 1, and
// changes nothing of the installation.

#include <cstdio>
#include <string>
#include <vector>

#include "account-service/src/installation_upgrade.hpp"

int main(int argc, char** argv) {
  using namespace quillmarsh::account_service;
  if (argc < 4) {
    std::fputs("usage: quillmarsh-account-service-upgrade FOLDER SERVICE CALLER...\n", stderr);
    return 2;
  }
  PackagePrograms programs{argv[2], std::vector<std::string>(argv + 3, argv + argc)};
  auto carried = carry_installation_over_upgrade(argv[1], programs);
  if (!carried) {
    std::fprintf(stderr, "quillmarsh account service upgrade failed: %s: %s\n", argv[1],
                 carried.error().message.c_str());
    return 1;
  }
  if (*carried == CarriedOver::carried) std::puts("carried");
  return 0;
}
