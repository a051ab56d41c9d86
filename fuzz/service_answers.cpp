// Reads arbitrary bytes as the answers of the remote services, the way the
// HTTP clients take them once the answer has arrived: the session refresh's
// and the presence enrollment's answer readers (the first byte picks the
// status: below 0x80 a 200 answer, otherwise a status from the byte), and
// the record readers of the actor's, the userauth service's and the
// gateway's answers over the parsed body. A reader that has both roads
// reads the same record from the text and from the value; a record with a
// writer reads back as itself; an accepted answer is the body's JSON value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/account_space/account_space_records.hpp"
#include "core/admission/persona_records.hpp"
#include "core/admission/portable_source_authorization.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/private_objects/runtime_records.hpp"
#include "core/security_inventory/device_access_closure.hpp"
#include "core/security_inventory/protected_credential_status.hpp"
#include "core/security_inventory/security_dependency_inventory.hpp"
#include "core/services/record_fields.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

using Answer = Result<services::HttpResponse, services::HttpFailure>;

const UtcTime kNow = UtcTime::from_unix_seconds(1'772'359'200);  // 2026-03-01T10:00:00Z

template <class R>
bool passed_plainly(const R& outcome) {
  if (!outcome) check(fuzz::said_plainly(outcome.error()));
  return outcome.has_value();
}

Answer answer(std::uint16_t status, std::string_view body) {
  services::HttpResponse response;
  response.status = status;
  response.url = "https://actor.quillmarsh.example/v1/answer";
  response.headers.emplace_back("content-type", "application/json");
  response.body = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return response;
}

// The exchange readers: only a 2xx answer whose body is JSON is taken, as
// that JSON; a refusal is said plainly (fuzz::is_plain_sentence), whatever
// the service's own words in it held.
template <class Reader>
void exchange_answer(Reader read, std::uint16_t status, std::string_view body) {
  const auto response = answer(status, body);
  check(response->require_success().has_value() == (status >= 200 && status <= 299));
  auto taken = read(response);
  if (!taken) {
    check(fuzz::said_plainly(taken.error()));
    return;
  }
  check(status >= 200 && status <= 299);
  auto parsed = json::parse(body);
  check(parsed && *parsed == *taken);
}

void value_readers(const json::Value& v) {
  auto attestation = services::read_routing_attestation(v, "token");
  if (attestation && *attestation) check(v.find("routingAttestation") != nullptr);
  if (auto assurance = services::read_device_credential_assurance(v)) {
    check(*assurance == "device_key_unattested_desktop");
  }
  // A single-line text is a non-empty string holding no carriage return and
  // no line feed.
  if (auto line = services::read_single_line_text_field(v, "deviceAccountId")) {
    const json::Value* member = v.find("deviceAccountId");
    check(member != nullptr && member->is_string() && member->as_string().view() == *line && !line->empty() &&
          line->find('\r') == std::string::npos && line->find('\n') == std::string::npos);
  }

  (void)admission::parse_persona_result(v, admission::kPersonaActivationContract);
  (void)admission::parse_persona_result(v, admission::kPersonaSelectionContract);
  (void)admission::parse_persona_presentation(v);
  (void)admission::parse_sign_in_methods(v);

  if (auto authorization = admission::read_portable_source_authorization(v)) {
    auto again = admission::read_portable_source_authorization(
        admission::portable_source_authorization_value(*authorization));
    check(again && *again == *authorization);
  }

  (void)private_objects::read_runtime_private_object_recipient_from_json_value(v);
  (void)private_objects::read_runtime_private_object_recipient_response_from_json_value(v);
  (void)private_objects::read_runtime_private_object_subject_from_json_value(v);
  (void)private_objects::read_runtime_private_object_subjects_response_from_json_value(v);

  using namespace account_space;
  (void)read_account_space_unlink_review_from_json_value(v);
  (void)read_account_space_unlink_receipt_scope_from_json_value(v);
  (void)read_account_space_unlink_receipt_from_json_value(v);
  (void)read_account_space_unlink_operation_status_from_json_value(v);
  (void)read_account_space_partition_consent_from_json_value(v);
  (void)read_account_space_partition_receipt_group_from_json_value(v);
  (void)read_account_space_partition_receipt_groups_from_json_value(v);
  (void)read_account_space_partition_receipt_from_json_value(v);
  (void)read_account_space_partition_operation_status_from_json_value(v);

  // The inventories and their parts, and the checks a read one must pass
  // before it is shown.
  using namespace security_inventory;
  if (auto status = read_protected_native_credential_status_from_json_value(v)) {
    (void)verify_protected_native_credential_status(*status);
  }
  if (auto inventory = read_device_access_closure_inventory_from_json_value(v)) {
    (void)verify_device_access_closure_inventory(*inventory);
  }
  if (auto summary = read_device_access_closure_summary_from_json_value(v)) {
    (void)verify_device_access_closure_summary(*summary);
  }
  if (auto closure = read_security_separation_owner_closure_from_json_value(v)) {
    (void)verify_security_separation_owner_closure(*closure);
  }
  (void)read_device_access_closure_summaries_from_json_value(v);
  (void)read_security_separation_owner_closures_from_json_value(v);
  if (auto inventory = read_security_dependency_inventory_from_json_value(v)) {
    (void)verify_security_dependency_inventory(*inventory);
  }
  if (auto owner = read_security_dependency_owner_summary_from_json_value(v)) {
    (void)verify_security_dependency_owner_summary(*owner);
  }
  (void)read_security_dependency_owner_summaries_from_json_value(v);

  // The presence enrollment's challenge, at the time the fuzz answers say
  // is now, and the endpoint the answer names.
  if (auto challenge = json::read_value(host::kPresenceEnrollmentChallenge, v)) {
    (void)passed_plainly(host::verify_presence_enrollment_challenge(*challenge, kNow));
  }
  if (const json::Value* endpoint = v.find("endpoint"); endpoint != nullptr && endpoint->is_string()) {
    if (auto url = Url::parse(endpoint->as_string()))
      (void)passed_plainly(host::validate_presence_enrollment_endpoint(*url));
  }
  // A stored route attestation against the token it names.
  if (const json::Value* token = v.find("accessToken"); token != nullptr && token->is_string()) {
    const json::Value* route = v.find("routingAttestation");
    std::optional<std::string_view> stored;
    if (route != nullptr && route->is_string()) stored = route->as_string();
    (void)passed_plainly(services::verify_native_session_route(token->as_string(), stored));
  }
}

// Readers with a text road and a value road.
void both_roads(std::string_view text, const json::Value* v) {
  if (v != nullptr) (void)admission::read_portable_source_authorization_key(*v);
  auto key = admission::read_portable_source_authorization_key(text);
  if (key) {
    check(v != nullptr);
    auto by_value = admission::read_portable_source_authorization_key(*v);
    check(by_value && *by_value == *key);
    auto again = admission::read_portable_source_authorization_key(
        admission::portable_source_authorization_key_value(*key));
    check(again && *again == *key);
  }
  auto jwk = admission::read_portable_source_authorization_jwk(text);
  if (jwk) {
    check(v != nullptr);
    auto by_value = admission::read_portable_source_authorization_jwk(*v);
    check(by_value && *by_value == *jwk);
    auto again = admission::read_portable_source_authorization_jwk(admission::portable_source_authorization_jwk_value(*jwk));
    check(again && *again == *jwk);
  }
  if (auto pending = alignment::read_pending_alignment_json(text)) {
    const std::string written = alignment::write_pending_alignment_json(*pending);
    auto again = alignment::read_pending_alignment_json(written);
    check(again && alignment::write_pending_alignment_json(*again) == written);
  }
  (void)session::parse_installed_session_credential(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0) {
    const std::uint16_t status = data[0] < 0x80 ? 200 : static_cast<std::uint16_t>(100 + (data[0] - 0x80) * 4);
    const std::string_view body = text.substr(1);
    exchange_answer(session::read_session_refresh_answer, status, body);
    exchange_answer(host::read_userauth_exchange_answer, status, body);
  }
  auto tree = json::parse(text);
  if (tree) value_readers(*tree);
  both_roads(text, tree ? &*tree : nullptr);
  return 0;
}
