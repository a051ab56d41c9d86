#pragma once

// One request of this installation to a native web sign-in request held at
// the authentication service, authorised by the installed session's bearer
// token alone. The answer is read within a fixed bound and parsed, never
// judged: its status, its JSON value and the installed Actor realm go back
// to the caller, which decides what they mean.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/services/http_client.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::session {

inline constexpr std::chrono::milliseconds kInstalledUserauthTimeout{20'000};
inline constexpr std::size_t kInstalledUserauthAnswerMaxBytes = 65'536;

struct InstalledUserauthResponse {
  std::uint16_t status = 0;  // as received, any value
  json::Value body;
  std::string actorRealmId;
};

// `session` gives the authentication service's address, the access token
// and the HTTP settings the installation trusts; `actor_realm_id` is the
// installed Actor realm, handed back as it is. Every failure is one of the
// client's sentences (or that of the request-address rule).
Outcome<InstalledUserauthResponse> send_installed_userauth_request(const InstalledUserauthSession& session,
                                                                   std::string_view actor_realm_id,
                                                                   services::HttpMethod method,
                                                                   std::string_view request_id,
                                                                   const std::optional<json::Value>& body);

}  // namespace quillmarsh::session
