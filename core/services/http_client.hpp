#pragma once

// The one HTTP layer of the core. A client is a value of settings; every
// `send` builds a fresh connection set-up for that call and drops it after,
// so no connection, cookie or TLS session is shared between calls. Redirects
// are never followed (a 3xx answer comes back as it is), every call has a
// total time-out, and every answer body is read against the caller's bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/url/url.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_failure.hpp"

namespace quillmarsh::services {

// Total time-outs, from sending until the last byte of the answer body.
inline constexpr std::chrono::milliseconds kActorClientTimeout{15'000};
inline constexpr std::chrono::milliseconds kInstalledSessionClientTimeout{10'000};
inline constexpr std::chrono::milliseconds kExchangeClientTimeout{20'000};
// For exchanges that set no time-out of their own: no call waits unbounded.
inline constexpr std::chrono::milliseconds kDefaultClientTimeout{20'000};

// The byte bound of an answer whose exchange sets none.
inline constexpr std::size_t kDefaultResponseBodyBound = 65'536;

// An authority pinned to one certificate: its origin exactly as an origin is
// written ("https://host" or "https://host:port", lower-case host, no path)
// and the only certificate trusted for it, as DER or PEM bytes.
struct AuthorityPin {
  std::string origin;
  std::vector<std::uint8_t> certificate;
};

struct HttpClientSettings {
  std::chrono::milliseconds total_timeout = kDefaultClientTimeout;
  // With a pin, only https URLs of exactly the pinned origin are sent, the
  // pin's certificate is the only trust anchor and no proxy is used.
  std::optional<AuthorityPin> pin;
  // Without a pin: when set, these certificates (DER or PEM, one each) are
  // the only trust anchors in place of the system's store. This narrows
  // trust; it never adds to the system's store.
  std::vector<std::vector<std::uint8_t>> trust_anchors;
};

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

struct HttpHeader {
  std::string name;   // sent as written; lower-case by convention
  SecretString value; // may be a bearer token
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent with "content-type: application/json" when present.
  std::optional<std::string> json_body;
  // "cache-control: no-store"; one exchange sends without it.
  bool cache_control_no_store = true;
  std::vector<HttpHeader> headers;
  // The most answer-body bytes accepted: a larger Content-Length is refused
  // before the body is read, and reading stops once the body grows past it.
  std::size_t max_response_bytes = kDefaultResponseBodyBound;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string url;  // the URL the answer came from, as sent
  // The final answer's headers, names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes body;  // may hold an access token

  std::optional<std::string_view> header(std::string_view lower_case_name) const;
  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
  bool is_success() const noexcept { return status >= 200 && status <= 299; }
  // The status failure ("HTTP status client error (404 Not Found) for url (…)")
  // unless the status is 2xx.
  Result<void, HttpFailure> require_success() const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  const HttpClientSettings& settings() const noexcept { return settings_; }

  // Sends one request and reads its whole answer. A 3xx or error status is an
  // answer, not a failure; failures are the transport's.
  Result<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

 private:
  HttpClientSettings settings_;
};

// The settings every actor and enrollment call starts from: 15-second total
// time-out, no pin.
HttpClientSettings default_http_client_settings(std::chrono::milliseconds total_timeout = kActorClientTimeout);

// The pins the installation names for its services on this machine, set once
// at program start before the first call. From then on a call whose client
// carries neither a pin nor trust anchors of its own, to exactly one of these
// origins, is made as a pinned call: only that certificate is trusted, no
// proxy is used. Calls to every other origin are untouched, so this never
// widens the trust of the system's store. False, and nothing changes, when a
// pin is not an https origin with a readable certificate, or when other pins
// were set before.
bool install_authority_pins(std::vector<AuthorityPin> pins);

// Success when `url` is an https URL whose origin is exactly `pinned_origin`,
// with no user name, password or fragment; else the origin-check error
// (BrokerActivationMalformed). Path and query are not examined.
Result<void, CoreError> require_pinned_https_origin(std::string_view pinned_origin, std::string_view url);

// Success when `target` has the same origin (scheme, host, port) as `base`,
// carries no user name, password or fragment and, with a pin, is https at exactly the
// pinned origin; else BrokerActivationMalformed.
Result<void, CoreError> require_url_at_origin(const Url& base, const Url& target,
                                              const std::optional<AuthorityPin>& pin);

// The actor client's settings for a target URL, optionally pinned; with a pin
// the target must pass require_pinned_https_origin first.
Result<HttpClientSettings, CoreError> build_actor_http_client(std::string_view target_url,
                                                              const std::optional<AuthorityPin>& pin);

}  // namespace quillmarsh::services
