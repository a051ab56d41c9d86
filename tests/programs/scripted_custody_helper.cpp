// Stands in for the custody helper in the tests of the desktop's round
// trip: it answers (or fails to answer) the way QM_SCRIPT_MODE says, and
// writes its process id to QM_SCRIPT_PID_FILE so a test can tell whether it
// was ended and reaped, and its whole environment to QM_SCRIPT_ENV_FILE.
// The script is the file beside the program ("<program>.script", one
// NAME=value a line), not the environment: the desktop starts the helper with
// an environment of its own making.
//
//   silent        reads the request to its end, then never answers
//   deaf          never reads, never answers
//   hold          answers, then keeps its output open without ending
//   answer        answers with QM_SCRIPT_PAYLOAD (or QM_SCRIPT_ERROR)
//   both          answers with a payload and an error
//   other_nonce   answers for another request
//   trailing      answers, then one byte more
//   zero          announces an empty frame
//   exit3         answers, then exits with 3
//   exclusive     as the helper does, holds the lock file QM_SCRIPT_LOCK_FILE
//                 for the whole request (ending with 1 and nothing said when
//                 another holds it), and answers after a pause
//   refuse        as the helper refuses before any frame: one line on
//                 standard error, the helper's prefix and QM_SCRIPT_ERROR,
//                 after QM_SCRIPT_CHATTER bytes of other lines (none unless
//                 set), then exits with 1, its request unread

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "tests/programs/program_script.hpp"

namespace {

std::string env(const char* name) { return quillmarsh::test_programs::script_value(name); }

// All of `bytes` to descriptor `fd` (1 the frames, 2 what the helper says),
// or as much as the reader takes.
void write_out(const std::string& bytes, int fd = 1) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string frame(const std::string& body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + body;
}

std::string read_request() {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string answer_for(const std::string& request, const std::string& mode) {
  std::string binding, nonce;
  if (request.size() > 4) {
    auto value = quillmarsh::json::parse(std::string_view(request).substr(4));
    if (value && value->is_object()) {
      if (auto* b = value->find("policyBinding"); b != nullptr && b->is_string()) binding = b->as_string();
      if (auto* n = value->find("requestNonce"); n != nullptr && n->is_string()) nonce = n->as_string();
    }
  }
  if (mode == "other_nonce") nonce = quillmarsh::base64_encode(std::string(32, 'x'));
  std::string body = R"({"contract":"quillmarsh.desktop.windows-portable-custody-ipc.v1","policyBinding":)" +
                     quoted(binding) + R"(,"requestNonce":)" + quoted(nonce);
  const std::string payload = quillmarsh::base64_encode(env("QM_SCRIPT_PAYLOAD"));
  const std::string error = env("QM_SCRIPT_ERROR");
  if (mode == "both") {
    body += R"(,"payloadBase64":)" + quoted(payload) + R"(,"error":"refused")";
  } else if (!error.empty()) {
    body += R"(,"payloadBase64":null,"error":)" + quoted(error);
  } else {
    body += R"(,"payloadBase64":)" + quoted(payload) + R"(,"error":null)";
  }
  return frame(body + "}");
}

}  // namespace

int main() {
  const std::string mode = env("QM_SCRIPT_MODE");
  if (const std::string pid_file = env("QM_SCRIPT_PID_FILE"); !pid_file.empty()) {
    std::ofstream(pid_file) << ::getpid();
  }
  if (const std::string env_file = env("QM_SCRIPT_ENV_FILE"); !env_file.empty()) {
    std::ofstream out(env_file);
    for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << "\n";
  }
  if (mode == "refuse") {
    const std::string chatter = env("QM_SCRIPT_CHATTER");
    std::string said;
    for (std::size_t n = chatter.empty() ? 0 : std::stoul(chatter); said.size() < n;) said += "something else\n";
    said += "Quillmarsh Keystead custody helper failed: " + env("QM_SCRIPT_ERROR") + "\n";
    write_out(said, 2);
    return 1;
  }
  if (mode == "deaf") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "exclusive") {
    const int lock = ::open(env("QM_SCRIPT_LOCK_FILE").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string request = read_request();
  if (mode == "silent") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "zero") {
    write_out(std::string(4, '\0'));
    return 0;
  }
  write_out(answer_for(request, mode));
  if (mode == "hold") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "trailing") write_out("x");
  if (mode == "exit3") return 3;
  return 0;
}
