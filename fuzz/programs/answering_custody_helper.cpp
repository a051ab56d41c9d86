// Stands in for the custody helper in the desktop's custody-answer fuzz
// target: it reads the desktop's request frame to its end, then writes the
// answer file beside it ("<program>.answer") to its output. The answer's
// first byte says how: even, the rest goes out as it stands; odd, the rest
// is an answer body, framed here after "@binding@" and "@request-nonce@"
// in it became the request's own policy binding and nonce. With the first
// byte's top bit set it writes nothing to its output and the rest to its
// standard error, and ends with 1, as a helper that refuses before any
// frame says why.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>


// A build with source coverage links the profile runtime into every
// program; this one runs with the helper's own environment, so its profile
// would land in whatever folder it starts in. Defining the runtime's anchor
// here keeps the runtime (and its write at exit) out of this program.
extern "C" {
int __llvm_profile_runtime = 0;
}

namespace {

std::string replaced(std::string text, const std::string& word, const std::string& by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
  return text;
}

// A text member of the request as the desktop writes it (compact, its
// texts without escapes): the characters between the quotes after the key.
std::string member(const std::string& request, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  const auto at = request.find(head);
  if (at == std::string::npos) return {};
  const auto start = at + head.size();
  const auto end = request.find('"', start);
  return end == std::string::npos ? std::string() : request.substr(start, end - start);
}

}  // namespace

int main(int, char** argv) {
  std::string request((std::istreambuf_iterator<char>(std::cin.rdbuf())), std::istreambuf_iterator<char>());
  std::ifstream in(std::string(argv[0]) + ".answer", std::ios::binary);
  std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (answer.empty()) return 1;
  std::string out = answer.substr(1);
  if ((static_cast<std::uint8_t>(answer[0]) & 0x80) != 0) {
    std::fwrite(out.data(), 1, out.size(), stderr);
    return 1;
  }
  if (static_cast<std::uint8_t>(answer[0]) % 2 == 1) {
    out = replaced(replaced(std::move(out), "@binding@", member(request, "policyBinding")), "@request-nonce@",
                   member(request, "requestNonce"));
    const auto n = static_cast<std::uint32_t>(out.size());
    std::string frame;
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    out = frame + out;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
