/*
 * Pins the exact wording of the errors that the services show, from the HTTP layer up. A CoreError
 * has a kind and, for some kinds, a detail, a status, a parse error or an HTTP failure, and its
 * sentence is a fixed text with that extra part appended. Status texts and HTTP failure texts are
 * built first and then embedded in the sentences, so a change in the lower layer shows up in
 * several tests here. The last tests cover what must be removed before text from outside gets into
 * a sentence: credentials in URLs, control characters and excess length.
 */
#include "core/services/core_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::services {
namespace {

// The sentence is a C string but is compared with the result of `sentence()` by content, not by
// address.
struct FixedCase {
  CoreErrorKind kind;
  const char* sentence;
};

// These kinds can be built from the kind alone. The comparison covers the whole sentence, so an
// added prefix, full stop or detail would fail.
TEST(CoreError, EveryKindThatCarriesNothingWritesExactlyItsSentence) {
  const FixedCase cases[] = {
      {CoreErrorKind::BrokerActivationMalformed,
       "activation must contain one opaque broker request id and no other data"},
      {CoreErrorKind::SecretBearingData, "secret-bearing data is forbidden at the desktop broker boundary"},
      {CoreErrorKind::AccountServiceUnexpectedResponse, "desktop account service returned an unexpected response"},
      {CoreErrorKind::SigningIntentInvalid, "actor-hub signing intent is invalid, expired, or mismatched"},
      {CoreErrorKind::SigningIntentAttestationUntrusted, "actor-hub signing intent attestation is not trusted"},
      {CoreErrorKind::RuntimeInvalidContract, "runtime returned an invalid or mismatched public contract"},
      {CoreErrorKind::GatewayProofUnavailable, "request-bound desktop Keystead gateway proof is unavailable"},
      {CoreErrorKind::CredentialStorageFailed,
       "secure desktop credential storage could not save this application session"},
      {CoreErrorKind::AlignmentBootstrapInvalid, "desktop Keystead alignment bootstrap is invalid or mismatched"},
      {CoreErrorKind::FirstNativeHostActivationInvalid,
       "first native Keystead host activation is invalid, expired, mismatched, or lacks protected user presence"},
      {CoreErrorKind::ActorAccountLinkRequired,
       "this desktop application must be linked to a Quillmarsh actor account"},
      {CoreErrorKind::StoredSessionInvalid,
       "the stored desktop actor session is invalid, expired, or belongs to another installation"},
      {CoreErrorKind::BrowserAuthorizationRejected,
       "the desktop browser authorization was rejected or did not return safely"},
      {CoreErrorKind::BrowserUnavailable, "no web browser could be started to show the sign-in page"},
      {CoreErrorKind::SignInRequestExpired,
       "the desktop sign-in request expired; return to the app and choose Connect existing account again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoreError(c.kind).sentence(), c.sentence);
  }
}

// An empty detail still leaves the colon and the blank at the end; the prefix is not shortened to
// suit.
TEST(CoreError, DetailKindsWriteTheirPrefixAndTheDetail) {
  EXPECT_EQ(CoreError::account_service_request_failed("pipe closed").sentence(),
            "desktop account service request failed: pipe closed");
  EXPECT_EQ(CoreError::account_service_request_failed("").sentence(), "desktop account service request failed: ");
  EXPECT_EQ(CoreError::first_native_host_user_presence_unavailable("keystead_presence_enrollment_rejected").sentence(),
            "first native Keystead host user presence is unavailable: keystead_presence_enrollment_rejected");
}

// The reason phrase comes from the status table tested further down. A number without a phrase,
// such as 599, keeps its place in the brackets with a marker instead, so the status is still
// readable.
TEST(CoreError, RejectionsWriteTheStatusWithItsReasonPhrase) {
  EXPECT_EQ(CoreError::actor_hub_rejected(404, "x").sentence(), "actor-hub rejected the request (404 Not Found): x");
  EXPECT_EQ(CoreError::actor_hub_rejected(599, "x").sentence(),
            "actor-hub rejected the request (599 <unknown status code>): x");
  EXPECT_EQ(CoreError::runtime_rejected(404, "x").sentence(), "runtime rejected the request (404 Not Found): x");
  EXPECT_EQ(CoreError::runtime_rejected(503, "Actor rejected the bounded native approval read").sentence(),
            "runtime rejected the request (503 Service Unavailable): Actor rejected the bounded native approval read");
  EXPECT_EQ(CoreError::actor_hub_rejected(401, "").sentence(), "actor-hub rejected the request (401 Unauthorized): ");
}

// The cause TimedOut leaves no trace in the sentence; the text follows from the kind and the URL.
// Code that has to tell a timeout from a failed connection must ask for the cause and not search
// the text.
TEST(CoreError, RequestFailureWritesTheHttpFailureText) {
  const auto sending = HttpFailure(HttpFailureKind::Request, HttpFailureCause::TimedOut, "https://a.example/x");
  EXPECT_EQ(CoreError::actor_hub_request_failed(sending).sentence(),
            "actor-hub request failed: error sending request for url (https://a.example/x)");
  EXPECT_EQ(CoreError::actor_hub_request_failed(HttpFailure::for_status(502)).sentence(),
            "actor-hub request failed: HTTP status server error (502 Bad Gateway)");
}

TEST(CoreError, InvalidContractAppendsThePositionOnlyWhenThereIsOne) {
  EXPECT_EQ(CoreError::actor_hub_invalid_contract({"EOF while parsing a value", 1, 1}).sentence(),
            "actor-hub returned an invalid public contract: EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(CoreError::actor_hub_invalid_contract({"missing field `a`", 0, 0}).sentence(),
            "actor-hub returned an invalid public contract: missing field `a`");
  EXPECT_EQ(CoreError::actor_hub_invalid_contract({"trailing characters", 12, 340}).sentence(),
            "actor-hub returned an invalid public contract: trailing characters at line 12 column 340");
}

// The sentence is handed over in pieces. The sink takes the first, the prefix up to the bracket,
// and refuses the second, so the count of 2 shows that no further piece is offered. A caller that
// gets false is left with a partial sentence.
TEST(CoreError, FormattingStopsWhenTheSinkRefuses) {
  const auto error = CoreError::actor_hub_rejected(404, "x");
  std::string written;
  int calls = 0;
  const bool ok = format_core_error(error, [&](std::string_view text) {
    // Returns before appending, so the refused piece does not appear in `written`.
    if (++calls == 2) return false;
    written += text;
    return true;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(written, "actor-hub rejected the request (");
  EXPECT_EQ(calls, 2);
}

// A kind inserted in the middle shifts all those after it: one put before position 8 moves
// ActorHubRejected to 9 and fails here. Adding at the end keeps these numbers.
TEST(CoreError, KindsKeepTheirDeclarationPositions) {
  // Some callers name a kind by its position.
  EXPECT_EQ(static_cast<int>(CoreErrorKind::BrokerActivationMalformed), 0);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::ActorHubRequestFailed), 2);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::ActorHubRejected), 8);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::RuntimeInvalidContract), 10);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::FirstNativeHostUserPresenceUnavailable), 15);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::SignInRequestExpired), 19);
  // A second name that must give the same sentence as RuntimeInvalidContract.
  EXPECT_EQ(CoreError(CoreErrorKind::InvalidRuntimeContract).sentence(),
            "runtime returned an invalid or mismatched public contract");
}

struct StatusCase {
  std::uint16_t status;
  const char* text;
};

// The number is written plainly, without padding, as the entry for 0 shows. Statuses 413 and 422
// use the newer phrases with Content, not the older Payload and Entity forms. The number 418 gets
// no phrase, although many tables give it one.
TEST(HttpStatusText, RegisteredCodesHaveTheirReasonPhrases) {
  const StatusCase cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {302, "302 Found"},
      {307, "307 Temporary Redirect"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {511, "511 Network Authentication Required"},
      // No reason phrase: unregistered, or registered as unused.
      {0, "0 <unknown status code>"},
      {199, "199 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status_text(c.status), c.text) << c.status;
  }
}

// The wording depends on the kind, with the cause again left out. For a status, 400 to 499 is
// called a client error and everything else tested is called a server error, including 302 and
// 399, so that word alone does not mean 5xx.
TEST(HttpFailureText, KindsStatusesAndUrls) {
  using K = HttpFailureKind;
  using C = HttpFailureCause;
  EXPECT_EQ(HttpFailure(K::Builder, C::InvalidUrl).text(), "builder error");
  EXPECT_EQ(HttpFailure(K::Request, C::ConnectFailed).text(), "error sending request");
  EXPECT_EQ(HttpFailure(K::Body, C::BodyOverBound).text(), "request or response body error");
  EXPECT_EQ(HttpFailure(K::Decode, C::Unspecified).text(), "error decoding response body");
  EXPECT_EQ(HttpFailure(K::Redirect, C::Unspecified).text(), "error following redirect");
  EXPECT_EQ(HttpFailure(K::Upgrade, C::Unspecified).text(), "error upgrading connection");
  EXPECT_EQ(HttpFailure::for_status(400).text(), "HTTP status client error (400 Bad Request)");
  EXPECT_EQ(HttpFailure::for_status(499).text(), "HTTP status client error (499 <unknown status code>)");
  EXPECT_EQ(HttpFailure::for_status(399).text(), "HTTP status server error (399 <unknown status code>)");
  EXPECT_EQ(HttpFailure::for_status(302, "http://h/p").text(), "HTTP status server error (302 Found) for url (http://h/p)");
  // The port and the query stay in the text; removing credentials does not touch them.
  EXPECT_EQ(HttpFailure(K::Request, C::TimedOut, "https://h:8443/a?b=c").text(),
            "error sending request for url (https://h:8443/a?b=c)");
}

// The failure is built with user:pw in the URL and its text shows none of it, so callers need not
// clean the address first.
TEST(HttpFailureText, CredentialsInAUrlNeverReachTheText) {
  EXPECT_EQ(HttpFailure(HttpFailureKind::Request, HttpFailureCause::ConnectFailed, "https://user:pw@h/p").text(),
            "error sending request for url (https://h/p)");
  // The user part ends at the last @ before the path. The @ in /p@q, or in the query on the next
  // line, is ordinary text and stays, and a string that is not a URL comes back unchanged.
  EXPECT_EQ(redact_url_credentials("https://user@h:1/p@q"), "https://h:1/p@q");
  EXPECT_EQ(redact_url_credentials("https://h/p?x=a@b"), "https://h/p?x=a@b");
  EXPECT_EQ(redact_url_credentials("not a url"), "not a url");
}

// Remote bodies become sentence details: bounded, and free of control
// characters that could forge lines or escape sequences in what is shown.
TEST(BoundedErrorDetail, StripsControlsAndCapsTheLength) {
  EXPECT_EQ(bounded_error_detail("plain text"), "plain text");
  // A run of control characters becomes one blank, not one each, so CR LF does not leave a double
  // space. At either end the run leaves nothing, as the next case shows.
  EXPECT_EQ(bounded_error_detail("line one\r\nline two"), "line one line two");
  EXPECT_EQ(bounded_error_detail("\n\tpadded\n"), "padded");
  // Only the escape byte goes; the printable rest, [31m, stays as harmless text. The literal is
  // split because a hex escape takes in every hex digit that follows, and the `a` of "and" would
  // become part of \x07.
  EXPECT_EQ(bounded_error_detail("bell\x07" "and\x1b[31mred"), "bell and [31mred");
  // C2 85 is the UTF-8 form of U+0085, a control character outside ASCII, so a test on single
  // bytes below 0x20 would miss it.
  EXPECT_EQ(bounded_error_detail("c1\xC2\x85" "next"), "c1 next");
  EXPECT_EQ(bounded_error_detail("del\x7F"), "del");
  EXPECT_EQ(bounded_error_detail("caf\xC3\xA9"), "caf\xC3\xA9");
  // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD. In the overlong pair
  // below each of the two bytes is replaced separately, which gives two of them.
  EXPECT_EQ(bounded_error_detail("bad\xFF" "byte"), "bad\xEF\xBF\xBD" "byte");
  EXPECT_EQ(bounded_error_detail("overlong\xC0\xAF"), "overlong\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(bounded_error_detail(""), "");

  // A detail of exactly the limit is kept whole. One byte more and it is cut, with an ellipsis
  // added after the limit; that mark takes three bytes in UTF-8, so the result can be three bytes
  // longer than the limit.
  const std::string exact(kCoreErrorDetailMaxBytes, 'a');
  EXPECT_EQ(bounded_error_detail(exact), exact);
  EXPECT_EQ(bounded_error_detail(exact + "b"), exact + "\xE2\x80\xA6");
  // A cut never splits a character.
  const std::string before_multibyte(kCoreErrorDetailMaxBytes - 1, 'a');
  // The é starts on the last byte allowed and ends one past it, so it is dropped whole and the
  // kept text is one byte short of the limit.
  EXPECT_EQ(bounded_error_detail(before_multibyte + "\xC3\xA9"), before_multibyte + "\xE2\x80\xA6");

  // The factory applies the bound itself, so a remote body can be passed in as it came. The
  // 100,000 letters shrink to the limit plus the three bytes of the ellipsis.
  const auto error = CoreError::runtime_rejected(400, std::string(100'000, 'z') + "\n");
  EXPECT_EQ(error.detail().size(), kCoreErrorDetailMaxBytes + 3);
  EXPECT_EQ(error.sentence().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::services
