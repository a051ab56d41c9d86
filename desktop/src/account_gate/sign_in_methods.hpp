#pragma once

// The records of the sign-in method commands: the authentication service's
// hand-off to its own management page, and what the person reviews before a
// native method is removed.

#include <string>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/services/core_error.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kExistingAccessUnverified = "This device's existing account access could not be verified.";
inline constexpr std::string_view kRemovalNotPrepared = "Removal could not be prepared. No sign-in method was changed.";
inline constexpr std::string_view kRemovalNotConfirmed =
    "Removal was not confirmed. Refresh methods before retrying; a lost response may have completed.";

struct DesktopProviderLinkHandoff {
  std::string contract;
  std::string state;
  std::string url;
  std::string expiresAt;
  friend bool operator==(const DesktopProviderLinkHandoff&, const DesktopProviderLinkHandoff&) = default;
};

// Exactly the four texts; the array form reads them in this order.
inline const auto kDesktopProviderLinkHandoff = json::record<DesktopProviderLinkHandoff>(
    "DesktopProviderLinkHandoff", json::field("contract", &DesktopProviderLinkHandoff::contract),
    json::field("state", &DesktopProviderLinkHandoff::state), json::field("url", &DesktopProviderLinkHandoff::url),
    json::field("expiresAt", &DesktopProviderLinkHandoff::expiresAt));

struct SignInMethodRemovalReview {
  std::string method;
  std::string expiresAt;
  friend bool operator==(const SignInMethodRemovalReview&, const SignInMethodRemovalReview&) = default;
};

inline const auto kSignInMethodRemovalReview = json::record<SignInMethodRemovalReview>(
    "SignInMethodRemovalReview", json::field("method", &SignInMethodRemovalReview::method),
    json::field("expiresAt", &SignInMethodRemovalReview::expiresAt));

// Asks for a hand-off to the management page and accepts it only when its
// page lies at the service's own origin, below the hand-off path.
Result<DesktopProviderLinkHandoff, services::CoreError> create_provider_link_handoff(
    const session::InstalledUserauthSession& session);

}  // namespace quillmarsh::desktop
