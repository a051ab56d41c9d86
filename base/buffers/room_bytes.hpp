#pragma once

// Bytes whose buffer grows into its new room without writing it first: for
// a buffer that is written whole right after it grows (a file read into it,
// bytes sealed into it) and kept from one use to the next, where a vector
// of bytes would zero every byte it grows into only to have it overwritten.
// Only the growth differs: the bytes a buffer holds are those put there;
// room it grows into is never read before it is written, and room past what
// was written is cut off again (resize to the length written).

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmarsh {

// std::allocator, except that an element made without a value is left
// default-initialised (for a byte, unwritten) rather than zeroed.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

using RoomBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace quillmarsh
