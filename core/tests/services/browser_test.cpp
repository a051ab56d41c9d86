// Only https pages reach the browser: every other address is refused before
// any program is started. A browser that cannot be started is said to be
// so, not taken for a refused authorization.

#include "core/services/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

// The opener ends with a failure, as xdg-open does when the only browser
// set up refuses to run (Chromium as root without its sandbox).
TEST(OpenHttpsInBrowser, ABrowserThatCannotBeStartedIsSaidToBeUnavailable) {
  char folder[] = "/tmp/qm-browser-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path bin(folder);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho 'Running as root without --no-sandbox is not supported' >&2\nexit 1\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* kept = std::getenv("PATH");
  const std::string path = kept == nullptr ? "" : kept;
  ::setenv("PATH", folder, 1);
  auto opened = open_https_in_browser(*Url::parse("https://example.org/sign-in"));
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(bin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreErrorKind::BrowserUnavailable);
  EXPECT_EQ(opened.error().sentence(), "no web browser could be started to show the sign-in page");
}

}  // namespace
}  // namespace quillmarsh::services
