/*
 * Walks a value tree recursively and appends its text to one shared string. Each helper returns
 * null on success or a literal naming the failure, which passes straight up and ends the walk; the
 * partly written text is then dropped. Members are written in the order the object yields them, so
 * sorted output rests on the object keeping its keys sorted.
 */
#include "base/json/canonical.hpp"

namespace quillmarsh::json {

namespace {

constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxElements = 1024;
constexpr std::size_t kMaxString = 4096;
constexpr std::uint64_t kMaxInteger = (std::uint64_t{1} << 53) - 1;

// Serves both string values and keys. Since control characters are refused first, only the quote
// and the backslash need escaping.
const char* append_string(std::string& out, const std::string& s, std::size_t depth) {
  if (depth > kMaxDepth) return "Bootstrap nesting limit";
  if (s.size() > kMaxString) return "Bootstrap noncanonical string";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return "Bootstrap noncanonical string";
  }
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return nullptr;
}

const char* append(std::string& out, const Value& v, std::size_t depth) {
  // Scalars count as a level too: from depth 0, an empty array at depth 16 passes, but one holding
  // a number fails at 17.
  if (depth > kMaxDepth) return "Bootstrap nesting limit";
  switch (v.kind()) {
    case Kind::null: out += "null"; return nullptr;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return nullptr;
    case Kind::floating: return "Bootstrap noncanonical number";
    case Kind::unsigned_integer:
      if (v.as_unsigned() > kMaxInteger) return "Bootstrap noncanonical number";
      out += std::to_string(v.as_unsigned());
      return nullptr;
    // For -5 the cast gives 2^64 - 5, and subtracting that from zero gives 5.
    case Kind::negative_integer:
      // The magnitude is formed without overflow, the most negative value included.
      if (std::uint64_t{0} - static_cast<std::uint64_t>(v.as_negative()) > kMaxInteger) {
        return "Bootstrap noncanonical number";
      }
      out += std::to_string(v.as_negative());
      return nullptr;
    case Kind::string: return append_string(out, v.as_string(), depth);
    case Kind::array: {
      if (v.as_array().size() > kMaxElements) return "Bootstrap array limit";
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (const char* f = append(out, e, depth + 1)) return f;
      }
      out.push_back(']');
      return nullptr;
    }
    case Kind::object: {
      if (v.as_object().size() > kMaxElements) return "Bootstrap object limit";
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        // A key sits at its value's depth, so an object at depth 16 with any member fails here,
        // before the value is looked at.
        if (const char* f = append_string(out, k, depth + 1)) return f;
        out.push_back(':');
        if (const char* f = append(out, e, depth + 1)) return f;
      }
      out.push_back('}');
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

Outcome<std::string> require_canonical_json(const Value& value, std::size_t depth) {
  std::string out;
  if (const char* failure = append(out, value, depth)) return fail(failure);
  return out;
}

}  // namespace quillmarsh::json
