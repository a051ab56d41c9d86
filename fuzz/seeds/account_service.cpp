// Every account-service operation, as the desktop writes it and in the
// other forms the service reads: the payload before the operation (read
// from held pairs) and the two-element array; each alone and inside an
// envelope of the binding the pipe target admits ("i", "n").

#include <string>
#include <utility>

#include "base/json/writer.hpp"
#include "core/account_service/ipc.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

using account_service::IpcRequest;

template <std::size_t... I>
IpcRequest empty_request(std::size_t index, std::index_sequence<I...>) {
  IpcRequest request;
  ((index == I ? (void)request.emplace<I>() : (void)0), ...);
  return request;
}

std::string in_envelope(const std::string& request) {
  std::string text = "{\"contract\":";
  json::write_string(text, account_service::kEnvelopeContract);
  text += ",\"installationIdentity\":\"i\",\"serverNonce\":\"n\",\"requestNonce\":\"r\",\"request\":";
  text += request;
  text += '}';
  return text;
}

void make(SeedWriter& out) {
  for (std::size_t i = 0; i < account_service::kOperationCount; ++i) {
    const IpcRequest request = empty_request(i, std::make_index_sequence<account_service::kOperationCount>());
    const std::string name(account_service::operation_name(i));
    const std::string written = account_service::write_ipc_request(request);
    // {"operation":"<name>","payload":P} or {"operation":"<name>"}
    const std::string head = "{\"operation\":\"" + name + "\"";
    require(written.starts_with(head), "an operation's request starts with its name");
    std::string payload = "null";
    if (written.size() > head.size() + 1) payload = written.substr(head.size() + 11, written.size() - head.size() - 12);
    const std::string forms[] = {
        written,
        "{\"payload\":" + payload + ",\"operation\":\"" + name + "\"}",
        "[\"" + name + "\"," + payload + "]",
    };
    const char* form_names[] = {"", "-payload-first", "-array"};
    for (int f = 0; f < 3; ++f) {
      out.write("account_service_request", "made-" + name + form_names[f], forms[f]);
      out.write("account_service_pipe", "made-" + name + form_names[f], in_envelope(forms[f]));
    }
  }
}

const SeedMaker registered(make);

}  // namespace
}  // namespace quillmarsh::fuzz
