// Stands in for the protected P-256 helper in the protected-host fuzz
// targets: it writes the answer file beside it ("<program>.answer") to its
// output, with "@key-scope@" in it become the key scope it was started
// for and "@signature@" the fuzz key's signature (r then s, unpadded
// base64url) over the digest it was asked to sign, and ends with success.
// Without an answer file it ends with failure. A signing's standard input
// (the start byte, then the request it is shown) is read to its end first
// and kept beside it ("<program>.shown", the bytes after the start byte),
// so that the target sees whether it was asked and what it was shown.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "fuzz/protected_helper.hpp"

// A build with source coverage links the profile runtime into every
// program; this one runs with the helper's own environment, so its profile
// would land in whatever folder it starts in. Defining the runtime's anchor
// here keeps the runtime (and its write at exit) out of this program.
extern "C" {
int __llvm_profile_runtime = 0;
}

namespace {

void replace_all(std::string& text, const std::string& word, const std::string& by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmarsh;
  std::ifstream in(std::string(argv[0]) + ".answer", std::ios::binary);
  if (!in) return 1;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string scope;
  std::string operation;
  std::string sha256;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--key-scope") scope = argv[i + 1];
    if (flag == "--operation") operation = argv[i + 1];
    if (flag == "--sha256") sha256 = argv[i + 1];
  }
  if (operation != "describe" && operation != "initialize") {
    const std::string input((std::istreambuf_iterator<char>(std::cin.rdbuf())), std::istreambuf_iterator<char>());
    std::ofstream shown(std::string(argv[0]) + ".shown", std::ios::binary | std::ios::trunc);
    if (!input.empty()) shown.write(input.data() + 1, static_cast<std::streamsize>(input.size() - 1));
  }
  std::string signature;
  if (auto digest = hex_decode(sha256, HexDigits::lower_only); digest && digest->size() == 32) {
    crypto::Sha256Digest d{};
    std::copy(digest->begin(), digest->end(), d.begin());
    const auto raw = fuzz::protected_fuzz_private_key().sign_digest(d);
    signature = base64url_encode(std::span<const std::uint8_t>(raw.data(), raw.size()));
  }
  replace_all(out, "@key-scope@", scope);
  replace_all(out, "@signature@", signature);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
