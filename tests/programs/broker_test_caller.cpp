// Stands in for the installed desktop in the broker helper's process tests:
// recorded in the test installation as the foreground program, it is both
// the verified client of the broker pipe and the program the helper starts.
//
//   quillmarsh-broker-test-caller send PIPE JSON   one frame; prints the reply
//                                                  (exit 0) or exits 3 when
//                                                  the pipe closed without one
//   quillmarsh-broker-test-caller silent PIPE      connects, sends nothing and
//                                                  waits for the helper to
//                                                  close (exit 0)
//   quillmarsh-broker-test-caller LINK             started by the helper:
//                                                  appends the link and a line
//                                                  end to $QM_BROKER_TEST_LINKS

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace pf = quillmarsh::platform;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int send(const std::string& pipe, const std::string& json) {
  auto connection = pf::connect_pipe(pipe);
  if (!connection) return 2;
  const auto n = static_cast<std::uint32_t>(json.size());
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  auto& stream = connection->stream();
  if (!stream.write_all(prefix) || !stream.write_all(bytes_of(json))) return 3;
  std::array<std::uint8_t, 4> length{};
  if (!stream.read_exact(length)) return 3;
  const std::uint32_t size = length[0] | (length[1] << 8) | (length[2] << 16) | (static_cast<std::uint32_t>(length[3]) << 24);
  std::vector<std::uint8_t> body(size);
  if (!stream.read_exact(body)) return 3;
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}

int silent(const std::string& pipe) {
  pf::ConnectPolicy policy;
  policy.timeouts = {std::chrono::seconds(60), std::chrono::seconds(60)};
  auto connection = pf::connect_pipe(pipe, policy);
  if (!connection) return 2;
  std::array<std::uint8_t, 1> byte{};
  auto read = connection->stream().read_some(byte);
  return read && *read == 0 ? 0 : 4;
}

int record_link(const std::string& link) {
  const char* file = std::getenv("QM_BROKER_TEST_LINKS");
  if (file == nullptr) return 2;
  const std::string line = link + "\n";
  return pf::append_to_file(file, bytes_of(line), 1 << 20) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "send") return send(args[1], args[2]);
  if (args.size() == 2 && args[0] == "silent") return silent(args[1]);
  if (args.size() == 1) return record_link(args[0]);
  std::fputs("usage: quillmarsh-broker-test-caller send PIPE JSON | silent PIPE | LINK\n", stderr);
  return 2;
}
