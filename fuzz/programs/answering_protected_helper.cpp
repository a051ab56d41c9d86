// Stands in for the protected P-256 helper in the protected-host fuzz
// targets: it writes the answer file beside it ("<program>.answer") to its
// output, with "@key-scope@" in it become the key scope it was started
// for, and ends with success. Without an answer file it ends with failure.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// A build with source coverage links the profile runtime into every
// program; this one runs with the helper's own environment, so its profile
// would land in whatever folder it starts in. Defining the runtime's anchor
// here keeps the runtime (and its write at exit) out of this program.
extern "C" {
int __llvm_profile_runtime = 0;
}

int main(int argc, char** argv) {
  std::ifstream in(std::string(argv[0]) + ".answer", std::ios::binary);
  if (!in) return 1;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string scope;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--key-scope") scope = argv[i + 1];
  }
  const std::string word = "@key-scope@";
  for (std::size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + scope.size())) {
    out.replace(at, word.size(), scope);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
