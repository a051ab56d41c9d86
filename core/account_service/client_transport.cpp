#include "core/account_service/client_transport.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/screen.hpp"
#include "base/json/tagged.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "core/account_service/ipc.hpp"
#include "core/account_service/startup_log.hpp"
#include "core/services/core_error.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::account_service {

using json::field;
using json::optional;
using json::record;

const json::RecordDesc<WindowsResponseEnvelope> kWindowsResponseEnvelope = record<WindowsResponseEnvelope>(
    "WindowsResponseEnvelope", field("contract", &WindowsResponseEnvelope::contract),
    field("installationIdentity", &WindowsResponseEnvelope::installationIdentity),
    field("serverNonce", &WindowsResponseEnvelope::serverNonce),
    field("requestNonce", &WindowsResponseEnvelope::requestNonce),
    optional("response", &WindowsResponseEnvelope::response), optional("error", &WindowsResponseEnvelope::error));

json::Read<WindowsResponseEnvelope> deserialize_windows_response_envelope(std::string_view text) {
  auto envelope = json::read_text(kWindowsResponseEnvelope, text);
  if (!envelope) return envelope;
  // The array form holds all six elements: a shorter one is no answer, even
  // though the last two may be null.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    auto whole = json::parse(text);
    if (whole && whole->as_array().size() != 6) {
      return std::unexpected(json::invalid_length(whole->as_array().size(), kWindowsResponseEnvelope.shape().length_text));
    }
  }
  return envelope;
}

namespace {

constexpr std::size_t kMaxFrame = 1048576;
constexpr std::size_t kRequestNonceBytes = 24;
// The account service's executable is hashed whole; nothing installed is
// anywhere near this.
constexpr std::size_t kMaxExecutableBytes = std::size_t{1} << 30;

constexpr std::string_view kPipeUnavailable = "account-service named pipe is unavailable";
constexpr std::string_view kSessionInvalid = "account-service process or session identity is invalid";
constexpr std::string_view kUserInvalid = "account-service user identity is invalid";
constexpr std::string_view kPathUnavailable = "account-service executable path is unavailable";
constexpr std::string_view kInstalledUnavailable = "account-service installed executable is unavailable";
constexpr std::string_view kUnreadable = "account-service executable is unreadable";
constexpr std::string_view kIdentityMismatch = "account-service executable path or digest is invalid";
constexpr std::string_view kRequestSize = "account-service request size is invalid";
constexpr std::string_view kWriteFailed = "account-service pipe write failed";
constexpr std::string_view kReadFailed = "account-service pipe read failed";
constexpr std::string_view kResponseSize = "account-service response size is invalid";
constexpr std::string_view kResponseInvalid = "account-service response is invalid";
constexpr std::string_view kBindingInvalid = "account-service response binding is invalid";
constexpr std::string_view kRejected = "account-service rejected the request: ";

using Failure = unexpected<std::string>;
Failure pipe_failure(std::string_view sentence) { return Failure(std::string(sentence)); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Same user, and the very file the installation names running with the
// installed bytes. Not the same audit session: the service runs under the
// user manager, which has one of its own, and the desktop in a log-in.
Result<void, std::string> verify_server(const AccountServiceClient& client, const platform::PipeConnection& pipe) {
  auto server = pipe.peer();
  if (!server || server->pid() == 0) return pipe_failure(kSessionInvalid);
  if (server->user_identity() != platform::current_user_identity()) return pipe_failure(kUserInvalid);
  if (server->executable_path().empty()) return pipe_failure(kPathUnavailable);

  auto installed = platform::canonical_path(client.executable_path());
  if (!installed) return pipe_failure(kInstalledUnavailable);
  // The running image's path is already canonical: the kernel's name for the
  // image, checked when the server was identified to be the file there now.
  // So no "process executable is unavailable" step is left here: a server
  // whose image cannot be named already failed with the identity sentence.
  const std::string& running = server->executable_path();
  // The digest of the image the server runs, read through the handle taken
  // while it was alive, not of whatever its path names now.
  auto digest = server->executable_sha256(kMaxExecutableBytes);
  if (!digest) return pipe_failure(kUnreadable);
  const std::string computed = lower_hex_encode(*digest);
  const std::string expected = lowered(client.executable_sha256());
  if (!platform::same_path(running, *installed) || !is_lowercase_hex(computed, 64) ||
      !is_lowercase_hex(expected, 64) || computed != expected) {
    return pipe_failure(kIdentityMismatch);
  }
  return {};
}

std::string request_nonce() {
  std::array<std::uint8_t, kRequestNonceBytes> bytes{};
  system_random().fill(bytes);
  return base64url_encode(bytes);
}

std::string envelope_text(const AccountServiceClient& client, std::string_view nonce, std::string_view request) {
  std::string out = "{\"contract\":";
  json::write_string(out, kEnvelopeContract);
  out += ",\"installationIdentity\":";
  json::write_string(out, client.installation_identity());
  out += ",\"serverNonce\":";
  json::write_string(out, client.server_nonce());
  out += ",\"requestNonce\":";
  json::write_string(out, nonce);
  out += ",\"request\":";
  out += request;
  out += '}';
  return out;
}

bool present(const std::optional<json::Value>& v) { return v.has_value() && !v->is_null(); }

}  // namespace

Result<AnswerFrame, std::string> exchange_account_service_request(const AccountServiceClient& client,
                                                                  std::string_view request) {
  platform::ConnectPolicy policy;
  policy.deadline = client.bounds().connect;
  policy.pause = std::chrono::milliseconds(10);
  policy.timeouts = platform::StreamTimeouts{client.bounds().read, client.bounds().write};
  auto pipe = platform::connect_pipe(client.pipe_name(), policy);
  if (!pipe) {
    // No service came. Where its last start ended before it served (the
    // account of an earlier person of the uid, a record written again),
    // the person reads what ended it, which nothing they do in the window
    // changes; the pipe's absence alone would tell them nothing.
    if (pipe.error().code == platform::PlatformErrc::not_found) {
      if (auto stopped = last_start_failure(client.pipe_name())) return unexpected(stopped_at_start_sentence(*stopped));
    }
    return pipe_failure(kPipeUnavailable);
  }

  if (auto verified = verify_server(client, *pipe); !verified) return unexpected(verified.error());

  AnswerFrame answer;
  answer.requestNonce = request_nonce();
  const std::string text = envelope_text(client, answer.requestNonce, request);
  if (text.empty() || text.size() > kMaxFrame) return pipe_failure(kRequestSize);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (!platform::write_frame(pipe->stream(), std::span<const std::uint8_t>(bytes, text.size()), kMaxFrame)) {
    return pipe_failure(kWriteFailed);
  }

  auto frame = platform::read_frame(pipe->stream(), kMaxFrame);
  if (!frame) {
    return pipe_failure(frame.error().code == platform::FrameErrc::size_invalid ? kResponseSize : kReadFailed);
  }
  pipe->stream().close();
  answer.body = std::move(*frame);
  return answer;
}

Result<json::Value, std::string> read_answer_envelope(const AccountServiceClient& client, std::string_view text,
                                                      std::string_view request_nonce) {
  auto envelope = deserialize_windows_response_envelope(text);
  if (!envelope) return pipe_failure(kResponseInvalid);

  const bool has_response = present(envelope->response);
  const bool has_error = envelope->error.has_value();
  if (envelope->contract != kEnvelopeContract || envelope->installationIdentity != client.installation_identity() ||
      envelope->serverNonce != client.server_nonce() || envelope->requestNonce != request_nonce ||
      has_response == has_error) {
    return pipe_failure(kBindingInvalid);
  }
  if (has_error) {
    // The service's text is outside input: bounded and without control
    // characters before it becomes part of a sentence a person reads.
    return unexpected(std::string(kRejected) + services::bounded_error_detail(*envelope->error));
  }
  return std::move(*envelope->response);
}

Result<json::Value, std::string> run_account_service_round_trip(const AccountServiceClient& client,
                                                                json::Value request) {
  auto answer = exchange_account_service_request(client, json::write_compact(request));
  if (!answer) return unexpected(std::move(answer.error()));
  return read_answer_envelope(client, answer->text(), answer->requestNonce);
}

namespace {

// Whether every key of the text is written without an escape, names no
// secret, and no value lies deeper than a quarter of the nesting allowance.
// The text is taken to be well-formed (it was read whole before): a string
// is a key where a colon follows it.
bool keys_plain_and_unscreened(std::string_view text) {
  constexpr std::size_t kDeepest = json::TextReader::kDepthAllowance / 4;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (++depth > kDeepest) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i + 1;
      bool escaped = false;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
      }
      std::size_t next = i + 1;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
                                    text[next] == '\r')) {
        ++next;
      }
      if (next < text.size() && text[next] == ':') {
        if (escaped) return false;
        if (json::is_secret_bearing_key(text.substr(start, i - start))) return false;
      }
    }
  }
  return true;
}

constexpr std::array<std::string_view, 5> kAnswerKeys = {"contract", "installationIdentity", "serverNonce",
                                                         "requestNonce", "response"};

}  // namespace

std::optional<AccountServiceResponse> read_bound_answer_directly(const AccountServiceClient& client,
                                                                 std::string_view text,
                                                                 std::string_view request_nonce) {
  json::TextReader r(text);
  auto t = r.peek_value();
  if (!t || *t != '{' || !r.enter()) return std::nullopt;
  r.eat();
  std::array<std::string, 4> texts;
  std::optional<AccountServiceResponse> response;
  std::bitset<kAnswerKeys.size()> seen;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!r.parse_key(key)) return std::nullopt;
    std::size_t i = 0;
    while (i < kAnswerKeys.size() && kAnswerKeys[i] != key) ++i;
    // An error member, null or not, and any other member: the envelope's
    // own reading says what they come to.
    if (i == kAnswerKeys.size() || seen.test(i)) return std::nullopt;
    seen.set(i);
    if (!r.parse_colon()) return std::nullopt;
    auto v = r.peek_value();
    if (!v) return std::nullopt;
    if (i < texts.size()) {
      if (*v != '"') return std::nullopt;
      r.eat();
      if (!r.parse_string(texts[i])) return std::nullopt;
    } else {
      if (*v == 'n') return std::nullopt;
      auto read = json::read_tagged_at(kAccountServiceResponse, r);
      if (!read) return std::nullopt;
      response = std::move(*read);
    }
  }
  r.leave();
  if (!r.end_map() || !r.end() || !seen.all()) return std::nullopt;
  if (texts[0] != kEnvelopeContract || texts[1] != client.installation_identity() ||
      texts[2] != client.server_nonce() || texts[3] != request_nonce) {
    return std::nullopt;
  }
  // Read whole and well-formed: now its keys are screened.
  if (!keys_plain_and_unscreened(text)) return std::nullopt;
  return response;
}

}  // namespace quillmarsh::account_service
