// The native web sign-in presentation check and the request's address at
// the authentication service.

#include "core/signing/native_web_signin.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/time/rfc3339.hpp"

namespace quillmarsh::signing {
namespace {

constexpr std::string_view kId = "nws_0123456789abcdefghijklmnop";
constexpr std::string_view kRealm = "realm-main";
constexpr std::string_view kInvalid = "Native web sign-in presentation is invalid.";
constexpr std::string_view kOrigin = "Native web sign-in origin is invalid.";
constexpr std::string_view kCallback = "Native web sign-in callback is invalid.";
constexpr std::string_view kExpired = "Native web sign-in request has expired.";
constexpr std::string_view kDigest = "Native web sign-in request digest is invalid.";

NativeWebSigninEnvelope presentation() {
  NativeWebSigninEnvelope p;
  p.contract = std::string(kNativeWebSigninPresentationContract);
  p.state = "pending";
  p.request = {std::string(kNativeWebSigninRequestContract),
               std::string(kId),
               "",
               "https://forum.example.org",
               "https://forum.example.org/auth/done?x=1",
               "userauth_browser_session",
               std::string(kRealm),
               "42891307",
               "2026-03-01T10:03:00Z"};
  p.request.requestDigest = native_web_signin_request_digest(p.request);
  return p;
}

class Presentation : public ::testing::Test {
 protected:
  // The sentence for a presentation changed by `change`, or "ok". The digest
  // is recomputed after the change unless `keep_digest`.
  std::string check(const std::function<void(NativeWebSigninEnvelope&)>& change, bool keep_digest = false) {
    auto p = presentation();
    change(p);
    if (!keep_digest) p.request.requestDigest = native_web_signin_request_digest(p.request);
    auto checked = verify_native_web_signin_presentation(kId, p, kRealm, clock_);
    return checked ? "ok" : checked.error().message;
  }
  ManualClock clock_{*parse_rfc3339("2026-03-01T10:00:00Z")};
};

TEST(NativeWebSigninDigest, IsOverTheRequestWithoutItsDigestInNameOrder) {
  // Computed independently of this code over the sorted compact text.
  EXPECT_EQ(presentation().request.requestDigest, "2a8a1f656cfe6b0609a6f78cd5d35f944985497c20450f541899792825649d27");
}

TEST_F(Presentation, FormChecksComeFirst) {
  using Change = std::function<void(NativeWebSigninEnvelope&)>;
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"contract", [](auto& p) { p.contract += "x"; }},
      {"state", [](auto& p) { p.state = "cancelled"; }},
      {"request contract", [](auto& p) { p.request.contract = "x"; }},
      {"request id", [](auto& p) { p.request.requestId = "nws_0123456789abcdefghijklmnoq"; }},
      {"audience", [](auto& p) { p.request.audience = "browser"; }},
      {"realm", [](auto& p) { p.request.actorRealm = "realm-other"; }},
      {"code length", [](auto& p) { p.request.displayCode = "4289130"; }},
      {"code digits", [](auto& p) { p.request.displayCode = "4289130a"; }},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.change), kInvalid) << c.name;
  EXPECT_EQ(check([](auto& p) { p.state = "approved"; }), "ok");
  EXPECT_EQ(check([](auto& p) { p.state = "consumed"; }), "ok");
  // Upper-case digits are refused as a form fault, before any digest.
  EXPECT_EQ(check(
                [](auto& p) {
                  for (auto& c : p.request.requestDigest) c = static_cast<char>(std::toupper(c));
                },
                true),
            kInvalid);
}

TEST_F(Presentation, OriginAndCallback) {
  const struct {
    std::string origin;
    std::string callback;
    std::string_view expected;
  } cases[] = {
      {"https://forum.example.org", "https://forum.example.org/", "ok"},
      {"https://forum.example.org/", "https://forum.example.org/", kOrigin},
      {"https://Forum.example.org", "https://forum.example.org/", kOrigin},
      {"https://forum.example.org:443", "https://forum.example.org/", kOrigin},
      {"http://forum.example.org", "http://forum.example.org/", kOrigin},
      {"http://localhost:5173", "http://localhost:5173/cb", "ok"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/cb", "ok"},
      {"http://[::1]:8080", "http://[::1]:8080/cb", "ok"},
      {"not a url", "https://forum.example.org/", kOrigin},
      {"https://forum.example.org", "https://forum.example.org:8443/", kCallback},
      {"https://forum.example.org", "https://forum.example.org/#done", kCallback},
      {"https://forum.example.org", "https://user@forum.example.org/", kCallback},
      {"https://forum.example.org", "https://:pw@forum.example.org/", kCallback},
      {"https://forum.example.org", "https://other.example.org/", kCallback},
      {"https://forum.example.org", "/relative", kCallback},
      {"https://forum.example.org", "https://forum.example.org/a/b?c=d", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check([&](auto& p) {
                p.request.targetOrigin = c.origin;
                p.request.callbackUrl = c.callback;
              }),
              c.expected)
        << c.origin << " " << c.callback;
  }
}

TEST_F(Presentation, ExpiryWindowAndDigest) {
  const struct {
    std::string expires;
    std::string_view expected;
  } cases[] = {
      {"2026-03-01T10:00:00Z", kExpired},
      {"2026-03-01T10:04:01Z", kExpired},
      {"2026-03-01T10:04:00Z", "ok"},
      {"2026-03-01T10:03:00Z", "ok"},
      {"2026-03-01T11:03:00+01:00", "ok"},
      {"2026-03-01T09:59:59Z", kExpired},
      {"tomorrow", "Native web sign-in expiry is invalid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check([&](auto& p) { p.request.expiresAt = c.expires; }), c.expected) << c.expires;
  }
  EXPECT_EQ(check([](auto& p) { p.request.displayCode = "00000000"; }, true), kDigest);
}

TEST(NativeRequestAddress, ReplacesTheAuthoritysPath) {
  const struct {
    std::string_view authority;
    std::string_view id;
    std::string expected;
  } cases[] = {
      {"https://auth.example/", kId, "https://auth.example/api/auth/keystead/native/requests/" + std::string(kId)},
      {"https://auth.example/base/?q=1#f", kId,
       "https://auth.example/base/api/auth/keystead/native/requests/" + std::string(kId)},
      {"https://auth.example/", "nws_0123456789abcdefghijklm", "Native web sign-in request is invalid."},
      {"https://auth.example/", "nws_0123456789abcdefghijklm.op", "Native web sign-in request is invalid."},
      {"https://auth.example/", "abc_0123456789abcdefghijklmnop", "Native web sign-in request is invalid."},
      {"mailto:auth@example", kId, "Installed Userauth authority URL cannot carry API paths."},
  };
  for (const auto& c : cases) {
    auto url = userauth_native_requests_url(c.id, *Url::parse(c.authority));
    EXPECT_EQ(url ? url->href() : url.error().message, c.expected) << c.authority << " " << c.id;
  }
}

}  // namespace
}  // namespace quillmarsh::signing
