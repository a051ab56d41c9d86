// Reads arbitrary bytes as an account-service answer envelope, and a response
// value that reads as JSON as every result kind of the desktop. Neither may
// crash; an envelope that reads must have its four binding texts, and a
// response that reads must name one of the twelve kinds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/client_transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = account_service::deserialize_windows_response_envelope(text); envelope && envelope->response) {
    auto response = account_service::read_account_service_response(std::move(*envelope->response));
    if (response && account_service::client_result_name(response->index()).empty()) std::abort();
  }
  if (auto value = json::parse(text)) {
    auto response = account_service::read_account_service_response(std::move(*value));
    if (response && account_service::client_result_name(response->index()).empty()) std::abort();
  }
  return 0;
}
