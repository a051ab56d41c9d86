#pragma once

// The one error type of the shared core. What reaches a person is never the
// kind but its sentence: a fixed lower-case text without a final period,
// followed for some kinds by what the kind carries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/services/http_failure.hpp"

namespace quillmarsh::services {

enum class CoreErrorKind : std::uint8_t {
  BrokerActivationMalformed,
  SecretBearingData,
  ActorHubRequestFailed,
  AccountServiceRequestFailed,
  AccountServiceUnexpectedResponse,
  ActorHubInvalidContract,
  SigningIntentInvalid,
  SigningIntentAttestationUntrusted,
  ActorHubRejected,
  RuntimeRejected,
  RuntimeInvalidContract,
  GatewayProofUnavailable,
  CredentialStorageFailed,
  AlignmentBootstrapInvalid,
  FirstNativeHostActivationInvalid,
  FirstNativeHostUserPresenceUnavailable,
  ActorAccountLinkRequired,
  StoredSessionInvalid,
  BrowserAuthorizationRejected,
  SignInRequestExpired,
  // The opener found no browser it could start for the page (none set up, or
  // the one set up refuses to run, as Chromium does as root without its
  // sandbox): the person is told that, rather than that an authorization
  // was refused which was never shown.
  // (Last: callers name the kinds before it by their positions.)
  BrowserUnavailable,

  // Other names the same kinds go by in callers' code; one kind, one sentence.
  BrokerActivationInvalid = BrokerActivationMalformed,
  ActorRequestFailed = ActorHubRequestFailed,
  ActorContractInvalid = ActorHubInvalidContract,
  InvalidPublicContract = ActorHubInvalidContract,
  ActorRejected = ActorHubRejected,
  ActorRequestRejected = ActorHubRejected,
  RuntimeRequestRejected = RuntimeRejected,
  InvalidRuntimeContract = RuntimeInvalidContract,
  RuntimeContractInvalid = RuntimeInvalidContract,
  FirstNativeHostPresenceUnavailable = FirstNativeHostUserPresenceUnavailable,
  HostPresenceUnavailable = FirstNativeHostUserPresenceUnavailable,
};

// The longest detail a sentence carries, in bytes. Details may be answer
// bodies of a remote service; a longer one is cut at a character boundary.
inline constexpr std::size_t kCoreErrorDetailMaxBytes = 512;

class CoreError {
 public:
  // A kind that carries nothing. Kinds that carry something must be made
  // through their own constructor below; given one of them, this makes the
  // kind with an empty payload.
  CoreError(CoreErrorKind kind);  // NOLINT(google-explicit-constructor): kinds read as errors

  static CoreError actor_hub_request_failed(HttpFailure failure);
  static CoreError account_service_request_failed(std::string_view detail);
  static CoreError actor_hub_invalid_contract(json::Error failure);
  static CoreError actor_hub_rejected(std::uint16_t status, std::string_view detail);
  static CoreError runtime_rejected(std::uint16_t status, std::string_view detail);
  static CoreError first_native_host_user_presence_unavailable(std::string_view detail);

  CoreErrorKind kind() const noexcept { return kind_; }
  std::uint16_t status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::optional<HttpFailure>& http_failure() const noexcept { return http_; }
  const std::optional<json::Error>& json_failure() const noexcept { return json_; }

  // The error's message, exactly what format_core_error writes.
  std::string sentence() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreErrorKind kind_;
  std::uint16_t status_ = 0;
  std::string detail_;
  std::optional<HttpFailure> http_;
  std::optional<json::Error> json_;
};

// A destination for text that may refuse it (returns false).
using TextSink = std::function<bool(std::string_view)>;

// Writes the error's message to the sink; false as soon as the sink refuses.
bool format_core_error(const CoreError& error, const TextSink& sink);

// The detail as a sentence carries it: at most kCoreErrorDetailMaxBytes of
// valid UTF-8 (invalid bytes become U+FFFD), control characters removed and
// every run of them inside the text replaced by one blank, and "…" after a
// cut. Applied to every detail a CoreError is given.
std::string bounded_error_detail(std::string_view detail);

}  // namespace quillmarsh::services
