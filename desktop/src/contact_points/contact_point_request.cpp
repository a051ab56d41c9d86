/*
 * Turns the JSON of a contact-point request into one ContactPointRequest, whichever action it
 * names. The action's position in kActions is the tag that ties the steps together: it picks the
 * record description that reads the remaining fields, and afterwards gives the action's name.
 * Every description targets the same struct, so fields an action does not carry keep their
 * defaults, such as 0 for expiresAt. Callers must therefore go by the action before they trust a
 * field.
 */
#include "desktop/src/contact_points/contact_point_request.hpp"

#include <array>

#include "base/json/action_tagged.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::desktop {
namespace {

using json::Value;
using R = ContactPointRequest;

// The order here must match kDescs in desc_for, since one tag indexes both: "apply" is at 7, and
// kDescs[7] is &apply.
constexpr std::array<std::string_view, 10> kActions{"list",           "read",           "verification_material",
                                                    "prepare_enroll", "prepare_advance", "prepare_rehome",
                                                    "prepare_revoke", "apply",          "retry",
                                                    "cancel"};

// The fields each action carries, as records of the request itself, named
// the way a refusal names the variant.
const auto kSubjectScope = [](std::string_view name) {
  return json::record<R>(name, json::field("subjectId", &R::subjectId),
                         json::field("scope", &R::scope, contacts::kContactScope));
};
const auto kPointsChange = [](std::string_view name) {
  return json::record<R>(name, json::field("subjectId", &R::subjectId),
                         json::field("scope", &R::scope, contacts::kContactScope),
                         json::field("points", &R::points, contacts::kContactPointInput),
                         json::field("expiresAt", &R::expiresAt));
};

// The tag is not range-checked, so it must be an index into kActions. The descriptions are static
// because a reference to one is returned; they are built once, on the first call.
const json::RecordDesc<R>& desc_for(std::size_t tag) {
  static const auto list = json::record<R>("variant ContactPointRequest::List");
  static const auto read = kSubjectScope("variant ContactPointRequest::Read");
  static const auto material = kSubjectScope("variant ContactPointRequest::VerificationMaterial");
  static const auto enroll = kPointsChange("variant ContactPointRequest::PrepareEnroll");
  static const auto advance = kPointsChange("variant ContactPointRequest::PrepareAdvance");
  static const auto rehome = kPointsChange("variant ContactPointRequest::PrepareRehome");
  // Revoking names only a subject and scope; unlike the other three prepare actions it takes no
  // points or expiry.
  static const auto revoke = kSubjectScope("variant ContactPointRequest::PrepareRevoke");
  static const auto apply =
      json::record<R>("variant ContactPointRequest::Apply", json::field("operationId", &R::operationId),
                      json::field("displayedReviewDigest", &R::displayedReviewDigest),
                      json::field("confirmation", &R::confirmation));
  static const auto retry =
      json::record<R>("variant ContactPointRequest::Retry", json::field("operationId", &R::operationId));
  static const auto cancel =
      json::record<R>("variant ContactPointRequest::Cancel", json::field("operationId", &R::operationId));
  static const std::array<const json::RecordDesc<R>*, 10> kDescs{&list,    &read,   &material, &enroll, &advance,
                                                                 &rehome,  &revoke, &apply,    &retry,  &cancel};
  return *kDescs[tag];
}

}  // namespace

json::Read<ContactPointRequest> read_contact_point_request(const Value& value) {
  return json::read_action_tagged<ContactPointRequest>(
      value, "ContactPointRequest", kActions, [](std::size_t tag, json::Held&& rest) -> json::Read<R> {
        auto read = json::read_held(desc_for(tag), std::move(rest));
        if (!read) return std::unexpected(read.error());
        // No description has a field for the action, so it would stay empty if it were not set
        // here.
        read->action = std::string(kActions[tag]);
        return std::move(*read);
      });
}

}  // namespace quillmarsh::desktop
