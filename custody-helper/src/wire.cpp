/*
 * Decodes one custody request from JSON text and encodes the answer. The entry function looks at
 * the first value to choose the object or the array form, and both readers hand each value to the
 * same index-based member reader, filling one shared result. The first error ends the decoding and
 * is returned to the caller, after the partly filled operation has been zeroized.
 */
#include "custody-helper/src/wire.hpp"

#include <algorithm>
#include <array>

#include "base/json/record.hpp"
#include "custody-helper/src/secret_text.hpp"

namespace quillmarsh::custody_helper {

namespace {

// The order is load-bearing: a key's position here is the case number in read_member and its place
// in the array form.
constexpr std::array<std::string_view, 4> kRequestKeys{"contract", "policyBinding", "requestNonce", "operation"};

json::Status read_string(json::TextReader& r, std::string& out) {
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c != '"') return std::unexpected(r.invalid_type_here("a string"));
  r.eat();
  return r.parse_string(out);
}

json::Status read_member(json::TextReader& r, std::size_t index, WireRequest& out) {
  switch (index) {
    case 0:
      return read_string(r, out.contract);
    case 1:
      return read_string(r, out.policyBinding);
    case 2:
      return read_string(r, out.requestNonce);
    default: {
      auto operation = decode_portable_custody_operation(r);
      if (!operation) return std::unexpected(operation.error());
      out.operation = std::move(*operation);
      return {};
    }
  }
}

// Keys may come in any order, so `seen` tracks them by index. Given only "operation", the closing
// loop reports "contract", the first unseen key in table order.
json::Status read_object(json::TextReader& r, WireRequest& out) {
  std::array<bool, 4> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = r.parse_key(key); !s) return s;
    auto it = std::find(kRequestKeys.begin(), kRequestKeys.end(), key);
    if (it == kRequestKeys.end()) return std::unexpected(r.fix(json::unknown_field(key, kRequestKeys)));
    const auto index = static_cast<std::size_t>(it - kRequestKeys.begin());
    if (seen[index]) return std::unexpected(r.fix(json::duplicate_field(key)));
    seen[index] = true;
    if (auto s = r.parse_colon(); !s) return s;
    if (auto s = read_member(r, index, out); !s) return s;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return std::unexpected(r.fix(json::missing_field(kRequestKeys[i])));
  }
  return {};
}

// Position alone picks the member: if the array ends after two values, i is 2 and the error
// reports length 2.
json::Status read_array(json::TextReader& r, WireRequest& out) {
  bool first = true;
  for (std::size_t i = 0; i < kRequestKeys.size(); ++i) {
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.fix(json::invalid_length(i, "struct WireRequest with 4 elements")));
    if (auto s = read_member(r, i, out); !s) return s;
  }
  return {};
}

}  // namespace

json::Read<WireRequest> deserialize_wire_request(std::string_view text) {
  json::TextReader r(text);
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  const bool seq = *c == '[';
  if (!seq && *c != '{') return std::unexpected(r.invalid_type_here("struct WireRequest"));
  if (auto s = r.enter(); !s) return std::unexpected(s.error());
  r.eat();
  WireRequest out;
  json::Status visited = seq ? read_array(r, out) : read_object(r, out);
  r.leave();
  // The operation may already be decoded when a later key fails, as in an object with "operation"
  // first and then an unknown key, so it is wiped here too.
  if (!visited) {
    zeroize_portable_custody_operation(out.operation);
    return std::unexpected(visited.error());
  }
  json::Status closed = seq ? r.end_seq() : r.end_map();
  // Checked only once the bracket has closed, so an earlier closing error is kept.
  if (closed) closed = r.end();
  if (!closed) {
    zeroize_portable_custody_operation(out.operation);
    return std::unexpected(closed.error());
  }
  return out;
}

std::string serialize_custody_wire_response(const WireResponse& response) {
  // The answer carries the secret-bearing payload (in base64): written into
  // a buffer reserved for all of it, so no growth leaves a part behind.
  return write_secret_text(custody::wire_response_desc(), response);
}

}  // namespace quillmarsh::custody_helper
