// Reads arbitrary bytes as an account-service answer envelope, and a response
// value that reads as JSON as every result kind of the desktop. Neither may
// crash; an envelope that reads has the envelope's form, written here: an
// object of its four binding texts (contract, installation identity, server
// nonce, request nonce) and, optionally, a response and an error, nothing
// else, or an array of all six; and a response that reads must name one of
// the twelve kinds. The bytes are also read as the service's installation
// record the desktop finds it by.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/account_service/client_transport.hpp"
#include "fuzz/record_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = account_service::deserialize_windows_response_envelope(text)) {
    static const fuzz::RecordShape kEnvelope{{"contract", "installationIdentity", "serverNonce", "requestNonce"},
                                             {"response", "error"}};
    auto tree = json::parse(text);
    const auto binding_texts = [&] {
      for (std::string_view key : {"contract", "installationIdentity", "serverNonce", "requestNonce"}) {
        const json::Value* member = tree->find(key);
        if (member == nullptr || !member->is_string()) return false;
      }
      return true;
    };
    if (!tree || !(tree->is_array() ? tree->as_array().size() == 6 : fuzz::has_shape(*tree, kEnvelope) && binding_texts())) {
      std::abort();
    }
  }
  if (auto envelope = account_service::deserialize_windows_response_envelope(text); envelope && envelope->response) {
    auto response = account_service::read_account_service_response(std::move(*envelope->response));
    if (response && account_service::client_result_name(response->index()).empty()) std::abort();
  }
  if (auto value = json::parse(text)) {
    auto response = account_service::read_account_service_response(std::move(*value));
    if (response && account_service::client_result_name(response->index()).empty()) std::abort();
  }
  // The same bytes as the service's installation record, as the desktop
  // reads it to find the service: a record that passes gives a location the
  // location rules accept.
  if (auto record = account_service::check_installation_record(text)) {
    auto location = account_service::check_account_service_location(account_service::AccountServiceLocation{
        std::string(account_service::kClientPipePrefix) + "0123456789abcdef0123456789abcdef",
        record->installationIdentity, "/opt/q/quillmarsh-desktop-account-service", std::string(64, 'a'),
        record->installationNonce});
    if (!location && location.error().sentence().empty()) std::abort();
  } else if (record.error().sentence().empty()) {
    std::abort();
  }
  return 0;
}
