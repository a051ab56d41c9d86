#pragma once

// Failures are values: every operation returns std::expected of its result and
// its subsystem's error. An error type is an enum class of cases (plus detail
// where a sentence carries one) with a `sentence()` giving the fixed text.

#include <expected>
#include <string>
#include <utility>

namespace quillmarsh {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

// An error that is nothing but its user-facing sentence, for the places whose
// failures are fixed texts with no case to branch on.
struct Failure {
  std::string message;
  const std::string& sentence() const { return message; }
  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline unexpected<Failure> fail(std::string message) { return unexpected<Failure>(Failure{std::move(message)}); }

}  // namespace quillmarsh
