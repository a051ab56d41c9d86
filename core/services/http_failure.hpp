#pragma once

// The failure of one HTTP exchange, as callers see it. Its text is one of a
// small fixed set of phrases, so a user sentence never carries a library's
// free-form diagnostics; `cause` tells callers (and tests) what went wrong
// when they need to decide on more than the text, for example turning an
// over-long answer into a contract error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services {

enum class HttpFailureKind : std::uint8_t {
  Builder,   // the client or the request could not be set up
  Request,   // nothing usable came back: connect, TLS, time-out before the answer's head
  Body,      // the answer's body could not be read, or broke its bound
  Decode,    // the body was read but is not what the caller can decode
  Redirect,  // a redirect could not be followed
  Upgrade,   // a protocol upgrade failed
  Status,    // the answer's status is not the one the caller needs
};

enum class HttpFailureCause : std::uint8_t {
  Unspecified,
  LibraryUnavailable,        // the HTTP library could not start
  InvalidUrl,                // the URL does not parse, or is not http(s)
  InvalidRequest,            // a header or body that cannot be sent as given
  InvalidCertificate,        // a pinned or anchor certificate cannot be read
  PinnedOriginMismatch,      // a pinned client was asked for another origin
  ConnectFailed,             // no connection (refused, unreachable, unresolvable)
  TimedOut,                  // the total time-out ran out
  HeadersOverBound,          // the answer's head is longer than any service sends
  TlsFailed,                 // the TLS handshake or the peer's certificate was refused
  BodyAnnouncedOverBound,    // Content-Length above the caller's bound
  BodyOverBound,             // more body bytes than the caller's bound
  BodyTruncated,             // the connection ended before the announced length
  StatusRefused,             // a status the caller refuses (kind Status)
};

class HttpFailure {
 public:
  HttpFailure(HttpFailureKind kind, HttpFailureCause cause, std::string url = {});
  // A failure raised on an answer's status.
  static HttpFailure for_status(std::uint16_t status, std::string url = {});

  HttpFailureKind kind() const noexcept { return kind_; }
  HttpFailureCause cause() const noexcept { return cause_; }
  // The status for kind Status, else 0.
  std::uint16_t status() const noexcept { return status_; }
  // The URL the failure concerns, without user name or password; empty when
  // it concerns none.
  const std::string& url() const noexcept { return url_; }

  bool is_timeout() const noexcept { return cause_ == HttpFailureCause::TimedOut; }
  bool is_over_bound() const noexcept {
    return cause_ == HttpFailureCause::BodyAnnouncedOverBound || cause_ == HttpFailureCause::BodyOverBound;
  }

  // The failure text: the kind's phrase, for a status failure the status in
  // parentheses, and " for url (" URL ")" when it concerns a URL.
  std::string text() const;

  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;

 private:
  HttpFailureKind kind_;
  HttpFailureCause cause_;
  std::uint16_t status_ = 0;
  std::string url_;
};

// The reason phrase of a registered HTTP status code ("Not Found" for 404),
// or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status) noexcept;

// "404 Not Found"; a code without a reason phrase reads "599 <unknown status code>".
std::string http_status_text(std::uint16_t status);

// The URL as it may appear in a user sentence: any user name and password
// removed, so a credential written into a URL never reaches a message.
std::string redact_url_credentials(std::string_view url);

}  // namespace quillmarsh::services
