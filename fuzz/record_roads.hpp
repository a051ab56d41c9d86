#pragma once

// What every record reader of outside text must keep, whatever the bytes:
// a failure has a sentence; a record that reads from text also reads from
// the parsed value tree as the same record; and the record written out
// (compact, pretty, or as a value tree) reads back as the same record, the
// compact text byte for byte. Records compare by their compact text, since
// some hold secrets that have no equality of their own.

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// `read` is the reader under test, from text; it gives json::Read<T>.
template <class T, class ReadText>
void check_record_roads(const json::RecordDesc<T>& desc, std::string_view text, ReadText read) {
  auto record = read(text);
  if (!record) {
    check(!record.error().sentence().empty());
    return;
  }
  const std::string written = json::write_text(desc, *record);

  auto tree = json::parse(text);
  check(tree.has_value());
  auto from_tree = json::read_value(desc, std::move(*tree));
  check(from_tree && json::write_text(desc, *from_tree) == written);

  auto again = read(written);
  check(again && json::write_text(desc, *again) == written);

  auto pretty = read(json::write_pretty(desc, *record));
  check(pretty && json::write_text(desc, *pretty) == written);

  auto from_value = json::read_value(desc, json::to_value(desc, *record));
  check(from_value && json::write_text(desc, *from_value) == written);
}

}  // namespace quillmarsh::fuzz
