// Reads arbitrary bytes as the custody helper's request frame body. Whatever
// reads names one of the seventeen operations, is one object or array with
// nothing but white space after it (the frame's own rule, judged here by a
// scan of its own), and can be wiped; a refusal has a sentence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "custody-helper/src/wire.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text is one object or array, with only white space before and
// after it: the brackets outside strings counted to where the first one
// closes. Only asked of a text the reader took, so the value is well formed.
bool one_value_then_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  if (i == text.size()) return false;
  for (++i; i < text.size(); ++i) {
    if (!is_json_space(text[i])) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh::custody_helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = deserialize_wire_request(text);
  if (!request) {
    check(!request.error().sentence().empty());
    return 0;
  }
  check(request->operation.index() < portable_custody_operation_names().size());
  check(one_value_then_space(text));
  zeroize_portable_custody_operation(request->operation);
  return 0;
}
