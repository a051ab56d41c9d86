// What each activation kind accepts, ignores and refuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/activation_links.hpp"
#include "desktop/src/entry.hpp"

namespace quillmarsh::desktop {
namespace {

using Args = std::vector<std::string>;

// Feeds hand-written argument lists to the activation parsers and checks which of three answers
// comes back: an error, a success without a value, or a success with one. The middle answer
// matters most, since an argument that is merely not a candidate must not fail the command line.
// The later tests run the combined startup parser and settle_command_line over whole argument
// lists, where unknown options have to end in the same empty result.
TEST(WebSigninLink, AcceptsIdsOfTwentyEightToOneHundredTwentyEightBytes) {
  // The prefix has 4 bytes, so 4 + 24 = 28 and 4 + 62 + 62 = 128: both ends of the range are
  // accepted, as are '-' and '_'. The third link below shows that a doubled slash before the id is
  // dropped.
  const std::string id28 = "nws_" + std::string(24, 'A');
  const std::string id128 = "nws_" + std::string(62, '-') + std::string(62, '_');
  for (const auto& [link, id] : std::vector<std::pair<std::string, std::string>>{
           {"quillmarsh://web-signin/" + id28, id28},
           {"quillmarsh://web-signin/" + id128, id128},
           {"quillmarsh://web-signin//" + id28, id28},
       }) {
    auto result = parse_native_web_signin_link(Args{"/prog", link});
    ASSERT_TRUE(result) << link << ": " << result.error().message;
    EXPECT_EQ(result->value_or(""), id);
  }
}

TEST(WebSigninLink, IgnoresWhatIsNoCandidate) {
  const std::string id = "nws_" + std::string(24, 'a');
  // An upper-case scheme, a link without the slash after the host, a byte that is not UTF-8 and a
  // plain option all count as no candidate. The std::string wrappers are needed because the braced
  // list must hold a single type.
  for (const std::string& arg : {"QUILLMARSH://web-signin/" + id, std::string("quillmarsh://web-signin"),
                                 "quillmarsh://web-signin/" + id + "\xff", std::string("--flag")}) {
    auto result = parse_native_web_signin_link(Args{"/prog", arg});
    ASSERT_TRUE(result) << arg;
    EXPECT_FALSE(result->has_value()) << arg;
  }
}

TEST(WebSigninLink, RefusesUserInfoAndForeignBytes) {
  const std::string id = "nws_" + std::string(24, 'a');
  // These have the right prefix, so they are candidates and a bad byte after the id is an error,
  // not something to ignore. The list has no program name in front, so the first argument is
  // examined too.
  for (const std::string& arg : {"quillmarsh://web-signin/" + id + ".x", "quillmarsh://web-signin/" + id + "/x"}) {
    auto result = parse_native_web_signin_link(Args{arg});
    ASSERT_FALSE(result) << arg;
    EXPECT_EQ(result.error().message, "Native web sign-in request is invalid.");
  }
}

TEST(DirectDestination, MapsTheThreeLinksExactly) {
  EXPECT_EQ(parse_direct_destination(Args{"quillmarsh://keystead"})->value_or(""), "Keystead");
  EXPECT_EQ(parse_direct_destination(Args{"quillmarsh://backup"})->value_or(""), "Recovery");
  EXPECT_EQ(parse_direct_destination(Args{"quillmarsh://recovery"})->value_or(""), "Recovery");
  // A trailing slash, a query or a capital letter in the scheme makes the text a different one;
  // the parser then succeeds with no destination.
  for (const char* other : {"quillmarsh://keystead/", "quillmarsh://keystead?x", "Quillmarsh://keystead"}) {
    auto result = parse_direct_destination(Args{other});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value()) << other;
  }
}

TEST(BrokerRequestLink, TakesTheIdOfTheTwoSegmentPath) {
  EXPECT_EQ(parse_broker_request_link("quillmarsh://keystead/requests/req:1.a_b-c").value(), "req:1.a_b-c");
  // In order: an empty id, a space in the id, a fragment, another host, and a wrong first path
  // segment.
  for (const char* bad : {"quillmarsh://keystead/requests/", "quillmarsh://keystead/requests/a b",
                          "quillmarsh://keystead/requests/r1#f", "quillmarsh://other/requests/req-1",
                          "quillmarsh://keystead/request/req-1"}) {
    EXPECT_FALSE(parse_broker_request_link(bad)) << bad;
  }
  // Collecting does not validate: the link with the empty id, refused by the parser above, is
  // counted along with the good one, which gives 2.
  EXPECT_EQ(collect_broker_request_links(Args{"/p", "quillmarsh://keystead/requests/", "x",
                                              "quillmarsh://keystead/requests/a"})
                .size(),
            2u);
}

TEST(CarrierExtension, IsTheTextAfterTheLastDotOfTheFinalComponent) {
  EXPECT_EQ(path_extension("/a/b.tar.gz").value_or("-"), "gz");
  // The "-" fallback separates the two kinds of nothing: a final dot yields an extension that is
  // present but empty, while the names below have none at all.
  EXPECT_EQ(path_extension("/a/b.").value_or("-"), "");
  EXPECT_FALSE(path_extension("/a/.quillmarsh-private-object"));
  EXPECT_FALSE(path_extension("/a.b/c"));
  EXPECT_FALSE(path_extension("/a/.."));
  EXPECT_TRUE(is_carrier_candidate("x.quillmarsh-private-object"));
  // Only the extension decides, so a file name that is not valid UTF-8 still qualifies.
  EXPECT_TRUE(is_carrier_candidate("\xff\xfe.quillmarsh-private-object"));
  EXPECT_FALSE(is_carrier_candidate("/x.QUILLMARSH-PRIVATE-OBJECT"));
}

TEST(StartupActivations, KindsMayComeTogetherExceptABrokerLink) {
  const std::string id = "nws_" + std::string(30, 'z');
  auto found = parse_startup_activations(Args{"/prog", "quillmarsh://web-signin/" + id, "quillmarsh://backup", "--unknown"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->native_web_signin, id);
  EXPECT_EQ(found->direct_destination, "Recovery");
  EXPECT_FALSE(found->broker_request);

  auto broker = parse_startup_activations(Args{"/prog", "quillmarsh://keystead/requests/req-7"});
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->broker_request, "req-7");

  // Neither the unknown option nor the stray byte leaves a trace: the result equals a
  // default-built value.
  auto nothing = parse_startup_activations(Args{"/prog", "--whatever", "\xff"});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, StartupActivations{});
}

// An option the program does not know, "--help" among them, is no failure of
// the command line: the window opens with nothing to route.
TEST(StartupActivations, AnUnknownOptionOpensTheWindow) {
  // Fails the test if it is called at all; the return is there only because the signature needs a
  // value.
  const ManualUpdateVerifier never = [](const ManualUpdatePaths&) -> Outcome<std::string> {
    ADD_FAILURE() << "no manual update was asked for";
    return std::string();
  };
  for (const Args& args : {Args{"/prog", "--help"}, Args{"/prog", "-h"}, Args{"/prog", "--version", "extra"}}) {
    const auto decision = settle_command_line(args, never);
    // An empty exit code means that the program goes on to its window and does not end here.
    EXPECT_FALSE(decision.exit_code) << args[1];
    EXPECT_EQ(decision.standard_error, "") << args[1];
    EXPECT_EQ(decision.activations, StartupActivations{}) << args[1];
  }
}

}  // namespace
}  // namespace quillmarsh::desktop
