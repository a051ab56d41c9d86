#pragma once

// The bytes of a key or a string of the value tree, `N` bytes in all: up to
// N-1 bytes of text live inline, a longer text in one allocation of exactly
// its length or, in a tree read from text, in the tree's arena (see Value).
//
// It reads as a string: it converts to std::string_view and std::string,
// compares with anything that converts to std::string_view, and is always
// followed by a zero byte (c_str()). A text held in a tree's arena is copied,
// not taken, when moved, so that nothing outlives the arena it points into.
//
// Key and String are this with what each adds; `Derived` is the one it is,
// so that comparisons and concatenations take and give it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::json::detail {

template <class Derived, std::size_t N>
class ShortText {
 public:
  using size_type = std::size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr size_type npos = std::string_view::npos;

  const char* data() const noexcept { return is_inline() ? reinterpret_cast<const char*>(bytes_) : held_data(); }
  const char* c_str() const noexcept { return data(); }
  size_type size() const noexcept { return is_inline() ? kInline - bytes_[kTag] : held_size(); }
  size_type length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_type i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  // The string_view reading functions callers of a string use.
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  size_type find(std::string_view s, size_type pos = 0) const noexcept { return view().find(s, pos); }
  size_type find(char c, size_type pos = 0) const noexcept { return view().find(c, pos); }
  size_type rfind(char c, size_type pos = npos) const noexcept { return view().rfind(c, pos); }
  size_type find_first_not_of(std::string_view s, size_type pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  size_type find_first_of(std::string_view s, size_type pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  std::string substr(size_type pos, size_type n = npos) const { return std::string(view().substr(pos, n)); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) noexcept {
    return a.view() <=> b.view();
  }
  friend bool operator==(const Derived& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Derived& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend bool operator==(const Derived& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Derived& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend bool operator==(const Derived& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Derived& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const Derived& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(std::string_view a, const Derived& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Derived& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const char* a, const Derived& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Derived& a, const std::string& b) { return a.str().append(b); }
  friend std::string operator+(const std::string& a, const Derived& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(std::string&& a, const Derived& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const Derived& a, char b) { return a.str() + b; }
  friend std::string operator+(char a, const Derived& b) { return std::string(1, a).append(b.view()); }
  friend std::string& operator+=(std::string& a, const Derived& b) { return a.append(b.view()); }

  friend std::ostream& operator<<(std::ostream& out, const Derived& t) { return out << t.view(); }

 protected:
  ShortText() noexcept { make_empty(); }
  explicit ShortText(std::string_view s) { assign(s); }
  ShortText(const ShortText& other) { assign(other.view()); }
  ShortText(ShortText&& other) noexcept {
    if (other.in_tree()) {
      assign(other.view());
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.make_empty();
    }
  }
  ShortText& operator=(const ShortText& other) {
    if (this != &other) *this = ShortText(other.view());
    return *this;
  }
  ShortText& operator=(ShortText&& other) noexcept {
    if (this != &other) {
      // Taken first: a text of a tree is copied, and `other` may be this.
      ShortText taken(std::move(other));
      release();
      std::memcpy(bytes_, taken.bytes_, sizeof bytes_);
      taken.make_empty();
    }
    return *this;
  }
  ~ShortText() { release(); }

  // A text of a parsed tree: `take_held(n)` gives n bytes of the tree's
  // arena, for a text too long to live inline.
  template <class Take>
  ShortText(Take&& take_held, std::string_view s) {
    if (assign_inline(s)) return;
    check_length(s);
    hold(static_cast<char*>(take_held(s.size() + 1)), s, kTree);
  }

  // bytes_[N-1] is the tag: for an inline text, N-1 minus its length, so
  // that a text of N-1 bytes ends in the zero byte; kHeap or kTree for a text
  // held elsewhere (its own allocation, or its tree's arena), whose pointer
  // is in bytes 0-7 and its length in bytes 8-11. An inline text's bytes
  // after its end are all zero, and a text held elsewhere is longer than N-1
  // bytes, so the first eight bytes can always be read.
  static constexpr std::size_t kInline = N - 1;
  static constexpr std::size_t kTag = N - 1;
  static constexpr unsigned char kHeap = 0x80;
  static constexpr unsigned char kTree = 0x81;

  bool is_inline() const noexcept { return bytes_[kTag] <= kInline; }
  bool in_tree() const noexcept { return bytes_[kTag] == kTree; }
  // The bytes, to be changed where they are held (the length stays).
  char* bytes() noexcept { return const_cast<char*>(data()); }
  void make_empty() noexcept {
    std::memset(bytes_, 0, sizeof bytes_);
    bytes_[kTag] = kInline;
  }
  void release() noexcept {
    if (bytes_[kTag] == kHeap) delete[] held_data();
  }
  void assign(std::string_view s) {
    if (assign_inline(s)) return;
    check_length(s);
    hold(new char[s.size() + 1], s, kHeap);
  }

 private:
  static_assert(N >= 16 && N - 1 < kHeap);

  static void check_length(std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error(Derived::kTooLong);
  }
  const char* held_data() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t held_size() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, bytes_ + 8, sizeof n);
    return n;
  }
  bool assign_inline(std::string_view s) noexcept {
    if (s.size() > kInline) return false;
    make_empty();
    if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
    bytes_[kTag] = static_cast<unsigned char>(kInline - s.size());
    return true;
  }
  void hold(char* p, std::string_view s, unsigned char tag) noexcept {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    const auto n = static_cast<std::uint32_t>(s.size());
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + 8, &n, sizeof n);
    bytes_[kTag] = tag;
  }

  alignas(8) unsigned char bytes_[N];
};

}  // namespace quillmarsh::json::detail
