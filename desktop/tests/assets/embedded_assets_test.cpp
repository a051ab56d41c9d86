// The embedded table against the web build it was made from.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "desktop/src/application_context.hpp"
#include "desktop/src/embedded_assets.hpp"
#include "tests/support/build_paths.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

// Compares the table of embedded web files with the build folder on disk, then checks the answers
// made from it: media types, headers, script hashes and the content security policy. The expected
// hashes are computed afresh from the served bytes, so a stale hash or a changed order shows up as
// a mismatch. The last test pins the fixed values of the application context.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteForByteUnderItsPath) {
  const fs::path dist = quillmarsh::test_support::built_ui_dir();
  // Without a web build there is nothing to compare with, so the test is skipped and does not
  // fail.
  if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "the web UI was not built";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys start with a slash and use forward slashes on any platform, which generic_string
    // provides.
    const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    auto served = get_asset(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->bytes, slurp(entry.path())) << path;
  }
  // The loop proves that no built file is missing from the table; equal counts prove that the
  // table holds nothing beyond them.
  EXPECT_EQ(embedded_asset_files().size(), files);
  EXPECT_EQ(get_asset("/index.html")->media_type, "text/html");
  EXPECT_TRUE(slurp(dist / "index.html").find("id=\"root\"") != std::string::npos);
}

TEST(EmbeddedAssets, UnknownPathsAreNotFound) {
  // Lookup is by exact key: the root is not mapped to the index page, and case, a missing leading
  // slash, a trailing slash or a parent step is not smoothed over.
  for (const char* path : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "/assets/", "/../index.html"}) {
    EXPECT_FALSE(get_asset(path)) << path;
  }
}

TEST(EmbeddedAssets, ThePolicyAdmitsExactlyTheBuiltScripts) {
  std::vector<std::string> expected;
  for (const EmbeddedAsset& asset : embedded_asset_files()) {
    if (!asset.path.ends_with(".js")) continue;
    auto served = get_asset(asset.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->media_type, "text/javascript");
    auto digest = crypto::sha256(served->bytes);
    expected.push_back("'sha256-" + base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "'");
  }
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same counter.
  ASSERT_EQ(global_script_hashes().size(), expected.size());
  std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; "
                       "script-src 'self'";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Hashes are expected in table order; the policy string below is built in that order and
    // compared as a whole.
    EXPECT_EQ(global_script_hashes()[i], expected[i]);
    // The opening quote and "sha256-" take 8 characters, the base64 form of 32 bytes takes 44 and
    // the closing quote 1, which makes 53.
    EXPECT_EQ(expected[i].size(), 53u);
    policy += " " + expected[i];
  }
  EXPECT_EQ(content_security_policy("/index.html"), policy);
  EXPECT_TRUE(page_script_hashes("/index.html").empty());
}

// Every answer names its media type in the header list the webview is given:
// with nosniff and no type the engine ignores a style sheet.
TEST(EmbeddedAssets, EveryResponseCarriesItsMediaTypeBesideNosniff) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  for (const EmbeddedAsset& asset : embedded_asset_files()) {
    const AssetResponse response = asset_response(asset.path);
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.media_type, media_type_of(asset.path));
    // Agreement with media_type_of alone would also hold for a file typed as plain bytes, so that
    // type is ruled out separately.
    EXPECT_NE(response.media_type, "application/octet-stream");
    // The comparison covers order as well as content, so a new or moved header has to be entered
    // here too.
    Headers expected{{"Content-Type", response.media_type},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"}};
    // Only pages carry the policy; it comes last, after the three common headers.
    if (asset.path.ends_with(".html")) {
      expected.emplace_back("Content-Security-Policy", content_security_policy(asset.path));
    }
    EXPECT_EQ(response.headers, expected);
  }
  const AssetResponse missing = asset_response("/assets/missing.css");
  // A miss is still a full answer with a type, no-store and nosniff.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers, (Headers{{"Content-Type", "text/plain"},
                                      {"Cache-Control", "no-store"},
                                      {"X-Content-Type-Options", "nosniff"}}));
}

TEST(ApplicationContext, IsBuiltOnItsOwnThreadWithTheFixedConfiguration) {
  auto context = build_context_on_own_thread();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->product_name, "Quillmarsh");
  EXPECT_EQ(context->version, "0.1.18");
  EXPECT_EQ(context->identifier, "com.tarnwick.desktop.quillmarsh");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.width, 960u);
  EXPECT_EQ(context->window.height, 640u);
  EXPECT_EQ(context->window.min_width, 760u);
  EXPECT_EQ(context->window.min_height, 580u);
  EXPECT_EQ(context->index_url, "quillmarsh-app://localhost/index.html");
  // An exact count, so adding or removing a framework command means changing this number on
  // purpose.
  EXPECT_EQ(context->framework_commands.size(), 92u);
}

}  // namespace
}  // namespace quillmarsh::desktop
