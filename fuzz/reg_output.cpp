// Reads arbitrary bytes as the output of the registry query tool. A value
// found must come from the first line that names REG_SZ, be non-empty valid
// UTF-8 without white space at either end, and lie inside the input. A value
// printed the way the tool prints one must read back as itself. UTF-8 and
// Unicode's white space are judged by the target's own decoder and table
// (fuzz/text_rules.hpp), not the reader's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/registry.hpp"

namespace {

using namespace quillmarsh;
using quillmarsh::platform::parse_reg_query_output;
using quillmarsh::fuzz::is_utf8;
using quillmarsh::fuzz::trim_white_space;
using quillmarsh::platform::RegistryErrc;

void check(bool ok) {
  if (!ok) std::abort();
}

// What follows the first "REG_SZ" on the first line that has one (lines end
// at a line feed, a carriage return before it dropped); empty when no line
// has one.
std::string_view first_reg_sz_line_rest(std::string_view output) {
  constexpr std::string_view kType = "REG_SZ";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto at = line.find(kType); at != std::string_view::npos) return line.substr(at + kType.size());
    start = end + 1;
  }
  return {};
}

bool white_at_either_end(std::string_view value) {
  return trim_white_space(value).size() != value.size();
}

void read_output(std::string_view output) {
  auto value = parse_reg_query_output(output);
  const std::string_view rest = first_reg_sz_line_rest(output);
  if (!value) {
    check(value.error() == RegistryErrc::invalid);
    check(!is_utf8(output) || trim_white_space(rest).empty());
    return;
  }
  check(is_utf8(output));
  check(!value->empty() && is_utf8(*value) && !white_at_either_end(*value));
  check(value->find('\n') == std::string::npos);
  check(trim_white_space(rest) == *value);
}

// What the tool prints for one value of a key.
void read_printed(std::string_view data) {
  std::string printed = "\r\nHKEY_CURRENT_USER\\Software\\Classes\\quillmarsh\\shell\\open\\command\r\n";
  printed += "    (Default)    REG_SZ    ";
  printed += data;
  printed += "\r\n\r\n";
  auto value = parse_reg_query_output(printed);
  // A line feed inside the data ends the value's line there.
  const std::string_view trimmed = trim_white_space(data.substr(0, data.find('\n')));
  check(value.has_value() == (is_utf8(data) && !trimmed.empty()));
  if (value) check(*value == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_output(text);
  read_printed(text);
  return 0;
}
