/*
 * Reads and writes the request envelope around one `IpcRequest`. Reading looks at the first
 * character, takes the object or the array path, and both paths hand each member to `read_member`
 * by its index. The last member goes on to `decode_ipc_request`. An error from any step is
 * returned at once, so a caller never gets a half-filled envelope. Contract, identity and nonce
 * are read as plain text here and their values are not compared with anything.
 */
#include <array>
#include <bitset>

#include "base/json/writer.hpp"
#include "core/account_service/ipc.hpp"

namespace quillmarsh::account_service {

namespace {

// The order matters three times: it is the element order of the array form, the bit number in
// `seen`, and the case number in `text_member`.
constexpr std::array<std::string_view, 5> kEnvelopeKeys = {"contract", "installationIdentity", "serverNonce",
                                                          "requestNonce", "request"};
constexpr std::string_view kEnvelopeName = "struct WindowsIpcRequestEnvelope";
constexpr std::string_view kEnvelopeLength = "struct WindowsIpcRequestEnvelope with 5 elements";

std::string* text_member(WindowsIpcRequestEnvelope& e, std::size_t i) {
  switch (i) {
    case 0: return &e.contract;
    case 1: return &e.installationIdentity;
    case 2: return &e.serverNonce;
    case 3: return &e.requestNonce;
    // Index 4, the request, has no text, and the null tells `read_member` to decode it as an
    // operation.
    default: return nullptr;
  }
}

json::Status read_member(json::TextReader& r, WindowsIpcRequestEnvelope& e, std::size_t i) {
  if (std::string* text = text_member(e, i)) {
    auto t = r.peek_value();
    if (!t) return std::unexpected(t.error());
    if (*t != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.eat();
    return r.parse_string(*text);
  }
  auto request = decode_ipc_request(r);
  if (!request) return std::unexpected(request.error());
  e.request = std::move(*request);
  return {};
}

json::Read<WindowsIpcRequestEnvelope> read_object(json::TextReader& r) {
  WindowsIpcRequestEnvelope e;
  std::bitset<5> seen;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto s = r.parse_key(key); !s) return std::unexpected(s.error());
    // A linear search gives the member's index, or the table size when the key is unknown.
    std::size_t i = 0;
    while (i < kEnvelopeKeys.size() && kEnvelopeKeys[i] != key) ++i;
    if (i == kEnvelopeKeys.size()) return std::unexpected(r.fix(json::unknown_field(key, kEnvelopeKeys)));
    // Tested before the value is read, so a repeated key is refused without overwriting the first
    // value.
    if (seen.test(i)) return std::unexpected(r.fix(json::duplicate_field(key)));
    seen.set(i);
    if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
    if (auto s = read_member(r, e, i); !s) return std::unexpected(s.error());
  }
  r.leave();
  if (auto s = r.end_map(); !s) return std::unexpected(s.error());
  // Checked in table order, so with several members absent the error names the first one in the
  // table.
  for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
    if (!seen.test(i)) return std::unexpected(r.fix(json::missing_field(kEnvelopeKeys[i])));
  }
  return e;
}

json::Read<WindowsIpcRequestEnvelope> read_array(json::TextReader& r) {
  WindowsIpcRequestEnvelope e;
  bool first = true;
  for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(more.error());
    // `i` is the number of elements already read: an array that ends after three texts reports
    // length 3.
    if (!*more) return std::unexpected(r.fix(json::invalid_length(i, kEnvelopeLength)));
    if (auto s = read_member(r, e, i); !s) return std::unexpected(s.error());
  }
  r.leave();
  if (auto s = r.end_seq(); !s) return std::unexpected(s.error());
  return e;
}

}  // namespace

json::Read<WindowsIpcRequestEnvelope> deserialize_windows_ipc_request_envelope(json::TextReader& r) {
  auto t = r.peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t != '{' && *t != '[') return std::unexpected(r.invalid_type_here(kEnvelopeName));
  // `enter` is paired with the `leave` that `read_object` or `read_array` calls before the closing
  // bracket.
  if (auto s = r.enter(); !s) return std::unexpected(s.error());
  r.eat();
  return *t == '{' ? read_object(r) : read_array(r);
}

json::Read<WindowsIpcRequestEnvelope> read_request_envelope(std::string_view body) {
  json::TextReader r(body);
  auto e = deserialize_windows_ipc_request_envelope(r);
  if (!e) return e;
  // Without this step, text following a complete envelope would go unnoticed.
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return e;
}

std::string write_request_envelope(const WindowsIpcRequestEnvelope& envelope) {
  std::string out = "{\"contract\":";
  json::write_string(out, envelope.contract);
  out += ",\"installationIdentity\":";
  json::write_string(out, envelope.installationIdentity);
  out += ",\"serverNonce\":";
  json::write_string(out, envelope.serverNonce);
  out += ",\"requestNonce\":";
  json::write_string(out, envelope.requestNonce);
  out += ",\"request\":";
  out += write_ipc_request(envelope.request);
  out += '}';
  return out;
}

}  // namespace quillmarsh::account_service
