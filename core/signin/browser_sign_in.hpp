#pragma once

// Browser sign-in: the person signs in on the authentication service's page
// in their browser, which returns to a one-shot listener on the loopback
// interface with an authorization code (PKCE, S256).
//
// The listener listens on both loopback addresses (127.0.0.1 and ::1) on one
// port, because a browser may resolve "localhost" to either, while the
// redirect URI keeps the name localhost. Browsers open connections of their
// own to the listener (a preconnect, a favicon request): a connection that
// sends nothing, or asks for anything but a GET of the callback path, is
// answered or closed and the wait goes on. Only a GET of the callback path
// decides the sign-in.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/random.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::signin {

inline constexpr std::string_view kCallbackPath = "/quillmarsh-userauth/callback";
inline constexpr std::string_view kAuthorizationRequestContract = "quillmarsh.userauth.desktop-authorization-request.v1";
inline constexpr std::chrono::seconds kSignInTimeLimit{300};
// What one callback connection may take before its request head is complete.
inline constexpr std::size_t kCallbackHeadMaxBytes = 8192;
inline constexpr std::chrono::milliseconds kCallbackHeadTimeout{2000};

class SignInCallbackListener {
 public:
  SignInCallbackListener(SignInCallbackListener&& other) noexcept;
  SignInCallbackListener& operator=(SignInCallbackListener&& other) noexcept;
  SignInCallbackListener(const SignInCallbackListener&) = delete;
  SignInCallbackListener& operator=(const SignInCallbackListener&) = delete;
  ~SignInCallbackListener();

  std::uint16_t port() const noexcept { return port_; }
  // "http://localhost:<port>/quillmarsh-userauth/callback"
  const std::string& redirect_uri() const noexcept { return redirect_uri_; }
  // Whether the IPv6 loopback address is listened on too.
  bool listens_on_ipv6() const noexcept { return sockets_.size() > 1; }

 private:
  friend Result<SignInCallbackListener, services::CoreError> bind_sign_in_callback_listener();
  friend class CallbackWait;
  SignInCallbackListener(std::vector<int> sockets, std::uint16_t port);
  void close_all() noexcept;

  std::vector<int> sockets_;
  std::uint16_t port_ = 0;
  std::string redirect_uri_;
};

// Non-blocking listeners on 127.0.0.1 (a port the system picks) and, where
// the system has IPv6, ::1 on the same port.
Result<SignInCallbackListener, services::CoreError> bind_sign_in_callback_listener();

struct DesktopAuthorizationRequest {
  std::string authorizationUrl;
  SecretString codeVerifier;
  std::string state;
  std::string redirectUri;
  std::string targetProductId;
  std::string deviceId;
  std::string platform;
  std::string signerIdentity;
  std::vector<std::string> runtimeFamilies;
};

Result<DesktopAuthorizationRequest, services::CoreError> build_desktop_authorization_request(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, std::string_view redirect_uri,
    std::string_view platform, std::string_view signer_identity, std::string_view device_id,
    const std::vector<std::string>& runtime_families, const Clock& clock = system_clock(),
    const crypto::FillRandom& random = crypto::system_random);

// 32 to 128 bytes of ASCII letters, digits, '_' or '-'.
bool is_valid_authorization_code(std::string_view code) noexcept;

// Waits for the one callback and answers the browser; consumes the listener.
Result<std::string, services::CoreError> wait_for_sign_in_callback(SignInCallbackListener listener,
                                                                   const DesktopAuthorizationRequest& request,
                                                                   std::chrono::milliseconds time_limit);

// 64 lower-case hex digits: SHA-256 of 32 fresh random bytes.
std::string new_bootstrap_challenge_hash();

}  // namespace quillmarsh::signin
