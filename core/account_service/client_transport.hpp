#pragma once

// The desktop's end of the account-service pipe: one fresh connection per
// call, the serving process verified as the installed account service of
// this user (in whichever audit session), one request frame out, one answer frame in, and the
// answer checked to belong to this request. Failures are fixed sentences
// beginning "account-service ".

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/account_service/client.hpp"

namespace quillmarsh::account_service {

// The answer envelope as the desktop reads it: four required texts, then a
// response value and an error text, each absent or null when not given.
struct WindowsResponseEnvelope {
  std::string contract;
  std::string installationIdentity;
  std::string serverNonce;
  std::string requestNonce;
  std::optional<json::Value> response;
  std::optional<std::string> error;
  friend bool operator==(const WindowsResponseEnvelope&, const WindowsResponseEnvelope&) = default;
};
extern const json::RecordDesc<WindowsResponseEnvelope> kWindowsResponseEnvelope;

// The whole answer text as one envelope (object or six-element array form,
// at most 127 nested levels, only whitespace after it).
json::Read<WindowsResponseEnvelope> deserialize_windows_response_envelope(std::string_view text);

// One request's exchange: the request written into its envelope with a
// fresh nonce over a verified connection, and the answer's body as it came.
struct AnswerFrame {
  std::string requestNonce;
  SecretBytes body;
  std::string_view text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};
Result<AnswerFrame, std::string> exchange_account_service_request(const AccountServiceClient& client,
                                                                  std::string_view request);

// The answer's envelope read and checked to belong to the request: the
// response value, the service's refusal, or the failure sentence.
Result<json::Value, std::string> read_answer_envelope(const AccountServiceClient& client, std::string_view text,
                                                      std::string_view request_nonce);

// The answer read in one pass, straight into the result kinds, where that
// is sure to come to what reading the envelope, screening the response
// value and reading that value would: an object envelope bound to the
// request with a response and no error, every key written plainly and none
// naming a secret, nothing nested deeply. Nothing for every other answer,
// which is then read that longer way, so that each failure keeps its
// outcome and its words.
std::optional<AccountServiceResponse> read_bound_answer_directly(const AccountServiceClient& client,
                                                                 std::string_view text,
                                                                 std::string_view request_nonce);

// The request value sent, the response value returned, or the failure
// sentence. A service's error text reaches the sentence bounded and without
// control characters (as every core error detail).
Result<json::Value, std::string> run_account_service_round_trip(const AccountServiceClient& client,
                                                                json::Value request);

}  // namespace quillmarsh::account_service
