#pragma once

// The JSON value tree every reader and writer of the system shares, and the
// held form of a payload that arrived before the tag that says how to read it.
//
// Numbers keep the kind they were written as: a whole number without fraction
// or exponent is an unsigned 64-bit integer when it is 0 or more and a signed
// one when it is negative; everything else (a fraction, an exponent, `-0`, or a
// whole number outside both 64-bit ranges) is a double.
//
// An object keeps each key once, in ascending byte order of the keys, so a
// tree written as text lists keys sorted whatever order they were added in; a
// key added again replaces the earlier value.
//
// Objects are one sorted array of members rather than a node per member: a
// tree is built once and read many times, and the array costs one allocation
// per object and a third of the memory; keys are the 16-byte Key, not a
// std::string, since most of a tree is members. A tree read from text takes
// its pieces from one arena (see Value), so that freeing it is a few frees.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/sanitized_build.hpp"
#include "base/json/key.hpp"
#include "base/json/short_text.hpp"

namespace quillmarsh::json {

enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

// How a reader family words what it found. Most records say "null" for a JSON
// null; a few families word it "unit value". Everything else is shared.
enum class Wording { standard, unit_value };


class Value;
class TextReader;
class Array;
class Object;

namespace detail {

// Overwrites n bytes at p with zeros, kept by the compiler.
void clear_bytes(void* p, std::size_t n) noexcept;

// The storage of one parsed tree: its longer strings and its arrays' and
// objects' elements are cut from a few large blocks, in order, and freed
// together with the tree's root. Nothing is freed on its own, so a tree of a
// hundred thousand members is gone in a few frees rather than one per piece.
// What the blocks held is overwritten before they go back to the heap: a
// tree may hold secret text, and its arena is the one copy of it that no
// owner's wipe reaches when a read fails halfway.
class Arena {
 public:
  // `expected` is about how much the tree will take: the size of its first
  // block.
  static Arena* make(std::size_t expected);
  static void release(Arena* arena) noexcept;

  void* allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(end_ - cursor_) < bytes + kRedZone) return allocate_slow(bytes);
    void* out = cursor_;
    cursor_ += bytes + kRedZone;
    if constexpr (QM_SANITIZED_BUILD) open(out, bytes);
    return out;
  }
  // A piece the tree no longer uses (an array that moved to a larger one):
  // its bytes stay until the tree goes, but are never to be read again.
  static void abandon(void* at, std::size_t bytes) noexcept;

 private:
  static constexpr std::size_t kAlign = 8;
  // In sanitized builds each piece is followed by bytes the sanitizer
  // reports when touched, as it would the end of a block of its own.
  static constexpr std::size_t kRedZone = QM_SANITIZED_BUILD ? 16 : 0;
  // Aligned so that the arena's record (the first piece of the first block)
  // leaves a pointer to it four flag bits (see Slots).
  struct alignas(16) Block {
    Block* next;
    std::size_t size;
    char* used_end;  // how far pieces were cut from it, once left for a next one
  };
  Arena() = default;
  void* allocate_slow(std::size_t bytes);
  // In sanitized builds a block's bytes are closed until handed out.
  static void open(void* at, std::size_t bytes) noexcept;

  Block* blocks_ = nullptr;
  Block* current_ = nullptr;  // the block the cursor is in
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::size_t total_ = 0;
};

// The elements of an array or the members of an object: a length and a
// capacity over one buffer, from the heap or from a tree's arena. Elements
// are moved between buffers byte for byte (a Value, a Key and their pair
// hold no pointer into themselves), so growing never runs a Value's move,
// which copies a piece of a parsed tree (see Value).
template <class T>
class Slots {
 public:
  Slots() noexcept = default;
  Slots(const Slots& other) { copy_from(other); }
  Slots(Slots&& other) noexcept;
  Slots& operator=(const Slots& other) {
    if (this != &other) {
      Slots copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Slots& operator=(Slots&& other) noexcept;
  ~Slots() { destroy(); }

  // Every way to an element that may change it goes through the non-const
  // accessors, which take from a root the mark that its tree is as read.
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T* data() noexcept {
    touch();
    return data_;
  }
  T* begin() noexcept {
    touch();
    return data_;
  }
  T* end() noexcept {
    touch();
    return data_ + size_;
  }

  void reserve(std::size_t n);
  void clear() noexcept {
    touch();
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    size_ = 0;
  }
  template <class... Args>
  T& emplace_back(Args&&... args);
  template <class... Args>
  T* emplace(T* at, Args&&... args);
  T* erase(T* first, T* last) noexcept;
  void pop_back() noexcept {
    touch();
    data_[--size_].~T();
  }
  // Moves the elements to a buffer of their own (see Object::relocated).
  void move_to_new_buffer();

  // Whether the elements (and so what they hold) belong to a parsed tree
  // other than as its root: such a container is copied, not taken, when moved.
  bool in_tree() const noexcept { return (word_ & kInTree) != 0; }
  bool owns_arena() const noexcept { return arena() != nullptr; }

 private:
  friend class quillmarsh::json::TextReader;
  friend class quillmarsh::json::Value;
  static constexpr std::uintptr_t kInTree = 1;
  static constexpr std::uintptr_t kInArena = 2;
  // A root whose whole tree is as it was read: every piece lies in its
  // arena, so freeing the arena frees the tree, and no element's destructor
  // needs to run. Any change goes through a non-const accessor, which drops
  // the mark; from then on the tree is walked when it goes, for whatever was
  // added to it from the heap.
  static constexpr std::uintptr_t kAsRead = 4;
  // The buffer is overwritten before it goes back to the heap (the reader's
  // own stacks, which hold the pieces of a tree being read).
  static constexpr std::uintptr_t kClearOnRelease = 8;
  static constexpr std::uintptr_t kFlags = 15;

  bool in_arena() const noexcept { return (word_ & kInArena) != 0; }
  bool as_read() const noexcept { return (word_ & kAsRead) != 0; }
  void touch() noexcept { word_ &= ~kAsRead; }
  void clear_on_release() noexcept { word_ |= kClearOnRelease; }
  Arena* arena() const noexcept { return reinterpret_cast<Arena*>(word_ & ~kFlags); }
  // A buffer of `n` elements from `arena`, the tree's (elements in the tree).
  void adopt_tree_buffer(T* data, std::size_t n) noexcept {
    data_ = data;
    size_ = capacity_ = static_cast<std::uint32_t>(n);
    word_ = kInTree | kInArena;
  }
  // The root of a parsed tree takes the arena: freed with it. The tree is as
  // read: all of it lies in the arena.
  void take_root(Arena* arena) noexcept {
    word_ = (word_ & kInArena) | kAsRead | reinterpret_cast<std::uintptr_t>(arena);
  }
  void copy_from(const Slots& other);
  void grow(std::size_t at_least);
  // Moves the elements byte for byte to a heap buffer of `n`.
  void move_to_heap_buffer(std::size_t n);
  void release_buffer() noexcept;
  void delete_heap_buffer() noexcept;
  void destroy() noexcept;
  void forget() noexcept {
    data_ = nullptr;
    size_ = capacity_ = 0;
    word_ = 0;
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uintptr_t word_ = 0;
};

}  // namespace detail

// The text of a string value: 24 bytes, up to 23 bytes of text inline, a
// longer one in one allocation of its own or, in a parsed tree, in the tree's
// arena. It reads as a string (see detail::ShortText).
class String : public detail::ShortText<String, 24> {
 public:
  String() noexcept = default;
  explicit String(std::string_view s) : ShortText(s) {}
  String& operator=(std::string_view s) { return *this = String(s); }
  String& operator=(const std::string& s) { return *this = String(s); }
  String& operator=(const char* s) { return *this = String(std::string_view(s)); }

  // Its bytes changed where they are held (the length stays), and edits
  // that change the length, which make the string anew.
  using ShortText::begin;
  using ShortText::end;
  using ShortText::operator[];
  using ShortText::front;
  using ShortText::back;
  char* begin() noexcept { return bytes(); }
  char* end() noexcept { return bytes() + size(); }
  char& operator[](size_type i) noexcept { return bytes()[i]; }
  char& front() noexcept { return bytes()[0]; }
  char& back() noexcept { return bytes()[size() - 1]; }
  String& operator+=(std::string_view s) { return *this = str().append(s); }
  String& operator+=(char c) { return *this = str() + c; }
  void push_back(char c) { *this += c; }
  void pop_back() { *this = view().substr(0, size() - 1); }
  String& insert(size_type pos, std::string_view s) { return *this = str().insert(pos, s); }
  void clear() noexcept { *this = String(); }

  // Overwrites the text with zero bytes where it is held (inline, its own
  // allocation or its tree's arena) and leaves the string empty: for a secret
  // that was read out of a tree.
  void wipe() noexcept;

 private:
  friend class ShortText;
  friend class TextReader;
  friend class Value;
  static constexpr const char* kTooLong = "JSON string too long";

  // A string of a parsed tree, its text in the tree's arena when long.
  String(detail::Arena& arena, std::string_view s)
      : ShortText([&arena](std::size_t n) { return arena.allocate(n); }, s) {}
};

static_assert(sizeof(String) == 24);

// The elements of an array. The interface is the part of a vector's that
// the system uses; iterators are pointers, valid until the next insertion
// or erasure.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  Array(size_type n, const Value& item);
  template <class It>
    requires(!std::is_integral_v<It>)
  Array(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  // From a vector the caller built.
  Array(std::vector<Value> items);

  iterator begin() noexcept { return slots_.begin(); }
  iterator end() noexcept { return slots_.end(); }
  const_iterator begin() const noexcept { return slots_.begin(); }
  const_iterator end() const noexcept { return slots_.end(); }
  const_iterator cbegin() const noexcept { return slots_.begin(); }
  const_iterator cend() const noexcept { return slots_.end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  size_type size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.size() == 0; }
  Value* data() noexcept { return slots_.data(); }
  const Value* data() const noexcept { return slots_.data(); }
  // (Defined below Value: an element needs the complete Value.)
  Value& operator[](size_type i) noexcept;
  const Value& operator[](size_type i) const noexcept;
  Value& at(size_type i);
  const Value& at(size_type i) const;
  Value& front() noexcept;
  const Value& front() const noexcept;
  Value& back() noexcept;
  const Value& back() const noexcept;

  void reserve(size_type n) { slots_.reserve(n); }
  void clear() noexcept { slots_.clear(); }
  void push_back(const Value& item);
  void push_back(Value&& item);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back() noexcept { slots_.pop_back(); }
  iterator insert(const_iterator at, Value item);
  iterator erase(const_iterator at) noexcept;
  iterator erase(const_iterator first, const_iterator last) noexcept;
  void resize(size_type n);

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend class TextReader;
  friend class Value;
  detail::Slots<Value> slots_;
};

// The members of an object, sorted by key in byte order, each key once. The
// interface is the part of an ordered map's that the system uses; an
// iterator or reference into it stays valid only until the next insertion or
// erasure (unlike a map's), so code that adds members looks them up afresh.
class Object {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using Members = std::vector<value_type>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using size_type = std::size_t;

  Object() noexcept = default;
  // As a map built from a list: the first of two equal keys is kept.
  Object(std::initializer_list<value_type> members);

  // Members in any order; a later member replaces an earlier one with the
  // same key (how a reader keeps the last of repeated keys).
  static Object from_members(Members members);

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.begin(); }
  const_iterator cend() const noexcept { return members_.end(); }
  size_type size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.size() == 0; }
  void clear() noexcept { members_.clear(); }
  void reserve(size_type n) { members_.reserve(n); }

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_type count(std::string_view key) const;
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);

  // Adds the member unless the key is there (then nothing changes).
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args);
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value);
  std::pair<iterator, bool> insert(value_type member);
  // Adds the member or replaces the value under the key.
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);

  size_type erase(std::string_view key);
  iterator erase(const_iterator it);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class TextReader;
  friend class Value;
  // Where a member is about to be added or removed. In sanitized builds the
  // members first move to a new buffer, so that a reference held across any
  // insertion or erasure is reported as a use after free by every test that
  // makes one, not only when the buffer happens to grow.
  iterator relocated(const_iterator at);

  detail::Slots<value_type> members_;
};

// One JSON value. A value read from text is a tree whose longer strings and
// whose containers' elements lie in one arena its root owns (see
// detail::Arena); values built in code hold their own allocations. Moving
// the root of a parsed tree takes the arena with it; moving a value from
// inside a parsed tree copies it, so that no value outlives the arena it
// points into, and a tree's pieces never pin its arena past the tree.
class Value {
 public:
  using Array = json::Array;
  using Object = json::Object;

  // A scalar's whole word is set, so copying it copies no unset byte.
  Value() noexcept : u_(0), kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : u_(0), kind_(Kind::null) {}
  Value(bool b) noexcept : u_(0), kind_(Kind::boolean) { b_ = b; }
  Value(std::uint64_t u) noexcept : kind_(Kind::unsigned_integer) { u_ = u; }
  // A signed integer keeps the unsigned kind when it is not negative.
  Value(std::int64_t i) noexcept {
    if (i < 0) {
      kind_ = Kind::negative_integer;
      i_ = i;
    } else {
      kind_ = Kind::unsigned_integer;
      u_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) noexcept : Value(static_cast<std::uint64_t>(u)) {}
  Value(double d) noexcept : kind_(Kind::floating) { d_ = d; }
  Value(const std::string& s) : kind_(Kind::string) { new (&s_) String(std::string_view(s)); }
  Value(std::string_view s) : kind_(Kind::string) { new (&s_) String(s); }
  Value(const char* s) : kind_(Kind::string) { new (&s_) String(std::string_view(s)); }
  Value(String s) noexcept : kind_(Kind::string) { new (&s_) String(std::move(s)); }
  Value(Array a) noexcept : kind_(Kind::array) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept : kind_(Kind::object) { new (&o_) Object(std::move(o)); }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_integer() const noexcept {
    return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer;
  }

  // Accessors for the kind the caller has checked (std::bad_variant_access
  // for another kind).
  bool as_bool() const { return check(Kind::boolean).b_; }
  std::uint64_t as_unsigned() const { return check(Kind::unsigned_integer).u_; }
  std::int64_t as_negative() const { return check(Kind::negative_integer).i_; }
  double as_double() const { return check(Kind::floating).d_; }
  const String& as_string() const { return check(Kind::string).s_; }
  String& as_string() { return const_cast<String&>(check(Kind::string).s_); }
  const Array& as_array() const { return check(Kind::array).a_; }
  Array& as_array() { return const_cast<Array&>(check(Kind::array).a_); }
  const Object& as_object() const { return check(Kind::object).o_; }
  Object& as_object() { return const_cast<Object&>(check(Kind::object).o_); }

  // The member under `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class TextReader;
  template <class T>
  friend class detail::Slots;

  // A string of a parsed tree (made by the reader).
  Value(detail::Arena& arena, std::string_view s) : kind_(Kind::string) { new (&s_) String(arena, s); }

  const Value& check(Kind k) const {
    if (kind_ != k) wrong_kind();
    return *this;
  }
  [[noreturn]] static void wrong_kind();
  // Whether moving this value must copy it: a piece of a parsed tree.
  bool in_tree() const noexcept;
  void destroy() noexcept;

  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    String s_;
    Array a_;
    Object o_;
  };
  Kind kind_;
};

static_assert(sizeof(Value) == 32);

// --- Slots ---------------------------------------------------------------

namespace detail {

template <class T>
Slots<T>::Slots(Slots&& other) noexcept {
  if (other.in_tree()) {
    copy_from(other);
  } else {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    word_ = other.word_;
    other.forget();
  }
}

template <class T>
Slots<T>& Slots<T>::operator=(Slots&& other) noexcept {
  if (this == &other) return *this;
  // Taken first: `other` may lie inside what this one frees.
  Slots taken(std::move(other));
  destroy();
  data_ = taken.data_;
  size_ = taken.size_;
  capacity_ = taken.capacity_;
  word_ = taken.word_;
  taken.forget();
  return *this;
}

template <class T>
void Slots<T>::copy_from(const Slots& other) {
  forget();
  if (other.size_ == 0) return;
  data_ = static_cast<T*>(::operator new(sizeof(T) * other.size_));
  capacity_ = other.size_;
  try {
    for (; size_ < other.size_; ++size_) new (data_ + size_) T(other.data_[size_]);
  } catch (...) {
    destroy();
    forget();
    throw;
  }
}

template <class T>
void Slots<T>::delete_heap_buffer() noexcept {
  if (data_ == nullptr) return;
  if ((word_ & kClearOnRelease) != 0) clear_bytes(data_, sizeof(T) * capacity_);
  ::operator delete(data_);
}

template <class T>
void Slots<T>::release_buffer() noexcept {
  if (data_ == nullptr) return;
  if (in_arena()) {
    Arena::abandon(data_, sizeof(T) * capacity_);
  } else {
    delete_heap_buffer();
  }
}

template <class T>
void Slots<T>::destroy() noexcept {
  // A tree as read holds nothing outside its arena: no element needs its
  // destructor (a walk over every piece of a large tree that has long left
  // the cache).
  if (!as_read()) {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
  }
  // A root frees its arena, and with it its buffer if that lies there.
  if (Arena* owned = arena()) {
    if (!in_arena()) delete_heap_buffer();
    Arena::release(owned);
  } else if (!in_arena()) {
    delete_heap_buffer();
  }
}

template <class T>
void Slots<T>::grow(std::size_t at_least) {
  if (at_least > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many JSON elements");
  std::size_t n = std::max<std::size_t>({at_least, std::size_t{4}, std::size_t{capacity_} * 2});
  n = std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max());
  // A larger buffer always comes from the heap: a tree that grows after it
  // was read does not grow its arena.
  move_to_heap_buffer(n);
}

template <class T>
void Slots<T>::move_to_heap_buffer(std::size_t n) {
  T* fresh = static_cast<T*>(::operator new(sizeof(T) * n));
  if (size_ != 0) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data_), sizeof(T) * size_);
  release_buffer();
  data_ = fresh;
  capacity_ = static_cast<std::uint32_t>(n);
  word_ &= ~kInArena;
}

template <class T>
void Slots<T>::reserve(std::size_t n) {
  touch();
  if (n > capacity_) grow(n);
}

template <class T>
void Slots<T>::move_to_new_buffer() {
  move_to_heap_buffer(std::max<std::size_t>(std::size_t{size_} + 1, 4));
}

template <class T>
template <class... Args>
T& Slots<T>::emplace_back(Args&&... args) {
  touch();
  if (size_ < capacity_) {
    T* at = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  // Made before growing: the arguments may refer to an element.
  alignas(T) unsigned char made[sizeof(T)];
  T* item = new (made) T(std::forward<Args>(args)...);
  try {
    grow(std::size_t{size_} + 1);
  } catch (...) {
    item->~T();
    throw;
  }
  std::memcpy(static_cast<void*>(data_ + size_), made, sizeof(T));
  return data_[size_++];
}

template <class T>
template <class... Args>
T* Slots<T>::emplace(T* at, Args&&... args) {
  touch();
  const std::size_t offset = static_cast<std::size_t>(at - data_);
  alignas(T) unsigned char made[sizeof(T)];
  T* item = new (made) T(std::forward<Args>(args)...);
  if (size_ == capacity_) {
    try {
      grow(std::size_t{size_} + 1);
    } catch (...) {
      item->~T();
      throw;
    }
  }
  T* slot = data_ + offset;
  std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot), sizeof(T) * (size_ - offset));
  std::memcpy(static_cast<void*>(slot), made, sizeof(T));
  ++size_;
  return slot;
}

template <class T>
T* Slots<T>::erase(T* first, T* last) noexcept {
  touch();
  if (first == last) return first;
  for (T* p = first; p != last; ++p) p->~T();
  std::memmove(static_cast<void*>(first), static_cast<const void*>(last),
               sizeof(T) * static_cast<std::size_t>(end() - last));
  size_ -= static_cast<std::uint32_t>(last - first);
  return first;
}

}  // namespace detail

// --- Array ---------------------------------------------------------------

inline Value& Array::operator[](size_type i) noexcept { return slots_.data()[i]; }
inline const Value& Array::operator[](size_type i) const noexcept { return slots_.data()[i]; }
inline Value& Array::front() noexcept { return slots_.data()[0]; }
inline const Value& Array::front() const noexcept { return slots_.data()[0]; }
inline Value& Array::back() noexcept { return slots_.data()[size() - 1]; }
inline const Value& Array::back() const noexcept { return slots_.data()[size() - 1]; }
inline void Array::push_back(const Value& item) { slots_.emplace_back(item); }
inline void Array::push_back(Value&& item) { slots_.emplace_back(std::move(item)); }
template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  return slots_.emplace_back(std::forward<Args>(args)...);
}
inline Array::iterator Array::insert(const_iterator at, Value item) {
  return slots_.emplace(const_cast<Value*>(at), std::move(item));
}
inline Array::iterator Array::erase(const_iterator at) noexcept {
  return slots_.erase(const_cast<Value*>(at), const_cast<Value*>(at) + 1);
}
inline Array::iterator Array::erase(const_iterator first, const_iterator last) noexcept {
  return slots_.erase(const_cast<Value*>(first), const_cast<Value*>(last));
}

// --- Object --------------------------------------------------------------

inline Object::size_type Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline Object::iterator Object::erase(const_iterator it) {
  value_type* at = relocated(it);
  return members_.erase(at, at + 1);
}

template <class K, class V>
std::pair<Object::iterator, bool> Object::emplace(K&& key, V&& value) {
  return try_emplace(std::forward<K>(key), std::forward<V>(value));
}

inline Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(begin(), end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

inline Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(begin(), end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

// A small object is looked through in order, each key's length compared
// first: most keys differ from the one sought in length, so this costs less
// than a search that compares texts at each step. Keys are unique, so both
// find the same member.
inline constexpr std::size_t kObjectLookedThrough = 8;

inline Object::const_iterator Object::find(std::string_view key) const {
  if (size() <= kObjectLookedThrough) {
    for (const value_type& m : *this) {
      const std::string_view k(m.first);
      if (k == key) return &m;
    }
    return end();
  }
  auto it = lower_bound(key);
  return it != end() && it->first == key ? it : end();
}

inline Object::iterator Object::find(std::string_view key) {
  return begin() + (std::as_const(*this).find(key) - cbegin());
}

inline std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return try_emplace(std::move(member.first), std::move(member.second));
}

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

inline Object::iterator Object::relocated(const_iterator at) {
  const auto offset = at - members_.begin();
#if QM_SANITIZED_BUILD
  members_.move_to_new_buffer();
#endif
  return members_.begin() + offset;
}

template <class K, class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(K&& key, Args&&... args) {
  auto it = lower_bound(std::string_view(key));
  if (it != end() && it->first == std::string_view(key)) return {it, false};
  it = members_.emplace(relocated(it), std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
  return {it, true};
}

template <class K, class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(K&& key, V&& value) {
  auto it = lower_bound(std::string_view(key));
  if (it != end() && it->first == std::string_view(key)) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  it = members_.emplace(relocated(it), std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
  return {it, true};
}

// --- Value ---------------------------------------------------------------

inline bool Value::in_tree() const noexcept {
  switch (kind_) {
    case Kind::string: return s_.in_tree();
    case Kind::array: return a_.slots_.in_tree();
    case Kind::object: return o_.members_.in_tree();
    default: return false;
  }
}

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: s_.~String(); break;
    case Kind::array: a_.~Array(); break;
    case Kind::object: o_.~Object(); break;
    default: break;
  }
}

inline Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::string: new (&s_) String(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
    default: u_ = other.u_; break;
  }
}

inline Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  switch (kind_) {
    case Kind::string: new (&s_) String(std::move(other.s_)); break;
    case Kind::array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::object: new (&o_) Object(std::move(other.o_)); break;
    default: u_ = other.u_; break;
  }
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Taken first: `other` may lie inside this value.
  Value taken(std::move(other));
  destroy();
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&taken), sizeof(Value));
  taken.kind_ = Kind::null;
  return *this;
}

// A payload held as it came: like a Value, but an object keeps its members in
// arrival order with repeated keys kept, so that reading it later behaves as
// reading the text would have (a repeated field is still a duplicate).
class Held {
 public:
  using Array = std::vector<Held>;
  using Members = std::vector<std::pair<std::string, Held>>;

  Held() = default;
  Held(std::nullptr_t) {}
  Held(bool b) : data_(b) {}
  Held(std::uint64_t u) : data_(u) {}
  Held(std::int64_t i) : data_(i) {}
  Held(double d) : data_(d) {}
  Held(std::string s) : data_(std::move(s)) {}
  Held(Array a) : data_(std::move(a)) {}
  Held(Members m) : data_(std::move(m)) {}
  // A held payload carries a request's secrets (passphrases, keys) as they
  // came: a string's bytes are cleared before its storage is let go, when a
  // payload is dropped, replaced or moved from.
  Held(const Held&) = default;
  Held(Held&&) noexcept = default;
  Held& operator=(const Held& other);
  Held& operator=(Held&& other) noexcept;
  ~Held();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Members& as_object() { return std::get<Members>(data_); }
  const Members& as_object() const { return std::get<Members>(data_); }

  friend bool operator==(const Held&, const Held&) = default;

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Members>;
  static void clear_text(Data& data) noexcept;

  Data data_;
};

// The found-word of a value in failure messages: "null" (or "unit value"),
// "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& v, Wording wording = Wording::standard);
std::string describe(const Held& v, Wording wording = Wording::standard);

// Pieces of the found-words, for readers that meet a token rather than a tree.
std::string describe_null(Wording wording);
std::string describe_bool(bool b);
std::string describe_unsigned(std::uint64_t u);
std::string describe_negative(std::int64_t i);
std::string describe_double(double d);
std::string describe_string(std::string_view s);

// A double in its shortest round-trip form, with ".0" on whole numbers and an
// exponent only for very large or very small magnitudes ("2.5", "2.0",
// "1e300", "-0.0"). Used in found-words and by the writers.
std::string format_double(double d);

// A held payload as a value tree (objects sorted, the later duplicate wins).
Value to_value(const Held& held);

}  // namespace quillmarsh::json
