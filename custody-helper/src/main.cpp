#include <string>
#include <vector>

#include "custody-helper/src/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quillmarsh::custody_helper::run_custody_helper(args);
}
