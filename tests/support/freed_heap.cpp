/*
 * Replaces free and the global new and delete operators so that tests can find secret texts in
 * heap blocks at the moment they are given back. Starting a watch fills a fixed table of texts and
 * resets two counters; from then on freed blocks are searched for those texts, while new and
 * delete adjust the live-block count. The switch and the counters are atomics shared by all
 * threads.
 */
#include "tests/support/freed_heap.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/core/sanitized_build.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::size_t kMostSecrets = 4;
std::array<std::string_view, kMostSecrets> g_secrets{};
std::atomic<std::size_t> g_secret_count{0};
std::atomic<bool> g_watching{false};
std::atomic<int> g_freed_copies{0};
std::atomic<long> g_live_blocks{0};

bool watching() noexcept { return g_watching.load(std::memory_order_relaxed); }

void look_at_freed_block(void* p) noexcept {
  if (p == nullptr || !watching()) return;
  // The usable size may exceed the size asked for, so the search also covers the slack at the
  // block's end.
  const std::size_t n = malloc_usable_size(p);
  const std::size_t count = g_secret_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view secret = g_secrets[i];
    if (memmem(p, n, secret.data(), secret.size()) != nullptr) g_freed_copies.fetch_add(1, std::memory_order_relaxed);
  }
}

void count_block(long change) noexcept {
  if (watching()) g_live_blocks.fetch_add(change, std::memory_order_relaxed);
}

}  // namespace

void watch_freed_blocks(std::initializer_list<std::string_view> secrets) {
  if (secrets.size() > kMostSecrets) throw std::invalid_argument("watch_freed_blocks takes at most four texts");
  // The watch is off while the table and counters change and goes on last, so a block freed
  // afterwards is searched with the full table.
  g_watching = false;
  std::size_t i = 0;
  for (const std::string_view secret : secrets) g_secrets[i++] = secret;
  g_secret_count = i;
  g_freed_copies = 0;
  g_live_blocks = 0;
  g_watching = true;
}

void stop_watching_freed_blocks() noexcept { g_watching = false; }

int freed_copies() noexcept { return g_freed_copies.load(); }

long live_blocks() noexcept { return g_live_blocks.load(); }

}  // namespace quillmarsh::test_support

using quillmarsh::test_support::count_block;
using quillmarsh::test_support::look_at_freed_block;
using quillmarsh::test_support::watching;

#if !QM_SANITIZED_BUILD
// The C library's own free, which this one stands in front of.
extern "C" void __libc_free(void* p);

extern "C" void free(void* p) noexcept {
  if (p != nullptr && !watching()) std::memset(p, 0, malloc_usable_size(p));
  look_at_freed_block(p);
  __libc_free(p);
}
#endif

void* operator new(std::size_t n) {
  // malloc may answer a request for zero bytes with null, which would be taken here for lack of
  // memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    count_block(1);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }

// These operators take their blocks from malloc, so free is what gives them
// back; an optimising GCC inlines the deletes where it sees a block from
// operator new and would call that a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p != nullptr) count_block(-1);
#if QM_SANITIZED_BUILD
  // Here free is not replaced, so delete does the search; in other builds free does it, and
  // searching here too would count one copy twice.
  look_at_freed_block(p);
#endif
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
