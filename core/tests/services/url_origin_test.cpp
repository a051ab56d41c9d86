// Origin rules for service URLs, read with the URL kit as browsers and the
// services read them.

#include <gtest/gtest.h>

#include "core/services/http_client.hpp"

namespace quillmarsh::services {
namespace {

TEST(RequireUrlAtOrigin, SameOriginWithoutCredentialsAndWithinThePin) {
  const std::optional<AuthorityPin> none;
  const std::optional<AuthorityPin> pin = AuthorityPin{"https://auth.example", {}};
  const struct {
    const char* base;
    const char* target;
    const std::optional<AuthorityPin>* pin;
    bool ok;
  } cases[] = {
      {"https://auth.example/base/", "https://auth.example/api/x", &none, true},
      {"https://auth.example", "https://AUTH.example:443/api", &none, true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api", &none, true},
      {"https://auth.example/", "https://auth.example:444/api", &none, false},
      {"https://auth.example/", "http://auth.example/api", &none, false},
      {"https://auth.example/", "https://other.example/api", &none, false},
      {"https://auth.example/", "https://user@auth.example/api", &none, false},
      {"https://auth.example/", "https://:pw@auth.example/api", &none, false},
      {"https://auth.example/", "https://auth.example/api?q=1", &none, true},
      {"https://auth.example/", "https://auth.example/api#part", &none, false},
      {"https://auth.example/", "https://auth.example/api#", &none, false},
      {"https://auth.example/", "https://auth.example/api#part", &pin, false},
      {"https://auth.example/", "https://auth.example/api", &pin, true},
      {"http://auth.example/", "http://auth.example/api", &pin, false},
      {"https://other.example/", "https://other.example/api", &pin, false},
  };
  for (const auto& c : cases) {
    auto base = Url::parse(c.base);
    auto target = Url::parse(c.target);
    ASSERT_TRUE(base && target) << c.target;
    const auto result = require_url_at_origin(*base, *target, *c.pin);
    EXPECT_EQ(result.has_value(), c.ok) << c.base << " " << c.target;
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreErrorKind::BrokerActivationMalformed);
    }
  }
}

TEST(RequirePinnedHttpsOrigin, ReadsTheUrlAsBrowsersDo) {
  // Forms a browser reads as the pinned origin.
  EXPECT_TRUE(require_pinned_https_origin("https://actor.example", "HTTPS://ACTOR.EXAMPLE:443/x"));
  // A backslash is a path separator for special URLs: the host is actor.example.
  EXPECT_TRUE(require_pinned_https_origin("https://actor.example", "https://actor.example\\@evil.example/"));
  // And a user-info trick names another host.
  EXPECT_FALSE(require_pinned_https_origin("https://actor.example", "https://actor.example@evil.example/"));
  EXPECT_FALSE(require_pinned_https_origin("https://actor.example", "https://actor.example/#f"));
}

}  // namespace
}  // namespace quillmarsh::services
