#pragma once

// Where the authentication service (Userauth) and the actor service live:
// only ever the installed authority binding, optionally confirmed by the
// signed network bootstrap. No address comes from the environment, a
// built-in default or the page. Nothing is cached: each call reads the
// installation afresh.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kUserauthSelectionKey = "QUILLMARSH_USERAUTH_URL";
inline constexpr std::string_view kActorSelectionKey = "QUILLMARSH_ACTOR_HUB_URL";

// The discovered address of the selected service, whose origin must equal
// the installed base URL text byte for byte. Failures: "Unsupported
// authority selection: <key>", "Discovered <service> service differs from
// the installed authority binding.", or the installation's or the
// bootstrap's own sentence.
Outcome<Url> resolve_service_endpoint(std::string_view selection_key, const Clock& clock = system_clock());

// The realm id of the installed Actor authority.
Outcome<std::string> installed_actor_realm_id();

}  // namespace quillmarsh::desktop
