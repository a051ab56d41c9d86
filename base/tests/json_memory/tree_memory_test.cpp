// What reading text into a value tree leaves in the heap: nothing freed
// holds the text's secrets, whatever road the read took, and a tree that
// was changed after it was read gives back everything added to it. This
// program's own `free` (which its `operator delete` gives its blocks to)
// looks at every block the moment it is freed, and its `operator new`
// counts the blocks handed out.

#include <gtest/gtest.h>
#include <malloc.h>

#include "base/core/sanitized_build.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace {

// One secret long enough for a block of its own, one short enough to be
// held inside its value.
constexpr std::string_view kLongSecret = "long-secret-4f1d9c2a7b3e8d60a5c4f7e2b9d1a3c6";
constexpr std::string_view kShortSecret = "pin-58291734";
bool g_watching = false;
int g_freed_copies = 0;
long g_live_blocks = 0;

void look_at(void* p) noexcept {
  if (p == nullptr || !g_watching) return;
  const std::size_t n = malloc_usable_size(p);
  for (std::string_view secret : {kLongSecret, kShortSecret}) {
    if (memmem(p, n, secret.data(), secret.size()) != nullptr) ++g_freed_copies;
  }
}

}  // namespace

#if !QM_SANITIZED_BUILD
// The sanitizer owns malloc and free: in its build only the blocks that
// operator delete gives back are looked at.
extern "C" void __libc_free(void* p);

// Blocks given back outside the watched read are cleared first: free
// memory then holds nothing of the test's own making, and a block the read
// takes from the heap holds only what the read writes into it.
extern "C" void free(void* p) noexcept {
  if (p != nullptr && !g_watching) std::memset(p, 0, malloc_usable_size(p));
  look_at(p);
  __libc_free(p);
}
#endif

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    if (g_watching) ++g_live_blocks;
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p != nullptr && g_watching) --g_live_blocks;
#if QM_SANITIZED_BUILD
  look_at(p);
#endif
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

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
    g_freed_copies = 0;
    g_watching = true;
    {
      auto tree = parse(c.text);
      EXPECT_EQ(tree.has_value(), c.parses) << c.name;
    }
    g_watching = false;
    EXPECT_EQ(g_freed_copies, 0) << c.name;
  }
}

TEST(TreeMemory, WhatIsAddedToATreeAfterItWasReadIsGivenBack) {
  const std::string text = document_ending("]}");
  g_live_blocks = 0;
  g_watching = true;
  {
    auto tree = parse(text);
    ASSERT_TRUE(tree);
    const long read = g_live_blocks;
    auto& keys = tree->as_object()["keys"].as_array();
    keys[3].as_object()["label"] = Value(std::string(100, 'l'));
    keys[5].as_object()["secret"].as_string() = std::string(100, 's');
    keys.push_back(Value(Array{Value(std::string(64, 'x')), Value(Object{{"k", Value(std::string(64, 'y'))}})}));
    tree->as_object()["added"] = Value(std::string(80, 'a'));
    EXPECT_GT(g_live_blocks, read);
  }
  g_watching = false;
  EXPECT_EQ(g_live_blocks, 0);
}

TEST(TreeMemory, ATreeReadAndOnlyLookedAtIsGoneWithItsArena) {
  const std::string text = document_ending("]}");
  g_live_blocks = 0;
  g_watching = true;
  {
    const auto tree = parse(text);
    ASSERT_TRUE(tree);
    const Value& keys = *tree->find("keys");
    EXPECT_EQ(keys.as_array().size(), 40u);
    EXPECT_EQ(keys.as_array()[7].find("pin")->as_string(), kShortSecret);
  }
  g_watching = false;
  EXPECT_EQ(g_live_blocks, 0);
}

}  // namespace
}  // namespace quillmarsh::json
