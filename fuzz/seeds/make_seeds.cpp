// Writes the seeds that only the project's own writers and test keys can
// make: every account-service operation in each of its request forms, a
// bootstrap document signed by the test key, and the other records whose
// checks sit behind a signature, a digest or a binding to another input.
//
//   make_fuzz_seeds <folder>
//
// Each seed lands in <folder>/<target>/<name>; the fuzz scripts replay and
// grow them beside the target's checked-in seeds in fuzz/corpus/<target>/.
// Made at build time, they follow the writers whenever a record changes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "fuzz/seeds/seed_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_seeds <folder>\n";
    return 2;
  }
  quillmarsh::fuzz::SeedWriter out(argv[1]);
  for (const auto& maker : quillmarsh::fuzz::seed_makers()) maker(out);
  std::cout << "make_fuzz_seeds: " << out.count() << " seeds in " << argv[1] << "\n";
  return 0;
}
