// Writes a development installation of the desktop for `make run` (test
// builds only): broker evidence over the built programs, the account
// service's records and a network bootstrap signed with the test key. Prints
// the environment the program is to be started with, one "NAME=value" a line.
//
//   quillmarsh-dev-installation <installation folder> <folder of the built programs>

#include <chrono>
#include <cstdio>
#include <exception>

#include "tests/support/desktop_installation.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmarsh-dev-installation <installation folder> <folder of the built programs>\n");
    return 2;
  }
  try {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto installation =
        quillmarsh::testing::write_desktop_installation(argv[1], argv[2], static_cast<std::uint64_t>(now.count()));
    for (const auto& line : installation.environment()) std::printf("%s\n", line.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarsh-dev-installation: %s\n", e.what());
    return 1;
  }
  return 0;
}
