// Reads arbitrary bytes as the body of an account-service request frame: the
// whole envelope, and the request alone. Whatever reads must be written by
// the desktop's writer as text that reads back as the same envelope or
// request (and writes again byte for byte), and name an operation and a
// result kind of the tables.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/reader.hpp"
#include "core/account_service/ipc.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_request(const IpcRequest& request) {
  check(request.index() < kOperationCount);
  check(!operation_name(request).empty() && operation_name(request) == operation_name(request.index()));
  check(result_kind_of(request) < std::variant_size_v<IpcResponse>);
}

json::Read<IpcRequest> read_request(std::string_view text) {
  json::TextReader r(text);
  auto request = decode_ipc_request(r);
  if (!request) return request;
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return request;
}

void envelope(std::string_view body) {
  auto e = read_request_envelope(body);
  if (!e) {
    check(!e.error().sentence().empty());
    return;
  }
  check_request(e->request);
  const std::string written = write_request_envelope(*e);
  auto again = read_request_envelope(written);
  check(again && *again == *e);
  check(write_request_envelope(*again) == written);
}

void request(std::string_view text) {
  auto r = read_request(text);
  if (!r) {
    check(!r.error().sentence().empty());
    return;
  }
  check_request(*r);
  const std::string written = write_ipc_request(*r);
  auto again = read_request(written);
  check(again && *again == *r);
  check(write_ipc_request(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  envelope(body);
  request(body);
  return 0;
}
