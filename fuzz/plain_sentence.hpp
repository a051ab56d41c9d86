#pragma once

// What a refusal the person reads must keep, whatever a remote party's or a
// peer's own words in it held.

#include <cstddef>
#include <string_view>

namespace quillmarsh::fuzz {

// A refusal as the person reads it: its sentence on one line, with no C0
// control, DEL or C1 control (U+0080 to U+009F), whatever the remote party's
// own text in it held.
inline bool is_plain_sentence(std::string_view sentence) {
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    const auto b = static_cast<unsigned char>(sentence[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < sentence.size() && static_cast<unsigned char>(sentence[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(sentence[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

template <class E>
bool said_plainly(const E& error) {
  if constexpr (requires { error.sentence(); }) {
    return !error.sentence().empty() && is_plain_sentence(error.sentence());
  } else if constexpr (requires { error.message(); }) {
    return !error.message().empty() && is_plain_sentence(error.message());
  } else {
    return !error.message.empty() && is_plain_sentence(error.message);
  }
}

}  // namespace quillmarsh::fuzz
