#include "base/core/secret.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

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

void* allocate_secret_pages(std::size_t size) {
  if (size > SIZE_MAX - page_size()) throw std::bad_alloc();
  const std::size_t length = whole_pages(size);
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // A kernel without the advice still gives working memory; the dump
  // setting of the programs is the other half of this defence.
  (void)::madvise(pages, length, MADV_DONTDUMP);
  return pages;
}

void release_secret_pages(void* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  secure_clear(data, size);
  ::munmap(data, whole_pages(size));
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
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return constant_time_equal(a.span(), b.span()); }

bool operator==(const SecretString& a, const SecretString& b) noexcept { return constant_time_equal(a.bytes(), b.bytes()); }

}  // namespace quillmarsh
