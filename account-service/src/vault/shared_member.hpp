#pragma once

// A member of the vault held as one object that nothing changes once it is
// made: every copy of a snapshot shares it, and a change puts a new object in
// its place. So a member that is the very object a store last wrote (the same
// address, held alive meanwhile) is that member unchanged: what was written
// or checked of it then holds now, without comparing it. This rests on the
// type alone: the object is reached only read-only, and the only ways to
// change a member make a new one.

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quillmarsh::account_service {

template <class T>
class SharedMember {
 public:
  SharedMember() : held_(std::make_shared<T>()) {}
  // A member made from its value (implicit, as a map's value is assigned).
  SharedMember(T value) : held_(std::make_shared<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  // A member moved from still holds its object: it is copied, never emptied.
  SharedMember(const SharedMember&) = default;
  SharedMember& operator=(const SharedMember&) = default;
  // A new object from a value. Taken by reference, so that in
  // `map[value.id] = std::move(value)` the value is moved only once the key
  // has been read (a conversion to a member would move it first).
  SharedMember& operator=(const T& value) {
    held_ = std::make_shared<T>(value);
    return *this;
  }
  SharedMember& operator=(T&& value) {
    held_ = std::make_shared<T>(std::move(value));
    return *this;
  }

  const T& operator*() const noexcept { return *held_; }
  const T* operator->() const noexcept { return held_.get(); }
  const T& get() const noexcept { return *held_; }
  operator const T&() const noexcept { return *held_; }  // NOLINT(google-explicit-constructor)

  // The member changed by `edit`, as a new object in this one's place: the
  // object before stays as it was for every copy that shares it.
  template <class Edit>
  void change(Edit&& edit) {
    T changed = *held_;
    std::forward<Edit>(edit)(changed);
    held_ = std::make_shared<T>(std::move(changed));
  }

  // Lets `wipe` clear what the object holds, when no other copy shares it
  // (a member read from a text that then failed to read, let go at once).
  // The object was made as a T, so changing it then is sound.
  template <class Wipe>
  void wipe_if_alone(Wipe&& wipe) noexcept {
    if (held_.use_count() == 1) std::forward<Wipe>(wipe)(const_cast<T&>(*held_));
  }

  // The object itself, for keeping it alive beside what was made of it.
  const std::shared_ptr<const T>& held() const noexcept { return held_; }
  bool is(const SharedMember& other) const noexcept { return held_ == other.held_; }

  friend bool operator==(const SharedMember& a, const SharedMember& b) {
    return a.held_ == b.held_ || *a.held_ == *b.held_;
  }

 private:
  // Never null; the object is made as a T and only ever reached as const.
  std::shared_ptr<const T> held_;
};

template <class T>
using SharedMemberMap = std::map<std::string, SharedMember<T>>;

}  // namespace quillmarsh::account_service
