#pragma once

// A request of the installed application to the authentication service on
// behalf of its linked account: the bearer token, the routing header and the
// session's identity headers, a screened body, and a bounded JSON answer
// that is screened too.

#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::session {

inline constexpr std::size_t kIdentifiedAnswerMaxBytes = 16'384;

// The answer's JSON value for a 2xx answer of at most 16384 bytes. A refused
// status carries the answer's text only as a core error's bounded detail.
Result<json::Value, services::CoreError> send_identified_account_request(const InstalledUserauthSession& session,
                                                                         services::HttpMethod method,
                                                                         std::string_view path,
                                                                         const std::optional<json::Value>& body);

// The same request, answered with the status and the screened JSON value
// of any answer (a 2xx or not), for callers that require one exact status.
struct IdentifiedAnswer {
  std::uint16_t status = 0;
  json::Value value;
};
Result<IdentifiedAnswer, services::CoreError> exchange_identified_account_request(
    const InstalledUserauthSession& session, services::HttpMethod method, std::string_view path,
    const std::optional<json::Value>& body);

}  // namespace quillmarsh::session
