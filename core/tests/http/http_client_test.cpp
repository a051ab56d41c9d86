// The HTTP layer against a real service on loopback: every failure the layer
// reports is reached through a real request, and every setting is checked
// from what the service received.

#include "core/services/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fake_http_service.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::services {
namespace {

using test_support::FakeHttpService;
using test_support::ReceivedRequest;
using test_support::ScriptedAnswer;
using test_support::ServiceTls;
using test_support::TestPki;
using namespace std::chrono_literals;

// The default body "{}" serves tests that care only about the exchange. Setting json_body is also
// what makes the client send a content-type, so a test about bodiless requests builds its
// HttpRequest by hand instead.
HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(url);
  request.json_body = std::move(body);
  return request;
}

// Five seconds bounds a hanging exchange without disturbing ordinary loopback calls. The time-out
// tests pass a shorter limit of their own.
HttpClient client_with(std::chrono::milliseconds timeout = 5s) {
  return HttpClient(default_http_client_settings(timeout));
}

// The pin's origin is read from the running service, so the service must exist before its client.
// The certificate need not be the one the service presents: passing a different one is how tests
// provoke a TLS failure under a matching origin.
HttpClient pinned_client(const FakeHttpService& service, const test_support::TestCertificate& certificate) {
  auto settings = default_http_client_settings(5s);
  settings.pin = AuthorityPin{service.base_url(), certificate.der()};
  return HttpClient(settings);
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so the caller's string must outlive this object; the string
  // literals used here do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than set to an empty string, since
  // code reading the environment can tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable did not exist; an existing but empty variable is held as an empty
  // string.
  std::optional<std::string> old_;
};

// Tests declared with TEST_F start from an environment without the proxy variables listed below.
// Those declared with plain TEST do not go through this set-up.
class HttpClientTest : public ::testing::Test {
 protected:
  // The variables are removed for the rest of the process, not put back after the test. A test
  // that needs a proxy sets one itself through ScopedEnv.
  void SetUp() override {
    // Loopback services are reached directly whatever the machine's proxy is.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(HttpClientTest, SendsJsonWithTheFixedHeadersAndReadsTheAnswer) {
  FakeHttpService service;
  service.answer("POST", "/actor/echo", ScriptedAnswer::json(201, R"({"ok":true})"));
  HttpRequest request = post(service.url("/actor/echo"), R"({"a":1})");
  request.headers.push_back({"authorization", SecretString("Bearer token-1")});

  const auto response = client_with().send(request);
  // A failed send holds no response to read, so the test must stop here before the arrow accesses
  // below.
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body_text(), R"({"ok":true})");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_TRUE(response->require_success());

  // Guards the front() call below, and also shows that one send produced one request with no
  // hidden retry.
  ASSERT_EQ(service.requests().size(), 1U);
  const ReceivedRequest received = service.requests().front();
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.body, R"({"a":1})");
  EXPECT_EQ(received.header("content-type"), "application/json");
  EXPECT_EQ(received.header("cache-control"), "no-store");
  EXPECT_EQ(received.header("authorization"), "Bearer token-1");
  EXPECT_EQ(received.header("accept"), "*/*");
  // nullopt means the header was absent altogether, which is stricter than finding it empty. An
  // Expect header would ask the service for an interim answer before the body is sent.
  EXPECT_EQ(received.header("user-agent"), std::nullopt);
  EXPECT_EQ(received.header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, RequestsWithoutABodyCarryNoContentType) {
  FakeHttpService service;
  service.answer("GET", "/actor/state", ScriptedAnswer::json(200, "{}"));
  service.answer("POST", "/actor/empty", ScriptedAnswer::json(200, "{}"));
  // The method is left unset, and the service is expected to see GET, so this also checks the
  // default of HttpRequest.
  HttpRequest get;
  get.url = service.url("/actor/state");
  ASSERT_TRUE(client_with().send(get));
  HttpRequest empty_post;
  empty_post.method = HttpMethod::Post;
  empty_post.url = service.url("/actor/empty");
  // The no-store header is on unless a request turns it off; the GET above leaves the flag alone
  // and must still carry it.
  empty_post.cache_control_no_store = false;
  ASSERT_TRUE(client_with().send(empty_post));

  // The two sends ran one after the other, so index 0 is the GET and index 1 the POST.
  const auto received = service.requests();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].header("content-type"), std::nullopt);
  EXPECT_EQ(received[0].header("cache-control"), "no-store");
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].header("content-type"), std::nullopt);
  EXPECT_EQ(received[1].header("cache-control"), std::nullopt);
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersAndFailOnlyWhenRequired) {
  FakeHttpService service;
  service.answer("POST", "/missing", ScriptedAnswer::json(404, R"({"error":"no"})"));
  service.answer("POST", "/broken", ScriptedAnswer::json(503, ""));
  const auto not_found = client_with().send(post(service.url("/missing")));
  // A 404 still makes send() succeed, leaving status and body readable. Only require_success()
  // turns it into an error, so callers that need the error body can read it first.
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(not_found->body_text(), R"({"error":"no"})");
  EXPECT_EQ(not_found->require_success().error().text(),
            "HTTP status client error (404 Not Found) for url (" + service.url("/missing") + ")");
  const auto broken = client_with().send(post(service.url("/broken")));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->require_success().error().text(),
            "HTTP status server error (503 Service Unavailable) for url (" + service.url("/broken") + ")");
}

TEST_F(HttpClientTest, RedirectsAreHandedBackAndNeverFollowed) {
  FakeHttpService service;
  // Clients that follow redirects commonly turn 301, 302 and 303 after a POST into a GET, while
  // 307 and 308 repeat the POST. Covering both groups rules out either kind of following.
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string path = "/redirect/" + std::to_string(status);
    service.answer("POST", path, ScriptedAnswer::redirect(status, service.url("/target")));
    const auto response = client_with().send(post(service.url(path)));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->header("location"), service.url("/target"));
    // require_success() rejects a redirect too, so a caller that checks it cannot take the empty
    // hop for a result. The URL in the text is the one requested, not the location.
    EXPECT_EQ(response->require_success().error().text(),
              "HTTP status server error (" + http_status_text(static_cast<std::uint16_t>(status)) + ") for url (" +
                  service.url(path) + ")");
  }
  // Counted by path after the whole loop, so a single followed redirect among the five statuses
  // would show.
  EXPECT_EQ(service.request_count("/target"), 0U);
}

TEST_F(HttpClientTest, ASlowAnswerRunsIntoTheTotalTimeout) {
  FakeHttpService service;
  ScriptedAnswer slow_head = ScriptedAnswer::json(200, "{}");
  slow_head.delay_before_head = 5s;
  service.answer("POST", "/slow-head", slow_head);
  // The steady clock is unaffected by changes to the system time, so the measured span is real
  // elapsed time.
  const auto started = std::chrono::steady_clock::now();
  const auto head = client_with(300ms).send(post(service.url("/slow-head")));
  ASSERT_FALSE(head);
  // The service holds its answer for 5 s and the client allows 300 ms. Finishing within 4 s proves
  // the client gave up by itself, with ample slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(head.error().is_timeout());
  EXPECT_EQ(head.error().text(), "error sending request for url (" + service.url("/slow-head") + ")");

  // The time-out is total: a body that trickles in past it fails as well.
  ScriptedAnswer slow_body = ScriptedAnswer::json(200, std::string(64, 'x'));
  // 64 bytes in chunks of 4 make 16 chunks, and at 200 ms each the body needs about 3.2 s. Every
  // pause is well under the 1 s limit below, so a limit on idle time alone would let this body
  // through.
  slow_body.chunk_size = 4;
  slow_body.delay_per_chunk = 200ms;
  service.answer("POST", "/slow-body", slow_body);
  const auto body = client_with(1s).send(post(service.url("/slow-body")));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is_timeout());
  // The wording tells the phase: a time-out before the head reads as a sending error, one during
  // the body as a body error. is_timeout() holds for both.
  EXPECT_EQ(body.error().text(), "request or response body error for url (" + service.url("/slow-body") + ")");
}

TEST_F(HttpClientTest, BodiesAreHeldToTheCallersBound) {
  FakeHttpService service;
  // Exactly the bound passes, announced or not.
  service.answer("POST", "/exact", ScriptedAnswer::json(200, std::string(1024, 'a')));
  // With chunked transfer there is no length to check up front, so the client has to count bytes
  // as they arrive. 1024 received against a bound of 1024 must still pass.
  ScriptedAnswer exact_chunked = ScriptedAnswer::json(200, std::string(1024, 'a'));
  exact_chunked.chunked = true;
  service.answer("POST", "/exact-chunked", exact_chunked);
  // Over the bound, announced truthfully.
  service.answer("POST", "/over", ScriptedAnswer::json(200, std::string(1025, 'a')));
  // A huge announced length is refused before any body is read.
  ScriptedAnswer announced = ScriptedAnswer::json(200, "{}");
  // The real body is the two bytes "{}", far below the bound, so a refusal can come only from the
  // announced figure.
  announced.announced_length = 10'000'000;
  service.answer("POST", "/announced", announced);
  // No length announced, but more bytes come than the bound allows.
  ScriptedAnswer actual = ScriptedAnswer::json(200, std::string(200'000, 'a'));
  actual.chunked = true;
  service.answer("POST", "/actual", actual);

  // Each call builds a new client and request, so no connection or state carries over from one
  // case to the next. The bound is set per request, not in the client's settings.
  const auto send = [&](const char* path) {
    HttpRequest request = post(service.url(path));
    request.max_response_bytes = 1024;
    return client_with().send(request);
  };
  // This assertion guards the dereference on the next line, which sends a second request; the
  // scripted answer must therefore serve more than once.
  ASSERT_TRUE(send("/exact"));
  EXPECT_EQ(send("/exact")->body.size(), 1024U);
  ASSERT_TRUE(send("/exact-chunked"));
  EXPECT_EQ(send("/exact-chunked")->body.size(), 1024U);

  const auto over = send("/over");
  ASSERT_FALSE(over);
  // 1025 announced against 1024 allowed: a single byte over is enough, and the cause names the
  // announcement rather than the bytes received.
  EXPECT_EQ(over.error().cause(), HttpFailureCause::BodyAnnouncedOverBound);

  const auto announced_over = send("/announced");
  ASSERT_FALSE(announced_over);
  EXPECT_EQ(announced_over.error().cause(), HttpFailureCause::BodyAnnouncedOverBound);
  EXPECT_TRUE(announced_over.error().is_over_bound());
  EXPECT_EQ(announced_over.error().text(), "request or response body error for url (" + service.url("/announced") + ")");

  const auto actual_over = send("/actual");
  ASSERT_FALSE(actual_over);
  // The cause separates this from an announced excess, although the text has the same form in both
  // cases. Code that must tell them apart has to use cause().
  EXPECT_EQ(actual_over.error().cause(), HttpFailureCause::BodyOverBound);
  EXPECT_EQ(actual_over.error().text(), "request or response body error for url (" + service.url("/actual") + ")");
}

TEST_F(HttpClientTest, AnAnnouncedLengthTheBodyNeverReachesIsABodyError) {
  FakeHttpService service;
  ScriptedAnswer short_body = ScriptedAnswer::json(200, R"({"partial":)");
  // The body sent is 11 bytes long, so 89 of the announced 100 never come. The client must fail
  // rather than hand back the fragment as a complete answer.
  short_body.announced_length = 100;
  service.answer("POST", "/short", short_body);
  const auto response = client_with().send(post(service.url("/short")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().cause(), HttpFailureCause::BodyTruncated);
  EXPECT_EQ(response.error().text(), "request or response body error for url (" + service.url("/short") + ")");
}

TEST_F(HttpClientTest, ARefusedConnectionFailsTheSend) {
  // The URL is kept in a variable because the port differs from run to run and the error text must
  // repeat it exactly. Nothing listens on that port, so the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/actor/x";
  const auto response = client_with().send(post(url));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().cause(), HttpFailureCause::ConnectFailed);
  EXPECT_EQ(response.error().text(), "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, UrlsThatAreNotHttpAreBuilderErrors) {
  // Two well-formed URLs with other schemes, one string that does not parse, and an empty one. All
  // four must end in the same cause, before anything is sent.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", ""}) {
    const auto response = client_with().send(post(url));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), HttpFailureKind::Builder) << url;
    EXPECT_EQ(response.error().cause(), HttpFailureCause::InvalidUrl) << url;
  }
}

TEST_F(HttpClientTest, HeadersThatCouldSplitTheRequestAreRefused) {
  FakeHttpService service;
  HttpRequest request = post(service.url("/x"));
  // The carriage return and line feed would end this header on the wire and make the rest a header
  // line of its own.
  request.headers.push_back({"x-quillmarsh-test", SecretString("a\r\ninjected: yes")});
  const auto response = client_with().send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), HttpFailureKind::Builder);
  EXPECT_EQ(response.error().cause(), HttpFailureCause::InvalidRequest);
  HttpRequest bad_name = post(service.url("/x"));
  // A space is not allowed in a header name. The value here is harmless, so the refusal must come
  // from the name.
  bad_name.headers.push_back({"bad name", SecretString("v")});
  EXPECT_FALSE(client_with().send(bad_name));
  // Checked last so that it covers both attempts: the refusal happens before a request reaches the
  // service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpClientTest, HttpsIsVerifiedAgainstTheSystemStoreByDefault) {
  FakeHttpService service(ServiceTls::CaSigned);
  service.answer("POST", "/x", ScriptedAnswer::json(200, "{}"));
  // The service's certificate is signed by the test CA, which the system's store does not know, so
  // the handshake must fail with default settings.
  const auto untrusted = client_with().send(post(service.url("/x")));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().cause(), HttpFailureCause::TlsFailed);
  EXPECT_EQ(untrusted.error().text(), "error sending request for url (" + service.url("/x") + ")");

  // With the test CA as the only anchor the same service is trusted.
  auto settings = default_http_client_settings(5s);
  // Adding an anchor changes only this copy of the settings; the client built above was unaffected
  // by it and later clients start from the defaults again.
  settings.trust_anchors.push_back(TestPki::shared().ca.der());
  const auto trusted = HttpClient(settings).send(post(service.url("/x")));
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->status, 200);
}

TEST_F(HttpClientTest, APinnedClientTrustsOnlyThePinnedCertificate) {
  const auto& pki = TestPki::shared();
  FakeHttpService pinned(ServiceTls::Pinned);
  pinned.answer("POST", "/x", ScriptedAnswer::json(200, R"({"pinned":true})"));

  const auto good = pinned_client(pinned, pki.pinned).send(post(pinned.url("/x")));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->body_text(), R"({"pinned":true})");

  // PEM serves as well as DER.
  auto pem_settings = default_http_client_settings(5s);
  const std::string pem = pki.pinned.pem();
  // The certificate field takes raw bytes, so the PEM text is copied character by character
  // through its iterators, with no conversion.
  pem_settings.pin = AuthorityPin{pinned.base_url(), {pem.begin(), pem.end()}};
  EXPECT_TRUE(HttpClient(pem_settings).send(post(pinned.url("/x"))));

  // Another certificate pinned: the service's own is refused.
  const auto other = pinned_client(pinned, pki.other_pinned).send(post(pinned.url("/x")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().cause(), HttpFailureCause::TlsFailed);
  EXPECT_EQ(other.error().text(), "error sending request for url (" + pinned.url("/x") + ")");

  // A service whose certificate chains to a CA is refused by a client
  // pinned to another certificate: the CA is not an anchor of its own.
  FakeHttpService ca_signed(ServiceTls::CaSigned);
  ca_signed.answer("POST", "/x", ScriptedAnswer::json(200, "{}"));
  const auto chained = pinned_client(ca_signed, pki.pinned).send(post(ca_signed.url("/x")));
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().cause(), HttpFailureCause::TlsFailed);
  // The handshake fails before the HTTP request is written, so neither the headers nor the body
  // reached the service.
  EXPECT_EQ(ca_signed.request_count("/x"), 0U);
}

TEST_F(HttpClientTest, APinnedClientSendsOnlyToThePinnedHttpsOrigin) {
  const auto& pki = TestPki::shared();
  FakeHttpService pinned(ServiceTls::Pinned);
  FakeHttpService plain;
  pinned.answer("POST", "/x", ScriptedAnswer::json(200, "{}"));
  // One client serves every URL below, which also shows that a refused request leaves it usable
  // for the valid one at the end.
  const HttpClient client = pinned_client(pinned, pki.pinned);
  const std::string port = std::to_string(pinned.port());
  // Built at run time because both services' ports are known only once they are running.
  const std::string wrong_urls[] = {
      plain.url("/x"),                                    // another origin, plain http
      "http://127.0.0.1:" + port + "/x",                  // the pinned host and port over http
      "https://localhost:" + port + "/x",                 // another host naming the same address
      "https://127.0.0.1:" + std::to_string(plain.port()) + "/x",  // another port
      "https://user@127.0.0.1:" + port + "/x",            // user information
      "https://user:pw@127.0.0.1:" + port + "/x",
      "https://127.0.0.1:" + port + "/x#fragment",        // a fragment
  };
  for (const auto& url : wrong_urls) {
    const auto response = client.send(post(url));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), HttpFailureKind::Builder) << url;
    // The mismatch is found while the request is being built, before any connection. A TLS failure
    // here would mean that the client had already contacted the wrong place.
    EXPECT_EQ(response.error().cause(), HttpFailureCause::PinnedOriginMismatch) << url;
    // The expected text passes through redact_url_credentials, so user information such as
    // "user:pw" must not appear in the error as it was given.
    EXPECT_EQ(response.error().text(), "builder error for url (" + redact_url_credentials(url) + ")") << url;
  }
  EXPECT_TRUE(pinned.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
  // Path and query are not the pin's concern.
  EXPECT_TRUE(client.send(post(pinned.url("/x?query=1"))).has_value());
}

// The installation's pins, tried in a process of their own (they are set once
// per process and must not reach the other tests). Gives the number of
// checks that failed, each told on standard error.
int installed_pin_checks() {
  const auto& pki = TestPki::shared();
  int failed = 0;
  // Failures are counted instead of asserted, because a failed expectation inside the child
  // process would not be recorded by the test in the parent. The count travels back as the exit
  // code.
  const auto check = [&failed](bool holds, const char* what) {
    if (!holds) {
      std::fprintf(stderr, "installed pins: %s\n", what);
      ++failed;
    }
  };
  FakeHttpService pinned(ServiceTls::Pinned);
  // Presents the same certificate as the first service but on another port, so the later check can
  // show that a pin belongs to an origin and not to a certificate.
  FakeHttpService unpinned(ServiceTls::Pinned);
  FakeHttpService ca_signed(ServiceTls::CaSigned);
  for (auto* service : {&pinned, &unpinned, &ca_signed}) service->answer("POST", "/x", ScriptedAnswer::json(200, "{}"));

  // Pins that are not https origins with a readable certificate are refused
  // and leave nothing set.
  check(!install_authority_pins({AuthorityPin{"http://127.0.0.1:1", pki.pinned.der()}}), "an http origin is refused");
  // The origin must be written without a trailing slash; even the bare root path makes the pin
  // invalid.
  check(!install_authority_pins({AuthorityPin{pinned.base_url() + "/", pki.pinned.der()}}), "a path is refused");
  check(!install_authority_pins({AuthorityPin{pinned.base_url(), {1, 2, 3}}}), "an unreadable certificate is refused");
  // Since the system's store does not trust this certificate, the send could succeed only if one
  // of the refused pins had taken effect.
  check(!client_with().send(post(pinned.url("/x"))), "nothing was set by refused pins");

  // The second pin deliberately names a certificate that its service does not present, so that
  // origin must fail later on.
  const std::vector<AuthorityPin> pins{AuthorityPin{pinned.base_url(), pki.pinned.der()},
                                       AuthorityPin{ca_signed.base_url(), pki.other_pinned.der()}};
  check(install_authority_pins(pins), "pins are installed");
  check(install_authority_pins(pins), "the same pins again change nothing");
  // Even a subset of the installed pins counts as a different set and is refused, so the first
  // successful installation is final for the process.
  check(!install_authority_pins({pins[0]}), "other pins are refused once set");

  // A plain client reaches the pinned origin through its pin alone.
  const auto reached = client_with().send(post(pinned.url("/x")));
  check(reached && reached->status == 200, "the pinned origin is reached");
  // Only the pinned certificate: a CA-signed service pinned to another
  // certificate is refused, and an origin without a pin keeps the system's
  // store, which trusts none of the test certificates.
  check(!client_with().send(post(ca_signed.url("/x"))), "a pin to another certificate refuses the service");
  check(!client_with().send(post(unpinned.url("/x"))), "an origin without a pin keeps the system's store");
  // Origins are compared by name, not by resolved address: localhost reaches the same service but
  // has no pin, so the system's store decides and refuses.
  check(!client_with().send(post("https://localhost:" + std::to_string(pinned.port()) + "/x")),
        "another name for the pinned address is not pinned");
  // A client that narrowed the trust itself keeps its own.
  auto own_anchor = default_http_client_settings(5s);
  // This origin has an installed pin that refuses it, as checked above. Success here proves that
  // anchors given in the settings replace the installed pin instead of adding to it.
  own_anchor.trust_anchors.push_back(pki.ca.der());
  check(HttpClient(own_anchor).send(post(ca_signed.url("/x"))).has_value(), "the caller's own anchors win");
  auto own_pin = default_http_client_settings(5s);
  // The reverse case: the installed pin would accept this service, so failure proves that the
  // client's own pin was used.
  own_pin.pin = AuthorityPin{pinned.base_url(), pki.other_pinned.der()};
  check(!HttpClient(own_pin).send(post(pinned.url("/x"))), "the caller's own pin wins");
  return failed;
}

TEST_F(HttpClientTest, InstalledPinsMakeCallsToTheirOriginsPinnedAndLeaveOtherOriginsAlone) {
  // In this style the child runs the test binary again up to the statement under test, instead of
  // carrying on from a fork of a process that may have threads. The fixture's set-up therefore
  // runs in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once, without static destructors or exit handlers. Code 0 means that
  // every check held; the empty pattern accepts whatever was written to standard error.
  EXPECT_EXIT(std::_Exit(installed_pin_checks()), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironmentExceptForAPinnedAuthority) {
  FakeHttpService proxy;
  proxy.answer_all([](const ReceivedRequest&) { return ScriptedAnswer::json(200, R"({"via":"proxy"})"); });
  const std::string proxy_url = proxy.base_url();
  {
    ScopedEnv http_proxy("http_proxy", proxy_url);
    // The .invalid domain is reserved and does not resolve, so an answer can come only by way of
    // the proxy.
    const auto response = client_with().send(post("http://service.invalid/actor/x"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body_text(), R"({"via":"proxy"})");
    ASSERT_EQ(proxy.requests().size(), 1U);
    // A client talking to an http proxy puts the whole URL in the request line, where a direct
    // request would carry just the path.
    EXPECT_EQ(proxy.requests().front().target, "http://service.invalid/actor/x");
  }
  // A pinned client goes straight to the authority, whatever the environment says.
  FakeHttpService pinned(ServiceTls::Pinned);
  pinned.answer("POST", "/x", ScriptedAnswer::json(200, "{}"));
  // Both variables could apply to an https request, so both point at the proxy to leave no route
  // untested.
  ScopedEnv https_proxy("https_proxy", proxy_url);
  ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  const auto direct = pinned_client(pinned, TestPki::shared().pinned).send(post(pinned.url("/x")));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(pinned.request_count("/x"), 1U);
  // Still the single request from the first part; a second would mean that the pinned call had
  // tried the proxy.
  EXPECT_EQ(proxy.requests().size(), 1U);
}

TEST(RequirePinnedHttpsOrigin, ComparesTheSerializedOriginExactly) {
  struct Case {
    const char* pin;
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://actor.example", "https://actor.example/actor/x?y=1", true},
      {"https://actor.example", "https://ACTOR.example/", true},           // hosts are lower-cased
      {"https://actor.example", "https://actor.example:443/", true},       // the default port is not written
      {"https://actor.example:8443", "https://actor.example:8443/", true},
      {"https://[::1]:8443", "https://[::1]:8443/", true},
      {"https://actor.example/", "https://actor.example/", false},         // a pin with a trailing slash
      {"https://Actor.example", "https://actor.example/", false},          // a pin with an upper-case host
      {"https://actor.example:443", "https://actor.example/", false},      // a pin with the default port
      {"https://actor.example", "http://actor.example/", false},
      {"https://actor.example", "https://actor.example:8443/", false},
      {"https://actor.example", "https://u@actor.example/", false},
      {"https://actor.example", "https://actor.example/#f", false},
      {"https://actor.example", "not a url", false},
  };
  for (const auto& c : cases) {
    const auto result = require_pinned_https_origin(c.pin, c.url);
    EXPECT_EQ(result.has_value(), c.ok) << c.pin << " " << c.url;
    if (!result) {
      // An unparsable URL and a wrong origin give the same kind of error, so callers cannot tell
      // them apart by kind.
      EXPECT_EQ(result.error().kind(), CoreErrorKind::BrokerActivationMalformed);
    }
  }
}

TEST(BuildActorHttpClient, FifteenSecondsAndThePinWhenTheTargetMatches) {
  // The result exposes the time-out and the pin for inspection, so this test needs no running
  // service. Without a pin, a plain http target is accepted.
  const auto plain = build_actor_http_client("http://127.0.0.1:1/actor/x", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->total_timeout, 15s);
  EXPECT_FALSE(plain->pin);

  const AuthorityPin pin{"https://actor.example", TestPki::shared().pinned.der()};
  const auto pinned = build_actor_http_client("https://actor.example/actor/x", pin);
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(pinned->pin);
  EXPECT_EQ(pinned->pin->origin, "https://actor.example");
  // The pin is checked against the target while building, so a mismatch yields an error instead of
  // a client that would fail later at send.
  const auto refused = build_actor_http_client("https://other.example/actor/x", pin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "activation must contain one opaque broker request id and no other data");
}

TEST(HttpClientSettings, TimeoutsOfTheClients) {
  EXPECT_EQ(kActorClientTimeout, 15s);
  EXPECT_EQ(kInstalledSessionClientTimeout, 10s);
  EXPECT_EQ(kExchangeClientTimeout, 20s);
  // Called without an argument, the function uses the actor client's limit, which differs from the
  // 20 s of a default-constructed HttpClientSettings.
  EXPECT_EQ(default_http_client_settings().total_timeout, kActorClientTimeout);
  // Settings made without a time-out of their own still have one.
  EXPECT_EQ(HttpClientSettings{}.total_timeout, 20s);
}

TEST(HttpClientSettings, AnUnreadablePinIsABuilderError) {
  FakeHttpService pinned(ServiceTls::Pinned);
  auto settings = default_http_client_settings(5s);
  // Three bytes that are neither DER nor PEM, under the correct origin, so the certificate is the
  // one thing wrong.
  settings.pin = AuthorityPin{pinned.base_url(), {1, 2, 3}};
  // Constructing the client reports nothing; the bad certificate comes to light as the result of
  // send(), and callers must look for it there.
  const auto response = HttpClient(settings).send(post(pinned.url("/x")));
  ASSERT_FALSE(response);
  // Kept distinct from TlsFailed: the configured certificate could not be read, so no handshake
  // was judged against it.
  EXPECT_EQ(response.error().cause(), HttpFailureCause::InvalidCertificate);
  EXPECT_EQ(response.error().kind(), HttpFailureKind::Builder);
  EXPECT_TRUE(pinned.requests().empty());
}

}  // namespace
}  // namespace quillmarsh::services
