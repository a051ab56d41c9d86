#pragma once

// Values worked out once per key and shared by every thread, bounded: the
// memo forgets everything it holds when it is full, so a process that meets
// many keys keeps at most `capacity` of them. The work itself is done by the
// caller outside the lock, so a slow computation never holds up lookups of
// other keys; two threads that miss the same key at once both compute it, and
// the first value remembered stays.
//
// A memo that may be reached at exit (by a thread still running, or by the
// destructor of another static) is made at its first use and never destroyed
// (`static auto* memo = new BoundedMemo(...)`): at exit the statics go in the
// reverse order of their making, so such a use would otherwise look up and
// write into a freed map.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmarsh {

template <class Key, class Value, class Compare = std::less<>>
class BoundedMemo {
 public:
  explicit BoundedMemo(std::size_t capacity) : capacity_(capacity) {}
  BoundedMemo(const BoundedMemo&) = delete;
  BoundedMemo& operator=(const BoundedMemo&) = delete;

  // The value remembered for `key`; a miss is counted.
  template <class K>
  std::optional<Value> find(const K& key) {
    std::lock_guard hold(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    ++misses_;
    return std::nullopt;
  }

  // Remembers `value` for `key`, first forgetting everything when full. A
  // key already remembered keeps its value.
  void remember(Key key, Value value) {
    std::lock_guard hold(mutex_);
    if (values_.size() >= capacity_) values_.clear();
    values_.emplace(std::move(key), std::move(value));
  }

  // The remembered value, or make()'s, which is then remembered: for a value
  // that depends on its key alone.
  template <class K, class Make>
  Value get_or_make(K&& key, Make&& make) {
    if (auto known = find(key)) return *std::move(known);
    Value value = std::forward<Make>(make)();
    remember(Key(std::forward<K>(key)), value);
    return value;
  }

  std::size_t size() const {
    std::lock_guard hold(mutex_);
    return values_.size();
  }

  // How many lookups found nothing.
  std::uint64_t misses() const {
    std::lock_guard hold(mutex_);
    return misses_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Value, Compare> values_;
  std::uint64_t misses_ = 0;
};

}  // namespace quillmarsh
