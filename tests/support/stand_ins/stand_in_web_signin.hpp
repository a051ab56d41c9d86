#pragma once

// Native web sign-in at the stand-in authentication service. A website's
// sign-in request is parked there as the real service parks one when a
// browser asks for it: a development run asks for it at the stand-in's own
// route "/stand-in/userauth/native-web-signin" (POST {"requestId"}; the
// answer names the `quillmarsh://web-signin/` link that opens it) and reads
// back every request with its state and the approvals it accepted (GET).
// The request's own address, "/api/auth/keystead/native/requests/<id>",
// answers only the bearer token of a session the service issued to an app
// instance: GET its envelope, DELETE cancels it, POST with
// `webSigninApproval` approves it once the approval names this request, its
// digest, origin, audience and expiry and the token holder's own principal
// and app instance. A request that is no longer
// pending, or has expired, accepts nothing more.

#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/signing/native_web_signin.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_native_account.hpp"

namespace quillmarsh::test_support {

// The site every stand-in request signs in to, and where it returns.
inline constexpr std::string_view kWebSigninTargetOrigin = "https://forum.example.org";
inline constexpr std::string_view kWebSigninCallbackUrl = "https://forum.example.org/signed-in";

// A request for `request_id` in `actor_realm` until `expires_at`, its digest
// computed over it.
signing::NativeWebSigninRequest native_web_signin_request(std::string request_id, std::string actor_realm,
                                                          std::string display_code, std::string expires_at);

// The envelope the service answers for a request in `state`: the
// presentation and the actor intent the desktop hands on to the actor.
json::Value native_web_signin_envelope(const signing::NativeWebSigninRequest& request, std::string_view state);

class StandInWebSignin {
 public:
  static constexpr std::string_view kParkPath = "/stand-in/userauth/native-web-signin";

  // Serves the routes on `userauth` for sessions `accounts` issued; requests
  // name `actor_realm`.
  StandInWebSignin(FakeHttpService& userauth, const FakeNativeAccount& accounts, std::string actor_realm);
  ~StandInWebSignin();
  StandInWebSignin(const StandInWebSignin&) = delete;
  StandInWebSignin& operator=(const StandInWebSignin&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

}  // namespace quillmarsh::test_support
