#pragma once

// The end of browser sign-in: the authorization code the loopback listener
// received is exchanged, with its verifier and a proof made with the app
// instance's gateway key, for a session bound to exactly this app instance,
// device, platform and signer; the session is stored as the installed
// session credential before it is returned.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/linked_session.hpp"
#include "core/signin/browser_sign_in.hpp"

namespace quillmarsh::signin {

inline constexpr std::string_view kAuthorizationExchangePath = "/api/desktop/session-bootstrap/authorization-code";
inline constexpr std::string_view kAuthorizationExchangeContract =
    "quillmarsh.userauth.desktop-authorization-exchange.v1";
// The exchange is bounded in time and size like the other exchanges with the
// authentication service, whatever the gateway client's own settings.
inline constexpr std::size_t kAuthorizationExchangeAnswerMaxBytes = 65'536;

// The eleven-line text the gateway key signs.
std::string authorization_exchange_proof_text(const DesktopAuthorizationRequest& pending,
                                              const gateway::GatewayClient& gateway, std::string_view code);

// Consumes the pending authorization; its verifier is cleared on every path.
Result<session::DesktopLinkedSession, services::CoreError> exchange_desktop_authorization_code(
    DesktopAuthorizationRequest pending, const gateway::GatewayClient& gateway, const Url& userauth_base_url,
    std::string_view code, const Clock& clock = system_clock(),
    const services::HttpClientSettings& http = services::default_http_client_settings(services::kExchangeClientTimeout));

}  // namespace quillmarsh::signin
