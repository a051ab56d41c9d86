/*
 * Runs the browser side of desktop sign-in: a loopback listener, the authorization URL and the
 * wait for the browser's return. The listener is bound first because the redirect URI needs its
 * port; the request is then built around that URI, and the wait consumes the listener. A
 * single-threaded poll loop gathers request heads, and decide turns each complete head into a
 * verdict. The random state in the URL ties a callback to its request, and the resulting code goes
 * on to the exchange together with the verifier kept in the request.
 */
#include "core/signin/browser_sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/core/secret.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signin {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using SteadyTime = std::chrono::steady_clock::time_point;

auto rejected() { return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected)); }

// Negative values are accepted and skipped, so callers can pass a descriptor that was never
// opened.
void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// Returns a listening descriptor, or -1 with nothing left open. A bound_port may be passed only
// with AF_INET, since the address read back is required to be IPv4.
int listen_on(int family, std::uint16_t port, std::uint16_t* bound_port) {
  // Non-blocking mode is what lets the accept loop stop when the queue is empty instead of
  // hanging; close-on-exec keeps the socket out of programs started later.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int ok = 0;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    const int only_v6 = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (ok != 0 || ::listen(fd, 16) != 0) {
    close_fd(fd);
    return -1;
  }
  if (bound_port != nullptr) {
    // With port 0 the kernel picks a free port, and asking for the local address is how its number
    // is learned.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET) {
      close_fd(fd);
      return -1;
    }
    *bound_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  return fd;
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// The message goes into the HTML unescaped, so it must be fixed text and not anything taken from a
// request. The body is built first because Content-Length needs its size in bytes.
std::string answer_page(std::string_view status, std::string_view message) {
  std::string body = "<!doctype html><meta charset=utf-8><title>Quillmarsh desktop</title><p>";
  body += message;
  body += "</p>";
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the SIGPIPE
    // signal would end the process by default.
    const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // The sockets do not block, so a full send buffer also ends the write here and cannot hold up
    // the wait loop.
    if (sent <= 0) return;  // a browser that went away gets no answer
    // One send may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// One accepted connection whose request head is being read.
struct Pending {
  int fd = -1;
  // Set once on accept and not renewed by later bytes, so the time limit covers the whole head and
  // slow trickling does not extend it.
  SteadyTime started;
  std::string head;
};

// Whether the bytes hold a whole request head (up to the blank line).
bool head_complete(std::string_view bytes) {
  // Both CRLF and bare LF line ends are recognised. The search runs over everything gathered so
  // far, so a blank line split between two reads is still found.
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// Connections whose request head is still being read: more wait in the
// listen queue, so that local processes holding connections open cannot use
// up this process's descriptors.
constexpr std::size_t kMaxPendingCallbacks = 16;
// How long accepting rests when descriptors or memory run short.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool is_out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
// The listener itself is unusable; everything else concerns one connection.
bool is_fatal_accept_error(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

// Ignore concerns one connection and lets the wait go on; the other three end the wait.
enum class Verdict { Ignore, Accepted, Expired, Rejected };

// A default Decision means Ignore, which is what the plain `{}` returns in decide rely on. The
// code is filled only for Accepted.
struct Decision {
  Verdict verdict = Verdict::Ignore;
  std::string code;
};

}  // namespace

SignInCallbackListener::SignInCallbackListener(std::vector<int> sockets, std::uint16_t port)
    : sockets_(std::move(sockets)),
      port_(port),
      redirect_uri_("http://localhost:" + std::to_string(port) + std::string(kCallbackPath)) {}

// Emptying the other listener's list leaves each descriptor with one owner; otherwise both
// destructors would close the same numbers.
SignInCallbackListener::SignInCallbackListener(SignInCallbackListener&& other) noexcept
    : sockets_(std::exchange(other.sockets_, {})),
      port_(other.port_),
      redirect_uri_(std::move(other.redirect_uri_)) {}

SignInCallbackListener& SignInCallbackListener::operator=(SignInCallbackListener&& other) noexcept {
  if (this != &other) {
    // The sockets held so far are closed before the new ones are taken over. The self-assignment
    // test above keeps this from closing the very sockets that should survive.
    close_all();
    sockets_ = std::exchange(other.sockets_, {});
    port_ = other.port_;
    redirect_uri_ = std::move(other.redirect_uri_);
  }
  return *this;
}

SignInCallbackListener::~SignInCallbackListener() { close_all(); }

void SignInCallbackListener::close_all() noexcept {
  for (const int fd : sockets_) close_fd(fd);
  // Clearing the list makes a second call harmless. The wait closes the sockets and the destructor
  // runs afterwards; by then the same numbers could belong to other descriptors.
  sockets_.clear();
}

Result<SignInCallbackListener, CoreError> bind_sign_in_callback_listener() {
  std::uint16_t port = 0;
  // IPv4 is required and determines the port. The IPv6 socket then asks for the same number,
  // because the redirect URI can carry only one.
  const int v4 = listen_on(AF_INET, 0, &port);
  if (v4 < 0) return rejected();
  std::vector<int> sockets{v4};
  // A system without IPv6 loopback still signs in over IPv4.
  if (const int v6 = listen_on(AF_INET6, port, nullptr); v6 >= 0) sockets.push_back(v6);
  return SignInCallbackListener(std::move(sockets), port);
}

bool is_valid_authorization_code(std::string_view code) noexcept {
  // The exchange applies this same test before it sends a code, so a change here affects both the
  // callback and the exchange.
  if (code.size() < 32 || code.size() > 128) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Result<DesktopAuthorizationRequest, CoreError> build_desktop_authorization_request(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, std::string_view redirect_uri,
    std::string_view platform, std::string_view signer_identity, std::string_view device_id,
    const std::vector<std::string>& runtime_families, const Clock& clock, const crypto::FillRandom& random) {
  const auto invalid = [] { return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid)); };
  if (platform != "windows" && platform != "macos" && platform != "linux") return invalid();
  // The signer identity becomes one line of the signed proof text, where a line break would split
  // it in two.
  if (signer_identity.empty() || signer_identity.find_first_of("\r\n") != std::string_view::npos) return invalid();
  if (!is_valid_opaque_id(device_id)) return invalid();
  // The empty list needs its own test, since all_of is true for an empty range.
  if (runtime_families.empty() ||
      !std::all_of(runtime_families.begin(), runtime_families.end(),
                   [](const std::string& family) { return is_valid_opaque_id(family); })) {
    return invalid();
  }
  // The product follows from the application identifier, and an application not listed here cannot
  // start a sign-in.
  std::string product;
  if (gateway.application_id() == "com.tarnwick.desktop.quillmarsh") {
    product = "quillmarsh";
  } else if (gateway.application_id() == "com.tarnwick.desktop.chatterly") {
    product = "chatterly";
  } else {
    return invalid();
  }
  auto redirect = Url::parse(redirect_uri);
  // An explicit port is required because the listener's port is chosen at run time. Query and
  // fragment must be absent: the callback's query carries the answer, and decide compares paths
  // with this URI.
  if (!redirect || redirect->scheme() != "http" || !(redirect->host() == "127.0.0.1" || redirect->host() == "localhost") ||
      !redirect->port() || redirect->path() != kCallbackPath || redirect->query() || redirect->fragment()) {
    return invalid();
  }

  // The 48 verifier bytes encode to 64 base64url characters. The state is drawn separately, so
  // seeing it in the URL reveals nothing about the verifier.
  std::array<std::uint8_t, 48> verifier_bytes{};
  std::array<std::uint8_t, 32> state_bytes{};
  random(verifier_bytes);
  random(state_bytes);
  SecretString verifier(base64url_encode(std::span<const std::uint8_t>(verifier_bytes)));
  // Once encoded, the raw bytes are no longer needed; only the SecretString keeps the verifier.
  secure_clear(verifier_bytes.data(), verifier_bytes.size());
  std::string state = base64url_encode(std::span<const std::uint8_t>(state_bytes));
  // Only this hash goes into the URL. The verifier stays in the returned request until the
  // exchange presents it.
  const std::string challenge = base64url_encode(std::span<const std::uint8_t>(crypto::sha256(verifier.view())));
  // A request built at 12:00:00 names 12:05:00 as its expiry. The local wait has its own limit,
  // passed in by its caller.
  const std::string expires = format_rfc3339_millis(clock.now() + std::chrono::minutes(5));

  if (userauth_base_url.has_opaque_path()) return invalid();
  auto url = userauth_base_url.join("/api/desktop/authorize");
  if (!url) return invalid();
  std::string families;
  for (const auto& family : runtime_families) {
    // The comma goes in before every family but the first, so ["a","b"] becomes "a,b".
    if (!families.empty()) families += ',';
    families += family;
  }
  url->append_query_pair("contract", kAuthorizationRequestContract);
  url->append_query_pair("targetProductId", product);
  url->append_query_pair("targetAppInstanceId", gateway.app_instance_id());
  url->append_query_pair("platform", platform);
  url->append_query_pair("applicationId", gateway.application_id());
  url->append_query_pair("signerIdentity", signer_identity);
  url->append_query_pair("deviceId", device_id);
  // The same key text appears in the exchange's proof, which links the later signature to this
  // request.
  url->append_query_pair("targetPublicKey", gateway.public_key_text());
  url->append_query_pair("audience", "quillmarsh-rt-userauth");
  url->append_query_pair("runtimeFamilies", families);
  url->append_query_pair("redirectUri", redirect_uri);
  url->append_query_pair("codeChallenge", challenge);
  url->append_query_pair("requestExpiresAt", expires);
  url->append_query_pair("state", state);

  // The product, state and verifier are moved out here, so this has to come after the last query
  // pair that uses them.
  return DesktopAuthorizationRequest{
      .authorizationUrl = url->href(),
      .codeVerifier = std::move(verifier),
      .state = std::move(state),
      .redirectUri = std::string(redirect_uri),
      .targetProductId = std::move(product),
      .deviceId = std::string(device_id),
      .platform = std::string(platform),
      .signerIdentity = std::string(signer_identity),
      .runtimeFamilies = runtime_families,
  };
}

namespace {

// What one complete request head asks for, against the request's redirect URI.
Decision decide(std::string_view head, const Url& redirect, const DesktopAuthorizationRequest& request) {
  // Any head that cannot be read as the expected callback gives the default decision, so a stray
  // request does not end the sign-in.
  if (!is_valid_utf8(head)) return {};
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kGet = "GET ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  // The length test must come first. "GET HTTP/1.1" has 12 characters and satisfies both the
  // prefix and the suffix by sharing one space, but together they need 13, and the subtraction
  // below would wrap around.
  if (line.size() < kGet.size() + kVersion.size() || !line.starts_with(kGet) || !line.ends_with(kVersion)) return {};
  const std::string_view target = line.substr(kGet.size(), line.size() - kGet.size() - kVersion.size());
  // Joining resolves a plain path against the redirect URI, but an absolute target can replace the
  // host, which is why the origin is compared further down. Requests for other paths, such as a
  // favicon, are ignored.
  auto resolved = redirect.join(target);
  if (!resolved || resolved->path() != redirect.path()) return {};

  std::optional<std::string> state;
  std::optional<std::string> code;
  std::optional<std::string> error;
  for (auto& [name, value] : resolved->query_pairs()) {
    // The first occurrence of a name wins: "state=a&state=b" is read as a.
    if (name == "state" && !state) state = value;
    if (name == "code" && !code) code = value;
    if (name == "error" && !error) error = value;
  }
  // Only the browser sent by this request knows its state: a request without
  // it, from whatever local process, decides nothing and the wait goes on.
  if (state != request.state) return {};
  // From here on the request has shown the right state, so the outcome is final. A code that
  // arrives together with either of these errors is not used, and a missing or malformed code
  // without an expiry error means Rejected.
  const bool expired = error == "request_expired";
  const bool denied = error == "access_denied";
  const bool accepted = resolved->origin().same_origin(redirect.origin()) && state == request.state && code &&
                        !expired && !denied && is_valid_authorization_code(*code);
  if (accepted) return {Verdict::Accepted, *code};
  return {expired ? Verdict::Expired : Verdict::Rejected, {}};
}

}  // namespace

// Holds the whole wait in one thread: each round drops stale connections, polls, reads the pending
// heads and then accepts new ones. It works directly on the listener's sockets and closes them
// when the wait ends.
class CallbackWait {
 public:
  static Result<std::string, CoreError> run(SignInCallbackListener& listener, const DesktopAuthorizationRequest& request,
                                            std::chrono::milliseconds time_limit) {
    auto redirect = Url::parse(request.redirectUri);
    // Nothing is pending yet, so this return needs no `finish`; the listener's own destructor
    // closes its sockets.
    if (!redirect) return rejected();
    // The steady clock keeps the limit unaffected by changes to the system time.
    const SteadyTime deadline = std::chrono::steady_clock::now() + time_limit;
    std::vector<Pending> pending;
    SteadyTime accept_again{};
    // Erasing moves the later entries down by one, so loops that call this run from the end to the
    // front.
    const auto drop = [&pending](std::size_t index) {
      close_fd(pending[index].fd);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // Every return inside the loop goes through here, which leaves no connection or listening
    // socket open behind the result.
    const auto finish = [&](Result<std::string, CoreError> result) {
      for (auto& connection : pending) close_fd(connection.fd);
      listener.close_all();
      return result;
    };

    for (;;) {
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now >= deadline) return finish(unexpected(CoreError(CoreErrorKind::SignInRequestExpired)));
      // Counting down with `i-- > 0` works for an unsigned index: three entries are visited as 2,
      // 1, 0, and an empty list not at all.
      for (std::size_t i = pending.size(); i-- > 0;) {
        if (now - pending[i].started >= kCallbackHeadTimeout) drop(i);  // a silent preconnect
      }

      // At the cap, or while descriptors run short, new connections wait in
      // the listen queue until a pending one is answered or times out.
      const bool accepting = pending.size() < kMaxPendingCallbacks && now >= accept_again;
      std::vector<pollfd> polled;
      // A listener stays in the list with no events requested while accepting rests. That keeps
      // the positions of the entries after it and stops a waiting connection from waking poll over
      // and over.
      for (const int fd : listener.sockets_) polled.push_back({fd, static_cast<short>(accepting ? POLLIN : 0), 0});
      for (const auto& connection : pending) polled.push_back({connection.fd, POLLIN, 0});
      // The 50 ms limit lets the deadline, the head timeouts and the accept pause take effect even
      // when no traffic arrives.
      const int ready = ::poll(polled.data(), polled.size(), 50);
      if (ready < 0 && errno != EINTR) return finish(rejected());
      // A timeout or an interrupting signal leads back to the top, where the clock is read again.
      if (ready <= 0) continue;

      // Reads first, so that indexes into `pending` hold while reading.
      const std::size_t listeners = listener.sockets_.size();
      // With two listeners, pending[0] belongs to polled[2]. Going backwards matters because
      // dropping an entry shifts only those already handled; forwards, the next connection would
      // be paired with the wrong poll result.
      for (std::size_t i = pending.size(); i-- > 0;) {
        if ((polled[listeners + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        auto& connection = pending[i];
        std::array<char, 2048> buffer{};
        // The room is never zero here, since a connection that reaches the limit is answered and
        // dropped or ends the wait in the same round. A zero-length read would otherwise look like
        // a closed connection.
        const std::size_t room = std::min(buffer.size(), kCallbackHeadMaxBytes - connection.head.size());
        const auto received = ::recv(connection.fd, buffer.data(), room, MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Zero means the peer closed before finishing its head; there is nothing to answer, so the
        // entry just goes.
        if (received <= 0) {
          drop(i);
          continue;
        }
        connection.head.append(buffer.data(), static_cast<std::size_t>(received));
        const bool complete = head_complete(connection.head);
        // An unfinished head waits for more bytes. One that fills the limit without a blank line
        // is treated as Ignore and gets the 404 page.
        if (!complete && connection.head.size() < kCallbackHeadMaxBytes) continue;
        const Decision decision = complete ? decide(connection.head, *redirect, request) : Decision{};
        switch (decision.verdict) {
          case Verdict::Ignore:
            write_all(connection.fd, answer_page("404 Not Found", "This is not a Quillmarsh sign-in page."));
            drop(i);
            continue;
          case Verdict::Accepted:
            // The page is written before `finish`, which closes this connection along with the
            // rest.
            write_all(connection.fd,
                      answer_page("200 OK", "Quillmarsh is connected. You can return to the desktop app."));
            return finish(decision.code);
          case Verdict::Expired:
            write_all(connection.fd,
                      answer_page("410 Gone",
                                  "This desktop sign-in request expired. Return to the app and start a fresh "
                                  "connection."));
            return finish(unexpected(CoreError(CoreErrorKind::SignInRequestExpired)));
          case Verdict::Rejected:
            write_all(connection.fd,
                      answer_page("400 Bad Request",
                                  "The desktop connection was rejected. Return to the app and try again."));
            return finish(rejected());
        }
      }

      // Accepting comes after reading because new connections have no entry in `polled`; they are
      // first read in the next round.
      for (std::size_t i = 0; i < listeners; ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        // Takes everything that is waiting, up to the cap; the remainder stays in the kernel's
        // queue.
        while (pending.size() < kMaxPendingCallbacks) {
          sockaddr_storage peer{};
          socklen_t length = sizeof peer;
          const int fd = ::accept4(listener.sockets_[i], reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            if (is_out_of_resources(errno)) {
              // Temporary: the pending connections free descriptors as
              // they are answered or time out.
              accept_again = std::chrono::steady_clock::now() + kAcceptPause;
              break;
            }
            if (is_fatal_accept_error(errno)) return finish(rejected());
            break;  // nothing waiting, or a connection that went away
          }
          if (!is_loopback_peer(peer)) {
            close_fd(fd);
            continue;
          }
          // The head's time limit starts now, at the moment of accepting, not when the first byte
          // arrives.
          pending.push_back(Pending{fd, std::chrono::steady_clock::now(), {}});
        }
      }
    }
  }
};

// The listener is taken by value, so it serves a single wait and its sockets are closed by the
// time the caller has the result.
Result<std::string, CoreError> wait_for_sign_in_callback(SignInCallbackListener listener,
                                                         const DesktopAuthorizationRequest& request,
                                                         std::chrono::milliseconds time_limit) {
  return CallbackWait::run(listener, request, time_limit);
}

// The random bytes are wiped and never returned, so the caller gets only their SHA-256 as 64
// hexadecimal characters.
std::string new_bootstrap_challenge_hash() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::system_random(bytes);
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(bytes));
  secure_clear(bytes.data(), bytes.size());
  return crypto::to_hex(digest);
}

}  // namespace quillmarsh::signin
