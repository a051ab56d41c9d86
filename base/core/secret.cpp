#include "base/core/secret.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace quillmarsh {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t whole_pages(std::size_t size) noexcept {
  const std::size_t page = page_size();
  return (size == 0 ? 1 : (size + page - 1) / page) * page;
}

}  // namespace

namespace {

// Cleared mappings kept for the next allocation of the same length. A
// program that opens the same large secret again and again (the account
// service its vault on every request) would otherwise have the kernel fault
// in and zero fresh pages each time. What is kept was cleared and stays
// left out of core dumps; a few of them and a bounded total are kept.
class SpareMappings {
 public:
  void* take(std::size_t length) noexcept {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
      if (slot.data != nullptr && slot.length == length) {
        void* data = std::exchange(slot.data, nullptr);
        held_ -= length;
        return data;
      }
    }
    return nullptr;
  }

  bool keep(void* data, std::size_t length) noexcept {
    std::lock_guard lock(mutex_);
    if (held_ + length > kMaxHeld) return false;
    for (auto& slot : slots_) {
      if (slot.data == nullptr) {
        slot = {data, length};
        held_ += length;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaxHeld = std::size_t{32} << 20;
  struct Slot {
    void* data = nullptr;
    std::size_t length = 0;
  };
  std::mutex mutex_;
  std::array<Slot, 8> slots_{};
  std::size_t held_ = 0;
};

SpareMappings& spare_mappings() noexcept {
  // Never destroyed: buffers may be released while the program exits.
  static SpareMappings* const spare = new SpareMappings;
  return *spare;
}

}  // namespace

void* allocate_secret_pages(std::size_t size) {
  if (size > SIZE_MAX - page_size()) throw std::bad_alloc();
  const std::size_t length = whole_pages(size);
  if (void* kept = spare_mappings().take(length)) return kept;
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // A kernel without the advice still gives working memory; the dump
  // setting of the programs is the other half of this defence.
  (void)::madvise(pages, length, MADV_DONTDUMP);
  return pages;
}

void release_secret_pages(void* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  // Only the first `size` bytes were handed out; the rest of the last page
  // was never written.
  secure_clear(data, size);
  const std::size_t length = whole_pages(size);
  if (!spare_mappings().keep(data, length)) ::munmap(data, length);
}

bool is_excluded_from_core_dumps(const void* data) noexcept {
  // /proc/self/smaps lists each mapping's range and then its "VmFlags:"
  // line, where "dd" means "do not dump".
  std::FILE* maps = std::fopen("/proc/self/smaps", "re");
  if (maps == nullptr) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  bool inside = false, excluded = false;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {  // a mapping's first line
      inside = at >= from && at < to;
      continue;
    }
    if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      excluded = std::strstr(line, " dd") != nullptr;
      break;
    }
  }
  std::fclose(maps);
  return excluded;
}

void secure_clear(void* data, std::size_t size) noexcept {
  // glibc's wipe is its memset, which the compiler may not drop, so a large
  // buffer is cleared at memset's speed rather than a word at a time.
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return constant_time_equal(a.span(), b.span()); }

bool operator==(const SecretString& a, const SecretString& b) noexcept { return constant_time_equal(a.bytes(), b.bytes()); }

}  // namespace quillmarsh
