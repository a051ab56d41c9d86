// Seeds of the signed-in commands target's page commands that only the
// services' own rules can make: the partition review carrier of the
// session's space and a member's consent carrier for it, and the parked
// native web sign-in's presentation, pending and approved, bound by its
// request's digest.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/session_refresh.hpp"
#include "fuzz/signed_in_pages.hpp"

namespace quillmarsh::fuzz {
namespace {

namespace pages = signed_in_pages;

// The picks of the commands in the target's table.
constexpr std::uint8_t kImportReviewFile = 18;
constexpr std::uint8_t kImportConsentFile = 19;
constexpr std::uint8_t kRejectWebSignin = 22;
constexpr std::uint8_t kApproveWebSignin = 23;
// A status byte below 0x80: a 200 answer.
constexpr std::string_view kOk = " ";

void make_signed_in_pages_seeds(SeedWriter& out) {
  const auto session = refresh::refreshable_session();
  out.write_picked("signed_in_commands", "made-partition-review-carrier", kImportReviewFile,
                   std::string(kOk) + pages::partition_review_carrier(session));
  out.write_picked("signed_in_commands", "made-partition-consent-carrier", kImportConsentFile,
                   std::string(kOk) + pages::partition_consent_carrier(session, "prn_fuzz_0002"));
  out.write_picked("signed_in_commands", "made-web-signin-pending", kApproveWebSignin,
                   std::string(kOk) + pages::web_signin_presentation("pending"));
  out.write_picked("signed_in_commands", "made-web-signin-approved", kApproveWebSignin,
                   std::string(kOk) + pages::web_signin_presentation("approved"));
  out.write_picked("signed_in_commands", "made-web-signin-cancelled", kRejectWebSignin,
                   std::string(kOk) + R"({"contract":"quillmarsh.userauth.native-web-signin-cancellation.v1",)"
                                      R"("requestId":")" + std::string(pages::kParkedWebSignin) +
                       R"(","state":"cancelled"})");
}

const SeedMaker signed_in_pages_seeds(make_signed_in_pages_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
