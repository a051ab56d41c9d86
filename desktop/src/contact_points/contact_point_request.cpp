#include "desktop/src/contact_points/contact_point_request.hpp"

#include <array>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::desktop {
namespace {

using json::Value;
using R = ContactPointRequest;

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

const json::RecordDesc<R>& desc_for(std::string_view action) {
  static const auto read = kSubjectScope("ContactPointRequest::Read");
  static const auto material = kSubjectScope("ContactPointRequest::VerificationMaterial");
  static const auto revoke = kSubjectScope("ContactPointRequest::PrepareRevoke");
  static const auto enroll = kPointsChange("ContactPointRequest::PrepareEnroll");
  static const auto advance = kPointsChange("ContactPointRequest::PrepareAdvance");
  static const auto rehome = kPointsChange("ContactPointRequest::PrepareRehome");
  static const auto apply = json::record<R>(
      "ContactPointRequest::Apply", json::field("operationId", &R::operationId),
      json::field("displayedReviewDigest", &R::displayedReviewDigest), json::field("confirmation", &R::confirmation));
  static const auto retry = json::record<R>("ContactPointRequest::Retry", json::field("operationId", &R::operationId));
  static const auto cancel = json::record<R>("ContactPointRequest::Cancel", json::field("operationId", &R::operationId));
  if (action == "read") return read;
  if (action == "verification_material") return material;
  if (action == "prepare_revoke") return revoke;
  if (action == "prepare_enroll") return enroll;
  if (action == "prepare_advance") return advance;
  if (action == "prepare_rehome") return rehome;
  if (action == "apply") return apply;
  if (action == "retry") return retry;
  return cancel;
}

std::expected<std::string, std::string> read_action(const Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(json::describe(tag), "variant identifier").message);
  for (auto action : kActions) {
    if (tag.as_string() == action) return std::string(action);
  }
  return std::unexpected(json::unknown_variant(tag.as_string(), kActions).message);
}

}  // namespace

json::Value ContactPointRequestArgument::absent() {
  // A marker no page value takes: an object under a key of control bytes.
  return Value(Value::Object{{std::string("\x01\x02") + "absent", Value(true)}});
}

namespace {

json::RecordDesc<ContactPointRequestArgument> argument_desc(json::Flags flags) {
  using A = ContactPointRequestArgument;
  return json::record<A>(
      "ContactPointRequest", flags, json::defaulted("action", &A::action), json::defaulted("subjectId", &A::subjectId),
      json::defaulted("scope", &A::scope), json::defaulted("points", &A::points),
      json::defaulted("expiresAt", &A::expiresAt), json::defaulted("operationId", &A::operationId),
      json::defaulted("displayedReviewDigest", &A::displayedReviewDigest),
      json::defaulted("confirmation", &A::confirmation));
}

}  // namespace

const json::RecordDesc<ContactPointRequestArgument> kContactPointRequestArgument = argument_desc(json::Flags{});
const json::RecordDesc<ContactPointRequestArgument> kContactPointRequestObjectArgument =
    argument_desc(json::object_only);
const json::RecordDesc<ContactPointRequestArgument> kContactPointRequestLenientArgument =
    argument_desc(json::Flags{.skip_unknown = true, .array_form = false});

json::Value contact_point_request_value(const ContactPointRequestArgument& argument) {
  const std::pair<std::string_view, const Value*> members[] = {
      {"action", &argument.action},
      {"subjectId", &argument.subjectId},
      {"scope", &argument.scope},
      {"points", &argument.points},
      {"expiresAt", &argument.expiresAt},
      {"operationId", &argument.operationId},
      {"displayedReviewDigest", &argument.displayedReviewDigest},
      {"confirmation", &argument.confirmation},
  };
  const Value absent = ContactPointRequestArgument::absent();
  if (argument.positional) {
    Value::Array items;
    for (const auto& [name, value] : members) {
      if (*value == absent) break;
      items.push_back(*value);
    }
    return Value(std::move(items));
  }
  Value::Object fields;
  for (const auto& [name, value] : members) {
    if (!(*value == absent)) fields.emplace(std::string(name), *value);
  }
  // A key no action knows stays, so that the action's reading refuses it
  // with the action's own field names.
  if (argument.unknownKey) fields.emplace(*argument.unknownKey, Value());
  return Value(std::move(fields));
}

std::expected<ContactPointRequest, std::string> read_contact_point_request(const Value& value) {
  std::expected<std::string, std::string> action = std::unexpected(std::string("missing field `action`"));
  Value rest;
  if (value.is_object()) {
    Value::Object fields;
    bool found = false;
    for (const auto& [key, member] : value.as_object()) {
      if (key == "action") {
        action = read_action(member);
        if (!action) return std::unexpected(action.error());
        found = true;
      } else {
        fields.emplace(key, member);
      }
    }
    if (!found) return std::unexpected(action.error());
    if (*action == "list") {
      if (!fields.empty()) return std::unexpected("unknown field `" + fields.begin()->first + "`, there are no fields");
      ContactPointRequest listed;
      listed.action = *action;
      return listed;
    }
    rest = Value(std::move(fields));
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) return std::unexpected(action.error());
    action = read_action(items.front());
    if (!action) return std::unexpected(action.error());
    Value::Array fields(items.begin() + 1, items.end());
    if (*action == "list") {
      if (!fields.empty()) {
        return std::unexpected(json::invalid_length(fields.size(), "0 elements in sequence").message);
      }
      ContactPointRequest listed;
      listed.action = *action;
      return listed;
    }
    rest = Value(std::move(fields));
  } else {
    return std::unexpected(
        json::invalid_type(json::describe(value), "internally tagged enum ContactPointRequest").message);
  }
  auto read = json::read_value(desc_for(*action), std::move(rest));
  if (!read) return std::unexpected(read.error().message);
  read->action = std::move(*action);
  return std::move(*read);
}

}  // namespace quillmarsh::desktop
