// What reading text into a value tree leaves in the heap: nothing freed
// holds the text's secrets, whatever road the read took, and a tree that
// was changed after it was read gives back everything added to it. Every
// block is looked at the moment it is freed, and the blocks handed out are
// counted (tests/support/freed_heap.hpp).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "tests/support/freed_heap.hpp"

namespace {

// One secret long enough for a block of its own, one short enough to be
// held inside its value.
constexpr std::string_view kLongSecret = "long-secret-4f1d9c2a7b3e8d60a5c4f7e2b9d1a3c6";
constexpr std::string_view kShortSecret = "pin-58291734";

}  // namespace

namespace quillmarsh::json {
namespace {

std::string document_ending(std::string_view ending) {
  // Enough members that the reader's stacks grow while the secrets are on
  // them.
  std::string text = R"({"keys":[)";
  for (int i = 0; i < 40; ++i) {
    if (i != 0) text += ',';
    text += R"({"id":"key-)" + std::to_string(i) + R"(","secret":")" + std::string(kLongSecret) + R"(","pin":")" +
            std::string(kShortSecret) + R"(","escaped":"a\/b )" + std::string(kLongSecret) + R"("})";
  }
  return text + std::string(ending);
}

TEST(TreeMemory, NoReadFreesACopyOfTheTextsSecretsUnwiped) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"a whole document", document_ending("]}"), true},
      {"trailing text", document_ending("]} x"), false},
      {"a second value", document_ending("]} {}"), false},
      {"a trailing comma", document_ending("],}"), false},
      {"a bad literal", document_ending(R"(],"more":nul})"), false},
      {"a missing comma", document_ending(R"(] "more":null})"), false},
      {"a value cut short", document_ending(R"(],"more":)"), false},
      {"the final } missing", document_ending("]"), false},
  };
  for (const auto& c : cases) {
    test_support::watch_freed_blocks({kLongSecret, kShortSecret});
    {
      auto tree = parse(c.text);
      EXPECT_EQ(tree.has_value(), c.parses) << c.name;
    }
    test_support::stop_watching_freed_blocks();
    EXPECT_EQ(test_support::freed_copies(), 0) << c.name;
  }
}

TEST(TreeMemory, WhatIsAddedToATreeAfterItWasReadIsGivenBack) {
  const std::string text = document_ending("]}");
  test_support::watch_freed_blocks({});
  {
    auto tree = parse(text);
    ASSERT_TRUE(tree);
    const long read = test_support::live_blocks();
    auto& keys = tree->as_object()["keys"].as_array();
    keys[3].as_object()["label"] = Value(std::string(100, 'l'));
    keys[5].as_object()["secret"].as_string() = std::string(100, 's');
    keys.push_back(Value(Array{Value(std::string(64, 'x')), Value(Object{{"k", Value(std::string(64, 'y'))}})}));
    tree->as_object()["added"] = Value(std::string(80, 'a'));
    EXPECT_GT(test_support::live_blocks(), read);
  }
  test_support::stop_watching_freed_blocks();
  EXPECT_EQ(test_support::live_blocks(), 0);
}

TEST(TreeMemory, ATreeReadAndOnlyLookedAtIsGoneWithItsArena) {
  const std::string text = document_ending("]}");
  test_support::watch_freed_blocks({});
  {
    const auto tree = parse(text);
    ASSERT_TRUE(tree);
    const Value& keys = *tree->find("keys");
    EXPECT_EQ(keys.as_array().size(), 40u);
    EXPECT_EQ(keys.as_array()[7].find("pin")->as_string(), kShortSecret);
  }
  test_support::stop_watching_freed_blocks();
  EXPECT_EQ(test_support::live_blocks(), 0);
}

}  // namespace
}  // namespace quillmarsh::json
