#pragma once

// The session the session-refresh target refreshes, the account the account
// service lists for it, and the completion answer the service gives for it,
// which the seed maker writes and the fuzzer bends: the refresh tests' own.

#include <string>
#include <string_view>

#include "core/tests/session/refresh_records.hpp"

namespace quillmarsh::fuzz::refresh {

using session::testing::attestation_for;
using session::testing::kNow;
using session::testing::kRefreshToken;
using session::testing::refreshable_session;
using session::testing::refreshed_answer;
using session::testing::selected_account_for;

inline constexpr std::string_view kChallengeExpiry = "2029-06-01T00:02:00Z";

}  // namespace quillmarsh::fuzz::refresh
