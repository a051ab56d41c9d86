/*
 * Sends one JSON body to the actor service as a POST and returns the parsed answer, turning
 * transport and format failures into fixed sentences. The path, registration and body are checked
 * first, then the proof is made, then the exchange runs, and the answer is parsed and screened
 * before its status is read. Nothing is kept between calls: the caller's context supplies the
 * origin, the proof and the registration check.
 */
#include "core/contacts/contact_lifecycle.hpp"

#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace quillmarsh::contacts {
namespace {

// Empty text fails too, so the caller keeps its default code. The spelled-out ASCII ranges make
// the test independent of the locale.
bool is_short_code(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_path(std::string_view path) {
  return path.size() >= kLifecyclePathPrefix.size() && path.starts_with(kLifecyclePathPrefix) &&
         path.size() <= kLifecyclePathMaxBytes && path.find_first_of("?#") == std::string_view::npos;
}

}  // namespace

// A 128-byte id gives 40 + 128 + 8 = 176 bytes, well inside the 512 that the sender accepts.
std::string contact_intent_consume_path(std::string_view intent_id) {
  return "/actor/desktop/keystead/signing-intents/" + std::string(intent_id) + "/consume";
}

// An answer {"error":"intent_expired"} puts intent_expired in the brackets; "try again" holds a
// space, so the default code is used.
std::string contact_rejection_sentence(const json::Value& answer) {
  std::string code(kDefaultRejectionCode);
  if (const auto* error = answer.is_object() ? answer.find("error") : nullptr;
      error != nullptr && error->is_string() && is_short_code(error->as_string())) {
    code = error->as_string();
  }
  return "Actor rejected the contact request (" + code + ").";
}

Outcome<json::Value> send_contact_lifecycle_request(const ContactLifecycleContext& context, std::string_view path,
                                                    const json::Value& body) {
  if (!valid_path(path)) return fail(std::string(kLifecycleEndpointInvalid));
  if (auto ok = context.recheck_host_registration(); !ok) return unexpected(ok.error());
  if (!json::reject_secret_bearing_fields(body)) return fail(std::string(kLifecycleForbiddenMaterial));
  // Written once: the proof covers exactly the bytes that are sent.
  // Text that is not UTF-8 has no JSON form: such a body cannot be written.
  const std::string bytes = json::write_compact(body);
  if (!is_valid_utf8(bytes)) return fail(std::string(kLifecycleRequestInvalid));
  if (bytes.empty() || bytes.size() > kLifecycleBodyMaxBytes) return fail(std::string(kLifecycleRequestTooLarge));
  auto proof = context.proof("POST", path, bytes);
  if (!proof) return fail(std::string(kGatewayProofUnavailable));
  // The proof callback has run since the last check; a registration lost meanwhile stops the
  // request before it is sent.
  if (auto ok = context.recheck_host_registration(); !ok) return unexpected(ok.error());

  auto target = Url::parse(path, context.actorBaseUrl);
  if (!target) return fail(std::string(kLifecycleEndpointInvalid));
  if (!target->origin().same_origin(context.actorBaseUrl.origin())) return fail(std::string(kLeftActorOrigin));

  const services::HttpClient client(context.http);
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = target->href();
  request.json_body = bytes;
  request.cache_control_no_store = false;
  request.headers.push_back({std::string(kContactProofHeader), SecretString(*proof)});
  request.max_response_bytes = kLifecycleBodyMaxBytes;
  auto sent = client.send(request);
  if (!sent) {
    // A client that could not be set up (its trust or the library) sent nothing.
    if (sent.error().kind() == services::HttpFailureKind::Builder) return fail(std::string(kNativeActorClientUnavailable));
    // Asked before the Body kind, so an oversized answer gets its own sentence whichever kind it
    // carries.
    if (sent.error().is_over_bound()) return fail(std::string(kResponseTooLarge));
    if (sent.error().kind() == services::HttpFailureKind::Body) return fail(std::string(kResponseIncomplete));
    return fail(std::string(kActorUnavailable));
  }
  // Refusals are parsed as well: an error status whose body is not JSON ends here, not in the
  // rejection sentence.
  auto answer = json::parse(sent->body_text());
  if (!answer) return fail(std::string(kResponseInvalid));
  if (!json::reject_secret_bearing_fields(*answer)) return fail(std::string(kResponseForbiddenMaterial));
  if (auto ok = context.recheck_host_registration(); !ok) return unexpected(ok.error());
  if (!sent->is_success()) return fail(contact_rejection_sentence(*answer));
  return std::move(*answer);
}

}  // namespace quillmarsh::contacts
