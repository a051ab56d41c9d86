// Only https pages reach the browser: every other address is refused before
// any program is started.

#include "core/services/browser.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::services {
namespace {

TEST(OpenHttpsInBrowser, RefusesEverythingButHttps) {
  for (const auto* address : {"http://127.0.0.1:8080/authorize", "file:///etc/passwd", "javascript:alert(1)",
                              "ftp://example.com/", "quillmarsh://callback"}) {
    auto url = Url::parse(address);
    ASSERT_TRUE(url) << address;
    auto opened = open_https_in_browser(*url);
    ASSERT_FALSE(opened) << address;
    EXPECT_EQ(opened.error().kind(), CoreErrorKind::BrowserAuthorizationRejected) << address;
  }
}

}  // namespace
}  // namespace quillmarsh::services
