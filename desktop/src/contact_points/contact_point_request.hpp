#pragma once

// The one request of the contact-point command: a record tagged inside
// itself by "action" (or an array whose first element is the action), with
// the fields of that action after it. Reading it never touches a service.

#include <cstdint>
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
json::Read<ContactPointRequest> read_contact_point_request(const json::Value& value);

// The body of the command once the lock is held: the response's JSON text
// (an object whose first key, "state", names its kind), or one sentence.
Outcome<std::string> run_contact_point_request(const DesktopServices& services, const ContactPointRequest& request,
                                               const std::string& expected_device_account_id);

}  // namespace quillmarsh::desktop
