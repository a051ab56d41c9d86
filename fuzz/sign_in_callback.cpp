// Reads arbitrary bytes as what a local process sends the sign-in loopback
// listener while the desktop waits for the browser: the bytes go over a real
// loopback connection to a real listener ("@port@" in them becomes its
// port, so an absolute request target can name the listener's own origin).
// After them a second connection refuses the sign-in, so every wait ends.
// What must hold: whatever the bytes, the wait ends (the connection's bytes
// never hold it past its head), with a valid authorization code, as expired,
// or refused. A code the wait gives is judged by the rule written here: 32
// to 128 letters, digits, "_" and "-" (the seeds "code-*" stand on those
// bounds, taken at each and refused one past).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "core/signin/browser_sign_in.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::string_view kState = "fuzz-state-0123456789abcdefghijklmnopqrstu";
constexpr std::size_t kLargestInput = 3 * signin::kCallbackHeadMaxBytes;

// Sends the bytes on a fresh connection, closes the sending side and reads
// the answer to its end; a listener that is gone already is no failure.
void send_request(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

std::string with_port(std::string_view input, std::uint16_t port) {
  std::string text(input);
  const std::string number = std::to_string(port);
  for (std::size_t at = text.find("@port@"); at != std::string::npos; at = text.find("@port@", at + number.size())) {
    text.replace(at, 6, number);
  }
  return text;
}

bool is_code_text(std::string_view code) {
  if (code.size() < 32 || code.size() > 128) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kLargestInput) return 0;
  auto listener = signin::bind_sign_in_callback_listener();
  check(listener.has_value());
  const std::uint16_t port = listener->port();

  signin::DesktopAuthorizationRequest request;
  request.state = std::string(kState);
  request.redirectUri = listener->redirect_uri();
  const std::string input = with_port(std::string_view(reinterpret_cast<const char*>(data), size), port);

  std::thread browser([&] {
    send_request(port, input);
    send_request(port, "GET " + std::string(signin::kCallbackPath) + "?state=" + std::string(kState) +
                           "&error=access_denied HTTP/1.1\r\n\r\n");
  });
  auto code = signin::wait_for_sign_in_callback(std::move(*listener), request, std::chrono::seconds(20));
  browser.join();

  if (code) {
    check(is_code_text(*code));
  } else {
    check(code.error().kind() == services::CoreErrorKind::SignInRequestExpired ||
          code.error().kind() == services::CoreErrorKind::BrowserAuthorizationRejected);
  }
  return 0;
}
