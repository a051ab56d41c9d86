#pragma once

// The key of an object member: 16 bytes, against a std::string's 32. Keys are
// short (field names), so up to 15 bytes live inline and a longer key takes
// one allocation of exactly its length, or in a tree read from text a piece
// of the tree's arena (see Value). A tree is mostly members, so half the key
// is about a fifth of the tree.
//
// It reads as a string (see detail::ShortText).

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/short_text.hpp"

namespace quillmarsh::json {

class TextReader;
namespace detail {
template <class T>
class Slots;
}

class Key : public detail::ShortText<Key, 16> {
 public:
  Key() noexcept = default;
  Key(std::string_view s) : ShortText(s) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const char* s) : Key(std::string_view(s)) {}
  Key& operator=(std::string_view s) { return *this = Key(s); }

  // The first eight bytes as one number that orders as the bytes do, a
  // shorter key padded with zero bytes: keys that differ in it are ordered
  // by it alone; keys equal in it are compared whole.
  std::uint64_t leading_bytes() const noexcept {
    std::uint64_t lead;
    std::memcpy(&lead, data(), sizeof lead);
    if constexpr (std::endian::native == std::endian::little) lead = std::byteswap(lead);
    return lead;
  }

 private:
  friend class ShortText;
  friend class TextReader;
  template <class T>
  friend class detail::Slots;
  static constexpr const char* kTooLong = "key too long";

  // A key of a parsed tree (the reader gives it the tree's arena).
  template <class Take>
  Key(Take&& take_held, std::string_view s) : ShortText(std::forward<Take>(take_held), s) {}
};

static_assert(sizeof(Key) == 16);

}  // namespace quillmarsh::json

template <>
struct std::hash<quillmarsh::json::Key> {
  std::size_t operator()(const quillmarsh::json::Key& k) const noexcept { return std::hash<std::string_view>{}(k); }
};

