#pragma once

// Secret-bearing answers written whole into one buffer. A string that grows
// while it is written moves its bytes to a larger block and frees the old
// one as it is, so every step of growth would leave a copy of what was
// written so far (private keys, a transfer's confirmation secret) in freed
// memory. The text's length is counted first and the buffer reserved for
// it (with room to spare), so it never grows; the counting copy is wiped.

#include <string>

#include "base/json/length.hpp"
#include "base/json/record.hpp"
#include "core/custody/portable_records.hpp"

namespace quillmarsh::custody_helper {

template <class T>
std::string write_secret_text(const json::RecordDesc<T>& desc, const T& record) {
  json::Value counted = json::to_value(desc, record);
  const std::size_t length = json::compact_length(counted);
  custody::zeroize_json_value(counted);
  std::string out;
  out.reserve(length + length / 8 + 64);
  json::write_text(desc, record, out);
  return out;
}

}  // namespace quillmarsh::custody_helper
