// quillmarsh-keystead-broker-helper: see entry.hpp.

#include <string>
#include <vector>

#include "broker-helper/src/entry.hpp"

// The program path stays in args[0], so the mode is args[1].
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quillmarsh::broker::broker_helper_main(args);
}
