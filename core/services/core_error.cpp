/*
 * Builds errors that pair a kind with the facts belonging to it, and renders them as one sentence.
 * The named constructors fill the fields of their kind, passing text details through
 * bounded_error_detail before storing them. format_core_error writes the kind's fixed text and
 * then, switching on the same kind, the stored facts; sentence() collects those pieces into a
 * string. Giving a kind a new detail therefore touches its constructor, its fixed text and the
 * formatter together.
 */
#include "core/services/core_error.hpp"

#include <utility>

#include "base/text/utf8.hpp"

namespace quillmarsh::services {
namespace {

// Texts ending in ": " or "(" are left open because format_core_error appends the rest; the others
// are complete as they stand. Changing such an ending means changing the formatter too.
std::string_view fixed_sentence(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::BrokerActivationMalformed:
      return "activation must contain one opaque broker request id and no other data";
    case CoreErrorKind::SecretBearingData:
      return "secret-bearing data is forbidden at the desktop broker boundary";
    case CoreErrorKind::ActorHubRequestFailed:
      return "actor-hub request failed: ";
    case CoreErrorKind::AccountServiceRequestFailed:
      return "desktop account service request failed: ";
    case CoreErrorKind::AccountServiceUnexpectedResponse:
      return "desktop account service returned an unexpected response";
    case CoreErrorKind::ActorHubInvalidContract:
      return "actor-hub returned an invalid public contract: ";
    case CoreErrorKind::SigningIntentInvalid:
      return "actor-hub signing intent is invalid, expired, or mismatched";
    case CoreErrorKind::SigningIntentAttestationUntrusted:
      return "actor-hub signing intent attestation is not trusted";
    case CoreErrorKind::ActorHubRejected:
      return "actor-hub rejected the request (";
    case CoreErrorKind::RuntimeRejected:
      return "runtime rejected the request (";
    case CoreErrorKind::RuntimeInvalidContract:
      return "runtime returned an invalid or mismatched public contract";
    case CoreErrorKind::GatewayProofUnavailable:
      return "request-bound desktop Keystead gateway proof is unavailable";
    case CoreErrorKind::CredentialStorageFailed:
      return "secure desktop credential storage could not save this application session";
    case CoreErrorKind::AlignmentBootstrapInvalid:
      return "desktop Keystead alignment bootstrap is invalid or mismatched";
    case CoreErrorKind::FirstNativeHostActivationInvalid:
      return "first native Keystead host activation is invalid, expired, mismatched, or lacks protected user presence";
    case CoreErrorKind::FirstNativeHostUserPresenceUnavailable:
      return "first native Keystead host user presence is unavailable: ";
    case CoreErrorKind::ActorAccountLinkRequired:
      return "this desktop application must be linked to a Quillmarsh actor account";
    case CoreErrorKind::StoredSessionInvalid:
      return "the stored desktop actor session is invalid, expired, or belongs to another installation";
    case CoreErrorKind::BrowserAuthorizationRejected:
      return "the desktop browser authorization was rejected or did not return safely";
    case CoreErrorKind::BrowserUnavailable:
      return "no web browser could be started to show the sign-in page";
    case CoreErrorKind::SignInRequestExpired:
      return "the desktop sign-in request expired; return to the app and choose Connect existing account again";
  }
  // The switch has no default label, so a compiler can warn when a kind is left out; a value
  // outside the enum gives empty text.
  return "";
}

// Line breaks, tabs, DEL and the range U+0080 to U+009F all count as controls; the ordinary space,
// 0x20, does not.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

CoreError::CoreError(CoreErrorKind kind) : kind_(kind) {}

// The failure is kept whole, and its text is asked for only when the error is formatted.
CoreError CoreError::actor_hub_request_failed(HttpFailure failure) {
  CoreError error(CoreErrorKind::ActorHubRequestFailed);
  error.http_ = std::move(failure);
  return error;
}

CoreError CoreError::account_service_request_failed(std::string_view detail) {
  CoreError error(CoreErrorKind::AccountServiceRequestFailed);
  error.detail_ = bounded_error_detail(detail);
  return error;
}

CoreError CoreError::actor_hub_invalid_contract(json::Error failure) {
  CoreError error(CoreErrorKind::ActorHubInvalidContract);
  // Only the message is replaced. Line and column stay, so the formatter can still add the
  // position.
  failure.message = bounded_error_detail(failure.message);
  error.json_ = std::move(failure);
  return error;
}

CoreError CoreError::actor_hub_rejected(std::uint16_t status, std::string_view detail) {
  CoreError error(CoreErrorKind::ActorHubRejected);
  error.status_ = status;
  error.detail_ = bounded_error_detail(detail);
  return error;
}

CoreError CoreError::runtime_rejected(std::uint16_t status, std::string_view detail) {
  CoreError error(CoreErrorKind::RuntimeRejected);
  error.status_ = status;
  error.detail_ = bounded_error_detail(detail);
  return error;
}

CoreError CoreError::first_native_host_user_presence_unavailable(std::string_view detail) {
  CoreError error(CoreErrorKind::FirstNativeHostUserPresenceUnavailable);
  error.detail_ = bounded_error_detail(detail);
  return error;
}

std::string CoreError::sentence() const {
  std::string out;
  // This sink accepts every piece, so formatting never stops early and the returned bool carries
  // no news.
  format_core_error(*this, [&out](std::string_view text) {
    out += text;
    return true;
  });
  return out;
}

// Hands the text over in pieces and returns false at the first one the sink refuses; pieces
// already accepted are not taken back.
bool format_core_error(const CoreError& error, const TextSink& sink) {
  if (!sink(fixed_sentence(error.kind()))) return false;
  switch (error.kind()) {
    case CoreErrorKind::ActorHubRequestFailed:
      return !error.http_failure() || sink(error.http_failure()->text());
    case CoreErrorKind::AccountServiceRequestFailed:
    case CoreErrorKind::FirstNativeHostUserPresenceUnavailable:
      return sink(error.detail());
    case CoreErrorKind::ActorHubInvalidContract: {
      if (!error.json_failure()) return true;
      const auto& json = *error.json_failure();
      if (!sink(json.message)) return false;
      if (json.line == 0) return true;
      return sink(" at line " + std::to_string(json.line) + " column " + std::to_string(json.column));
    }
    case CoreErrorKind::ActorHubRejected:
    case CoreErrorKind::RuntimeRejected:
      // The "): " closes the bracket opened by the fixed text, between the status and the detail.
      return sink(http_status_text(error.status())) && sink("): ") && sink(error.detail());
    default:
      return true;
  }
}

// Puts a detail on one line and limits its length. A run of control characters between other text
// becomes one blank, and runs at either end vanish: "\nbad\r\n\tinput\n" becomes "bad input".
// Ordinary spaces are copied as they are, so one next to a control character stays in addition to
// that blank.
std::string bounded_error_detail(std::string_view raw) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // Each byte that begins no UTF-8 sequence is U+FFFD from here on.
  const std::string detail = utf8_with_replacements(raw);
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < detail.size()) {
    const std::size_t start = i;
    // The call moves i past the character it reads, which is what advances the loop; the bytes
    // from start to i are then copied as one piece.
    const auto c = next_utf8_scalar(detail, i);
    const std::string_view piece = std::string_view(detail).substr(start, i - start);
    if (c && is_control(*c)) {
      // The blank is only remembered here and written before the next visible character, so
      // trailing controls leave nothing behind. While out is empty, none is owed.
      pending_blank = !out.empty();
      continue;
    }
    // Blank and character are counted together and added whole or not at all, so no UTF-8 sequence
    // is cut. Text of exactly the limit passes unchanged; the ellipsis comes on top, so a
    // shortened result can exceed the limit by up to its 3 bytes.
    const std::size_t needed = piece.size() + (pending_blank ? 1 : 0);
    if (out.size() + needed > kCoreErrorDetailMaxBytes) {
      out += kEllipsis;
      return out;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += piece;
  }
  return out;
}

}  // namespace quillmarsh::services
