// Browser sign-in: the authorization URL, and the loopback callback driven by
// a real browser-like client over real sockets.

#include "core/signin/browser_sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signin {
namespace {

using services::CoreErrorKind;
using namespace std::chrono_literals;

// Forty characters clear the length rule that turns away a 31-character code in RefusedCallbacks,
// and a plain letter needs no percent-encoding, so the same text goes into the query and comes
// back as the result.
const std::string kCode(40, 'c');

// A client connection to the listener's port on one loopback address.
class Browser {
 public:
  // Connects at once, so a constructed Browser already occupies a place at the listener even if it
  // never sends anything. The port is taken in host byte order and converted here.
  explicit Browser(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connected = -1;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // An ASSERT macro returns from its function and so cannot stand in a constructor. A refused
    // connection is recorded as a failure and the object lives on; the later send or answer then
    // fails too.
    EXPECT_EQ(connected, 0);
    // Each receive gives up after five seconds, so a listener that never answers shows up as an
    // empty or short answer in the comparison and does not hang the test.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // Closing is also how a silent connection ends: the descriptor test destroys its Browsers to
  // give the other side its descriptors back.
  ~Browser() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would kill the whole test process. A failed ASSERT leaves only this helper, and the calling
  // test carries on.
  void send(std::string_view text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  // Everything until the other side closes.
  std::string answer() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the other side closed, a negative value an error or the five-second timeout.
      // Both return what has arrived so far, so the caller judges by the text alone.
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// The empty line at the end completes the request head. The target is pasted in as given, so a
// caller must encode it first; the version can be changed to try an older protocol.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: localhost\r\n\r\n";
}

// The store is a function-level static, so gateways opened by different tests, or for different
// application ids, share one in-memory store while the instance id stays the same.
gateway::GatewayClient test_gateway(std::string_view application = "com.tarnwick.desktop.quillmarsh") {
  static auto store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  return *gateway::open_gateway_client(store, application, "inst-0001");
}

class CallbackTest : public ::testing::Test {
 protected:
  // Besides the framework's call before each test, RefusedCallbacks calls this again for every
  // case, because a wait takes the listener away. The port is chosen by the bind, so the redirect
  // address has to be read from the listener afterwards.
  void SetUp() override {
    auto bound = bind_sign_in_callback_listener();
    ASSERT_TRUE(bound);
    listener.emplace(std::move(*bound));
    request.redirectUri = listener->redirect_uri();
    request.state = "state-of-this-request";
  }
  // Runs the wait on its own thread so that the test thread can play the browser. The thread moves
  // the listener out of the fixture, so a test must read the port before calling this and leave
  // the listener and the request alone afterwards. The future comes from std::async and its
  // destructor blocks: a test that stops early still waits until the callback or the limit ends
  // the wait.
  std::future<Result<std::string, services::CoreError>> start(std::chrono::milliseconds limit = 10s) {
    return std::async(std::launch::async, [this, limit] {
      return wait_for_sign_in_callback(std::move(*listener), request, limit);
    });
  }
  // Gives a target without scheme or host, as browsers send it to a server. The query is not
  // escaped here, so callers write it in its encoded form.
  std::string callback(std::string query) { return std::string(kCallbackPath) + "?" + query; }

  // Optional because it is filled by SetUp, emptied of its content by a wait, and dropped outright
  // by the test that hands it to a child process.
  std::optional<SignInCallbackListener> listener;
  DesktopAuthorizationRequest request;
};

TEST_F(CallbackTest, TheRedirectUriNamesLocalhost) {
  // The port comes from the listener itself, so the address has to follow whatever port was bound.
  // The host is the name, not an address, which lets a browser resolve it to IPv4 or IPv6.
  EXPECT_EQ(listener->redirect_uri(),
            "http://localhost:" + std::to_string(listener->port()) + "/quillmarsh-userauth/callback");
}

TEST_F(CallbackTest, AcceptsTheCallbackWithItsStateAndCode) {
  // Read before start(), since from then on the listener belongs to the other thread.
  const auto port = listener->port();
  auto result = start();
  Browser browser(port);
  browser.send(get(callback("state=state-of-this-request&code=" + kCode)));
  const auto answer = browser.answer();
  // The length itself is left out of the comparison: this check stops just before the number and
  // the next one begins with the line break after it, so the page text can be matched without
  // counting its bytes.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "))
      << answer;
  EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html><meta charset=utf-8>"
                        "<title>Quillmarsh desktop</title><p>Quillmarsh is connected. You can return to the desktop "
                        "app.</p>"),
            std::string::npos);
  // Blocks until the waiting thread has finished. The page was already read to its end, so the
  // browser is answered as well as the code returned.
  auto code = result.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kCode);
}

TEST_F(CallbackTest, PreconnectsAndOtherRequestsDoNotDecide) {
  const auto port = listener->port();
  auto result = start();
  // Stays open to the end of the test, so each later request has to be served while this one still
  // says nothing.
  Browser silent(port);      // a preconnect that never speaks
  Browser favicon(port);
  favicon.send(get("/favicon.ico"));
  EXPECT_TRUE(favicon.answer().starts_with("HTTP/1.1 404 Not Found\r\n"));
  // The path is the callback's, but the method is not GET, and the state is not this request's
  // either. The answer is the same as for an unknown path and the wait goes on.
  Browser post(port);
  post.send("POST " + callback("state=x&code=" + kCode) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(post.answer().starts_with("HTTP/1.1 404 Not Found\r\n"));
  // State and code are both right here, so the protocol version alone makes this request count as
  // not found.
  Browser old(port);
  old.send(get(callback("state=state-of-this-request&code=" + kCode), "HTTP/1.0"));
  EXPECT_TRUE(old.answer().starts_with("HTTP/1.1 404 Not Found\r\n"));

  // The real callback arrives in two pieces.
  Browser browser(port);
  // The cut after ten bytes falls inside the target: four for "GET " and six of the path. The
  // pause lets the first piece be read on its own, so the listener has to keep an incomplete head
  // and join the rest to it.
  const std::string head = get(callback("state=state-of-this-request&code=" + kCode));
  browser.send(head.substr(0, 10));
  std::this_thread::sleep_for(100ms);
  browser.send(head.substr(10));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(result.get(), kCode);
}

TEST_F(CallbackTest, AcceptsTheCallbackOverIpv6Loopback) {
  // A machine without IPv6 loopback is still a valid place to run the tests, and there the
  // listener serves IPv4 alone. Connecting anyway would report a failure that is not one.
  if (!listener->listens_on_ipv6()) GTEST_SKIP() << "no IPv6 loopback on this system";
  const auto port = listener->port();
  auto result = start();
  Browser browser(port, true);
  browser.send(get(callback("state=state-of-this-request&code=" + kCode)));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(result.get(), kCode);
}

TEST_F(CallbackTest, RefusedCallbacks) {
  // Each target carries the right state, so each one settles the wait. An error wins over a
  // well-formed code in the same query, and expiry has its own status and kind. The code with a
  // dot is 39 + 1 = 40 characters long, so its length passes and the character is what gets it
  // refused.
  const struct {
    const char* what;
    std::string target;
    const char* status;
    CoreErrorKind kind;
  } cases[] = {
      {"access denied", callback("state=state-of-this-request&code=" + kCode + "&error=access_denied"),
       "400 Bad Request", CoreErrorKind::BrowserAuthorizationRejected},
      {"expired", callback("state=state-of-this-request&error=request_expired"), "410 Gone",
       CoreErrorKind::SignInRequestExpired},
      {"expired with a good code", callback("state=state-of-this-request&code=" + kCode + "&error=request_expired"),
       "410 Gone", CoreErrorKind::SignInRequestExpired},
      {"31-character code", callback("state=state-of-this-request&code=" + std::string(31, 'c')), "400 Bad Request",
       CoreErrorKind::BrowserAuthorizationRejected},
      {"code with a dot", callback("state=state-of-this-request&code=" + std::string(39, 'c') + "."),
       "400 Bad Request", CoreErrorKind::BrowserAuthorizationRejected},
      {"no code", callback("state=state-of-this-request"), "400 Bad Request",
       CoreErrorKind::BrowserAuthorizationRejected},
  };
  for (const auto& c : cases) {
    // The previous case's wait consumed the listener, so each case binds a new one; the first pass
    // merely replaces the one the framework set up.
    SetUp();
    const auto port = listener->port();
    auto result = start();
    Browser browser(port);
    browser.send(get(c.target));
    const auto answer = browser.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status) + "\r\n")) << c.what << ": " << answer;
    // The browser's status and the caller's error are checked separately, since the page could say
    // one thing and the wait return another.
    auto outcome = result.get();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.what;
  }
}

TEST_F(CallbackTest, CallbacksWithoutThisRequestsStateAreAnsweredNotFoundAndTheWaitGoesOn) {
  // Any local process can reach the listener; only the browser sent by this
  // request knows its state, so nothing else can end the person's sign-in.
  const auto port = listener->port();
  auto result = start();
  const std::string others[] = {
      callback("state=other&code=" + kCode),
      callback("state=other&state=state-of-this-request&code=" + kCode),  // the first state counts
      callback("code=" + kCode),
      callback("error=request_expired"),
      callback("state=other&error=access_denied"),
  };
  // One wait serves all of these in turn. An error report without the right state is ignored just
  // like a code, so neither success nor refusal can be forced on it.
  for (const auto& target : others) {
    Browser intruder(port);
    intruder.send(get(target));
    EXPECT_TRUE(intruder.answer().starts_with("HTTP/1.1 404 Not Found\r\n")) << target;
  }
  // This is the proof that the wait outlived the five strangers: the same future now delivers the
  // code.
  Browser browser(port);
  browser.send(get(callback("state=state-of-this-request&code=" + kCode)));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(result.get(), kCode);
}

TEST_F(CallbackTest, SilentConnectionsAndRunningOutOfDescriptorsDoNotEndTheWait) {
  // The wait runs in a child whose descriptor limit leaves room for only a
  // few connections; many silent local connections come first.
  const auto port = listener->port();
  // A separate process is used because the descriptor limit belongs to the process: lowering it on
  // a thread would also starve the test's own sockets. The child calls the wait directly and
  // inherits the open listener.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int highest = 0;
    // Finds the highest descriptor in use, because the limit is a ceiling on descriptor numbers
    // and not a count of open files.
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    // The limit is one above the highest number that may be opened. With 9 as the highest in use
    // it becomes 13, so 10, 11 and 12 remain, plus any gaps below 9.
    const rlimit few{static_cast<rlim_t>(highest + 4), static_cast<rlim_t>(highest + 4)};
    ::setrlimit(RLIMIT_NOFILE, &few);
    // Expectations failing in the child would not reach the parent's test report, so the outcome
    // travels as the exit status. Leaving through _exit skips the test framework and the
    // destructors of static objects copied by the fork.
    auto code = wait_for_sign_in_callback(std::move(*listener), request, 30s);
    ::_exit(code && *code == kCode ? 0 : 1);
  }
  // If the parent kept its copy, the port would stay open even after the child had ended, and
  // connections would succeed with nobody to serve them.
  listener.reset();  // the child holds the listener now
  std::vector<std::unique_ptr<Browser>> silent;
  // Twelve are more than the descriptors set aside for the child. The kernel completes a
  // connection before the program accepts it, so these connects can succeed while the child has
  // nothing left to accept them with.
  for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<Browser>(port));
  std::this_thread::sleep_for(300ms);
  // Joins behind the silent ones, so the child has to get past its shortage before it can read
  // this request.
  Browser browser(port);
  browser.send(get(callback("state=state-of-this-request&code=" + kCode)));
  std::this_thread::sleep_for(300ms);
  // Must come before the answer is read: the real request may still be waiting for a free
  // descriptor, and reading first could run into the five-second timeout.
  silent.clear();  // they go away without a word, freeing the child's descriptors
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  // Collects the child and its verdict; zero means the wait returned exactly the code that was
  // sent.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CallbackTest, AnAbsoluteTargetAtAnotherOriginIsRefused) {
  const auto port = listener->port();
  auto result = start();
  Browser browser(port);
  browser.send(get("http://127.0.0.1:" + std::to_string(port) + callback("state=state-of-this-request&code=" + kCode)));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(result.get().error().kind(), CoreErrorKind::BrowserAuthorizationRejected);
}

TEST_F(CallbackTest, NoCallbackBeforeTheLimitIsExpiry) {
  const auto port = listener->port();
  // Nobody connects, so get() returns once the 200 milliseconds have run out, and running out of
  // time is reported with the same kind as an expired request.
  auto outcome = start(200ms).get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), CoreErrorKind::SignInRequestExpired);
  // The listener is closed on the way out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection has to fail, because a port left open would keep taking browsers after the
  // sign-in was over.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(AuthorizationRequest, CarriesTheFourteenPairsInOrder) {
  const auto gateway = test_gateway();
  // A fixed time makes the expiry in the URL predictable to the millisecond.
  ManualClock clock(*parse_rfc3339("2026-01-31T08:10:00.123456Z"));
  std::uint8_t next = 0;
  // Hands out 0, 1, 2 and so on, and keeps counting from one call to the next, so the values show
  // which bytes went into which field and in what order they were drawn.
  const crypto::FillRandom counting = [&next](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = next++;
  };
  const std::string redirect = "http://localhost:49152/quillmarsh-userauth/callback";
  // The base brings its own path and query. Neither survives: the path checked below is the
  // endpoint's own, and x is not among the names.
  auto request = build_desktop_authorization_request(gateway, *Url::parse("https://auth.example/base?x=1"), redirect,
                                                     "windows", "CN=Tarnwick, O=Tarnwick", "device-01",
                                                     {"home", "chat"}, clock, counting);
  ASSERT_TRUE(request) << request.error().sentence();
  // Base64url writes 3 bytes as 4 characters: 48 bytes give 64, and 32 bytes give 43 once the
  // padding is left off.
  EXPECT_EQ(request->codeVerifier.view().size(), 64U);
  EXPECT_EQ(request->state.size(), 43U);
  EXPECT_EQ(request->targetProductId, "quillmarsh");

  auto url = Url::parse(request->authorizationUrl);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/api/desktop/authorize");
  const auto pairs = url->query_pairs();
  std::vector<std::string> names;
  for (const auto& [name, value] : pairs) names.push_back(name);
  // Comparing the whole list catches a missing, extra or repeated name as well as a changed order.
  // The numbered lookups below rely on these positions.
  EXPECT_EQ(names, (std::vector<std::string>{"contract", "targetProductId", "targetAppInstanceId", "platform",
                                             "applicationId", "signerIdentity", "deviceId", "targetPublicKey",
                                             "audience", "runtimeFamilies", "redirectUri", "codeChallenge",
                                             "requestExpiresAt", "state"}));
  EXPECT_EQ(pairs[0].second, "quillmarsh.userauth.desktop-authorization-request.v1");
  EXPECT_EQ(pairs[5].second, "CN=Tarnwick, O=Tarnwick");
  EXPECT_EQ(pairs[7].second, gateway.public_key_text());
  EXPECT_EQ(pairs[9].second, "home,chat");
  // The pairs are decoded, so the escaping can be seen only in the URL text itself, where the
  // comma between families is written as %2C.
  EXPECT_NE(request->authorizationUrl.find("runtimeFamilies=home%2Cchat"), std::string::npos);
  EXPECT_EQ(pairs[10].second, redirect);
  // Five minutes after the clock's 08:10:00.123456, with three digits of the fraction kept.
  EXPECT_EQ(pairs[12].second, "2026-01-31T08:15:00.123Z");
  EXPECT_EQ(pairs[13].second, request->state);
  // S256: the challenge is the verifier's SHA-256 in unpadded base64url. The
  // verifier is the first 48 bytes drawn (0..47), the state the next 32.
  std::vector<std::uint8_t> first(48);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(request->codeVerifier.view(), base64url_encode(std::span<const std::uint8_t>(first)));
  // The hash is taken over the 64-character text of the verifier, not over the 48 bytes it was
  // made from.
  EXPECT_EQ(pairs[11].second, base64url_encode(std::span<const std::uint8_t>(crypto::sha256(request->codeVerifier.view()))));
  EXPECT_EQ(request->authorizationUrl.find("codeChallengeMethod"), std::string::npos);
}

TEST(AuthorizationRequest, RefusesInputsItCannotVouchFor) {
  const auto gateway = test_gateway();
  const Url base = *Url::parse("https://auth.example/");
  const std::string redirect = "http://localhost:49152/quillmarsh-userauth/callback";
  // Each row spoils one input and leaves the others good, so a refusal can be traced to it. One
  // bad family refuses the whole list, and port 80 is refused even when written out.
  const struct {
    const char* what;
    std::string redirect;
    std::string platform;
    std::string signer;
    std::string device;
    std::vector<std::string> families;
  } cases[] = {
      {"capital platform", redirect, "Windows", "CN=S", "device-01", {"home"}},
      {"empty signer", redirect, "windows", "", "device-01", {"home"}},
      {"signer with line feed", redirect, "windows", "CN=S\nx", "device-01", {"home"}},
      {"device id", redirect, "windows", "CN=S", "d", {"home"}},
      {"no families", redirect, "windows", "CN=S", "device-01", {}},
      {"bad family", redirect, "windows", "CN=S", "device-01", {"home", "x"}},
      {"redirect with query", redirect + "?a=1", "windows", "CN=S", "device-01", {"home"}},
      {"redirect without port", "http://localhost/quillmarsh-userauth/callback", "windows", "CN=S", "device-01", {"home"}},
      {"redirect at default port", "http://localhost:80/quillmarsh-userauth/callback", "windows", "CN=S", "device-01", {"home"}},
      {"redirect over https", "https://localhost:49152/quillmarsh-userauth/callback", "windows", "CN=S", "device-01", {"home"}},
      {"redirect elsewhere", "http://example.com:49152/quillmarsh-userauth/callback", "windows", "CN=S", "device-01", {"home"}},
      {"redirect path", "http://localhost:49152/callback", "windows", "CN=S", "device-01", {"home"}},
  };
  for (const auto& c : cases) {
    auto result = build_desktop_authorization_request(gateway, base, c.redirect, c.platform, c.signer, c.device, c.families);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid) << c.what;
  }
  // The numeric loopback address is accepted beside localhost, even with a one-digit port. It also
  // shows that the good values in the rows above do pass.
  EXPECT_TRUE(build_desktop_authorization_request(gateway, base, "http://127.0.0.1:5/quillmarsh-userauth/callback",
                                                  "linux", "CN=S", "device-01", {"home"}));
  // The product is worked out from the gateway's application id, so an id that belongs to no known
  // product gives no request, whatever the other inputs are.
  EXPECT_FALSE(build_desktop_authorization_request(test_gateway("com.other.app"), base, redirect, "linux", "CN=S",
                                                   "device-01", {"home"}));
  EXPECT_EQ(build_desktop_authorization_request(test_gateway("com.tarnwick.desktop.chatterly"), base, redirect, "linux",
                                                "CN=S", "device-01", {"chatterly"})
                ->targetProductId,
            "chatterly");
}

TEST(BootstrapChallengeHash, IsFreshLowerCaseHex) {
  // 64 hex digits stand for 32 bytes. The second call must give another value, so the hash is not
  // fixed for the process.
  const auto a = new_bootstrap_challenge_hash();
  EXPECT_EQ(a.size(), 64U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, new_bootstrap_challenge_hash());
}

}  // namespace
}  // namespace quillmarsh::signin
