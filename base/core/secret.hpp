#pragma once

// Buffers for key material, passphrases and tokens. Every allocation they ever
// held is cleared before it is returned to the heap, and the live buffer is
// cleared over its whole capacity on destruction, so neither a reallocation
// nor a short string's inline buffer leaves a copy behind.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh {

void secure_clear(void* data, std::size_t size) noexcept;

// Memory for secrets: whole pages of their own, marked to be left out of a
// core dump, so a crash report of a program holding a key never carries it
// even where dumps are on. Throws std::bad_alloc when no pages are left.
void* allocate_secret_pages(std::size_t size);
// Clears and returns pages from allocate_secret_pages (size as allocated).
void release_secret_pages(void* data, std::size_t size) noexcept;
// Whether the memory at `data` is marked to be left out of core dumps (read
// back from the process's own memory map; for tests).
bool is_excluded_from_core_dumps(const void* data) noexcept;

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_secret_pages(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { release_secret_pages(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

using SecretVector = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
using SecretStdString = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes&) = default;
  // The buffer given up is returned through the cleansing allocator, which
  // clears all of it: clearing it here as well would do the work twice.
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;
  ~SecretBytes() = default;

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  void resize(std::size_t n) { bytes_.resize(n); }
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() noexcept { return {bytes_.data(), bytes_.size()}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  SecretVector bytes_;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  void append(std::string_view more) { text_.append(more); }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  // Clears the whole buffer, the inline one of a short string included.
  void wipe() noexcept { secure_clear(text_.data(), text_.capacity() + 1); }
  SecretStdString text_;
};

// Constant-time equality of two byte ranges (false at once when sizes differ).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace quillmarsh
