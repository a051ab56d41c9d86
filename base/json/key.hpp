#pragma once

// The key of an object member: 16 bytes, against a std::string's 32. Keys are
// short (field names), so up to 15 bytes live inline and a longer key takes
// one allocation of exactly its length, or in a tree read from text a piece
// of the tree's arena (see Value). A tree is mostly members, so half the key
// is about a fifth of the tree.
//
// It reads as a string: it converts to std::string_view and std::string,
// compares with anything that converts to std::string_view, and is always
// followed by a zero byte (c_str()).

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::json {

class TextReader;
namespace detail {
template <class T>
class Slots;
}

class Key {
 public:
  using size_type = std::size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr size_type npos = std::string_view::npos;

  Key() noexcept { make_empty(); }
  Key(std::string_view s) { assign(s); }
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const Key& other) : Key(other.view()) {}
  // A key of a parsed tree is copied (its text goes with the tree).
  Key(Key&& other) noexcept {
    if (other.bytes_[kTag] == kTree) {
      assign(other.view());
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.make_empty();
    }
  }
  Key& operator=(const Key& other) {
    if (this != &other) *this = Key(other);
    return *this;
  }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      Key taken(std::move(other));
      release();
      std::memcpy(bytes_, taken.bytes_, sizeof bytes_);
      taken.make_empty();
    }
    return *this;
  }
  Key& operator=(std::string_view s) { return *this = Key(s); }
  ~Key() { release(); }

  const char* data() const noexcept { return is_inline() ? reinterpret_cast<const char*>(bytes_) : heap_data(); }
  const char* c_str() const noexcept { return data(); }
  size_type size() const noexcept { return is_inline() ? kInline - bytes_[kTag] : heap_size(); }
  size_type length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_type i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  // The first eight bytes as one number that orders as the bytes do, a
  // shorter key padded with zero bytes: keys that differ in it are ordered
  // by it alone; keys equal in it are compared whole.
  std::uint64_t leading_bytes() const noexcept {
    std::uint64_t lead;
    std::memcpy(&lead, data(), sizeof lead);
    if constexpr (std::endian::native == std::endian::little) lead = std::byteswap(lead);
    return lead;
  }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  // The string_view reading functions callers of a string key use.
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  size_type find(std::string_view s, size_type pos = 0) const noexcept { return view().find(s, pos); }
  size_type find(char c, size_type pos = 0) const noexcept { return view().find(c, pos); }
  size_type rfind(char c, size_type pos = npos) const noexcept { return view().rfind(c, pos); }
  std::string substr(size_type pos, size_type n = npos) const { return std::string(view().substr(pos, n)); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Key& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Key& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const Key& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(std::string_view a, const Key& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Key& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const char* a, const Key& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Key& a, const std::string& b) { return a.str().append(b); }
  friend std::string operator+(const std::string& a, const Key& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(std::string&& a, const Key& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const Key& a, char b) { return a.str() + b; }
  friend std::string operator+(char a, const Key& b) { return std::string(1, a).append(b.view()); }
  friend std::string& operator+=(std::string& a, const Key& b) { return a.append(b.view()); }

  friend std::ostream& operator<<(std::ostream& out, const Key& k) { return out << k.view(); }

 private:
  friend class TextReader;
  template <class T>
  friend class detail::Slots;
  // bytes_[15] is the tag: for an inline key, 15 minus its length, so that a
  // key of 15 bytes ends in the zero byte; kHeap or kTree for a key held
  // elsewhere (its own allocation, or its tree's arena), whose pointer is in
  // bytes 0-7 and its length in bytes 8-11. An inline key's bytes after its
  // end are all zero, and a key held elsewhere is longer than 15 bytes, so
  // the first eight bytes can always be read.
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kTag = 15;
  static constexpr unsigned char kHeap = 0x80;
  static constexpr unsigned char kTree = 0x81;

  // A key of a parsed tree: `held` has room for a longer key and its zero
  // byte (the reader takes it from the tree's arena), unused for a short one.
  template <class Take>
  Key(Take&& take_held, std::string_view s) {
    if (s.size() <= kInline) {
      assign(s);
    } else {
      hold(static_cast<char*>(take_held(s.size() + 1)), s, kTree);
    }
  }

  bool is_inline() const noexcept { return bytes_[kTag] <= kInline; }
  void make_empty() noexcept {
    std::memset(bytes_, 0, sizeof bytes_);
    bytes_[kTag] = kInline;
  }
  const char* heap_data() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, bytes_ + 8, sizeof n);
    return n;
  }
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      make_empty();
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<unsigned char>(kInline - s.size());
      return;
    }
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("key too long");
    hold(new char[s.size() + 1], s, kHeap);
  }
  void hold(char* p, std::string_view s, unsigned char tag) noexcept {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    const auto n = static_cast<std::uint32_t>(s.size());
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + 8, &n, sizeof n);
    bytes_[kTag] = tag;
  }
  void release() noexcept {
    if (bytes_[kTag] == kHeap) delete[] heap_data();
  }

  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(Key) == 16);

}  // namespace quillmarsh::json

template <>
struct std::hash<quillmarsh::json::Key> {
  std::size_t operator()(const quillmarsh::json::Key& k) const noexcept { return std::hash<std::string_view>{}(k); }
};

