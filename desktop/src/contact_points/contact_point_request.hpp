#pragma once

// The one request of the contact-point command: a record tagged inside
// itself by "action" (or an array whose first element is the action), with
// the fields of that action after it. Reading it never touches a service.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/core/result.hpp"
#include "core/contacts/contact_records.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

struct ContactPointRequest {
  // "list", "read", "verification_material", "prepare_enroll",
  // "prepare_advance", "prepare_rehome", "prepare_revoke", "apply", "retry"
  // or "cancel"; the fields below are those the action carries.
  std::string action;
  std::string subjectId;
  contacts::ContactScope scope;
  std::vector<contacts::ContactPointInput> points;
  std::int64_t expiresAt = 0;
  std::string operationId;
  std::string displayedReviewDigest;
  std::string confirmation;
};

// The request, or the reader's message (the command wraps it in its
// "invalid args" text).
std::expected<ContactPointRequest, std::string> read_contact_point_request(const json::Value& value);

// The argument as the command table hands it over: every member any action
// may carry, each kept as it came (a member that was not there stays
// marked absent), so the tag can be read first and the action's fields
// after it.
struct ContactPointRequestArgument {
  json::Value action = absent();
  json::Value subjectId = absent();
  json::Value scope = absent();
  json::Value points = absent();
  json::Value expiresAt = absent();
  json::Value operationId = absent();
  json::Value displayedReviewDigest = absent();
  json::Value confirmation = absent();
  bool positional = false;  // set by the caller when the argument was an array
  // A key of the object form that names no member above, when there is one.
  std::optional<std::string> unknownKey;

  static json::Value absent();
};

// In either form, and in the object form only (which tells the two apart).
extern const json::RecordDesc<ContactPointRequestArgument> kContactPointRequestArgument;
extern const json::RecordDesc<ContactPointRequestArgument> kContactPointRequestObjectArgument;
// The object form passing over keys it does not know.
extern const json::RecordDesc<ContactPointRequestArgument> kContactPointRequestLenientArgument;

// The argument back as the value the page sent (object or array form).
json::Value contact_point_request_value(const ContactPointRequestArgument& argument);

// The body of the command once the lock is held: the response as a JSON
// value tagged by "state", or one sentence.
Outcome<json::Value> run_contact_point_request(const DesktopServices& services, const ContactPointRequest& request,
                                               const std::string& expected_device_account_id);

}  // namespace quillmarsh::desktop
