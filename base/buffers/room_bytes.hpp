#pragma once

// Bytes whose buffer grows into its new room without writing it first: for
// a buffer that is written whole right after it grows (a file read into it,
// bytes sealed into it) and kept from one use to the next, where a vector
// of bytes would zero every byte it grows into only to have it overwritten.
// Only the growth differs: the bytes a buffer holds are those put there;
// room it grows into is never read before it is written, and room past what
// was written is cut off again (resize to the length written).
//
// A room of a page or more starts at a page boundary. Such a room is where
// a file is read into from the page cache, whose pages start at page
// boundaries; from the C library it would start 16 bytes past one, and on
// some processors the bulk copy the kernel and the C library make (rep
// movsb) runs several times slower when its target lies just past its
// source's offset within a page: a read of a 512 KiB vault file into such
// a room took 0.19 ms in place of 0.025 ms.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmarsh {

// std::allocator, except that an element made without a value is left
// default-initialised (for a byte, unwritten) rather than zeroed, and that
// room of a page or more starts at a page boundary. It is an allocator of
// its own, not one derived from std::allocator, so that no way of taking
// room that std::allocator has or gains (allocate_at_least) passes by the
// page's.
template <class T>
struct DefaultInitAllocator {
  using value_type = T;
  static constexpr std::size_t kPageBytes = 4096;

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if (!page_sized(n)) return std::allocator<T>().allocate(n);
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kPageBytes}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!page_sized(n)) return std::allocator<T>().deallocate(p, n);
    ::operator delete(p, std::align_val_t{kPageBytes});
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }

  friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator&) noexcept { return true; }

 private:
  static constexpr bool page_sized(std::size_t n) noexcept { return n >= kPageBytes / sizeof(T); }
};

using RoomBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// The library copies into a vector whose allocator is not its own one
// element at a time (through the allocator's construct), so a room is grown
// and filled here with block copies instead: room for `capacity` bytes,
// keeping what it holds.
inline void reserve_room(RoomBytes& room, std::size_t capacity) {
  if (room.capacity() >= capacity) return;
  RoomBytes grown;
  grown.reserve(capacity);
  grown.resize(room.size());  // grown into, not written
  if (!room.empty()) std::memcpy(grown.data(), room.data(), room.size());
  room.swap(grown);
}
// `room` holding a copy of `bytes` (which lie elsewhere), in room for at
// least `capacity` bytes.
inline void fill_room(RoomBytes& room, std::span<const std::uint8_t> bytes, std::size_t capacity = 0) {
  room.clear();
  reserve_room(room, std::max(capacity, bytes.size()));
  room.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
}

}  // namespace quillmarsh
