#pragma once

// What the signed-in commands target's page commands find or are answered
// with, made as the services make them for the signed-in session: a
// partition review carrier of its account space (every digest made as the
// Actor makes it), a partition review in progress that every member has
// approved, and the authentication service's native web sign-in
// presentation of the parked request, current at the target's time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "core/session/linked_session.hpp"
#include "core/signing/native_web_signin.hpp"

namespace quillmarsh::fuzz::signed_in_pages {

inline constexpr std::string_view kRealm = "realm-main";
inline constexpr std::string_view kParkedWebSignin = "nws_0123456789abcdefghijklmnop";
inline constexpr std::string_view kPendingHomeOperation = "request_fuzzhome0123456789abcdefghij";
inline constexpr std::string_view kCarrierFolder = "Quillmarsh Account Space Carriers";
inline constexpr std::string_view kCarrierName = "quillmarsh-account-partition-fuzz.json";
inline constexpr std::string_view kPartitionOperation = "partition-operation-0001";
// Within the five minutes a review may live past the target's time.
inline constexpr std::string_view kReviewExpiry = "2029-06-01T00:04:00Z";

inline std::string canonical_digest(const json::Value& value) {
  // Object members are kept in key order, so compact text is canonical.
  return "sha256:" + crypto::to_hex(crypto::sha256(json::write_compact(value)));
}

inline json::Value texts(const std::vector<std::string>& items) {
  json::Value::Array list;
  for (const auto& item : items) list.emplace_back(item);
  return json::Value(std::move(list));
}

// The partition the Actor proposes for the session's space: the session's
// principal and one other keep the space, a third leaves with a fourth.
inline std::vector<std::vector<std::string>> partition_groups(const session::DesktopLinkedSession& s) {
  return {{s.principalId, "prn_fuzz_0002"}, {"prn_fuzz_0003", "prn_fuzz_0004"}};
}

inline json::Value partition_review(const session::DesktopLinkedSession& s) {
  const auto groups = partition_groups(s);
  json::Value::Array group_values;
  json::Value::Array entries;
  std::uint64_t members = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const bool retains = i == 0;
    const std::string digest = canonical_digest(json::Value(json::Value::Object{
        {"contract", "actor.account-space-partition-group-membership"},
        {"members", texts(groups[i])},
        {"primaryPrincipalId", groups[i].front()},
        {"retainsSourceSpace", retains},
        {"version", "1.0.0"}}));
    group_values.emplace_back(json::Value::Object{{"memberPrincipalIds", texts(groups[i])},
                                                  {"membershipDigest", digest},
                                                  {"primaryPrincipalId", groups[i].front()},
                                                  {"retainsSourceSpace", retains}});
    members += groups[i].size();
  }
  json::Value source(json::Value::Object{{"accountSpaceId", s.accountSpaceId},
                                         {"membershipDigest", "sha256:" + std::string(64, 'd')},
                                         {"revision", s.accountSpaceRevision}});
  const std::string partition_digest = canonical_digest(json::Value(json::Value::Object{
      {"contract", "actor.account-space-partition"},
      {"groups", json::Value(group_values)},
      {"source", source},
      {"version", "1.0.0"}}));
  return json::Value(json::Value::Object{{"contract", "actor.account-space-partition-scope.v1"},
                                         {"source", source},
                                         {"membershipCount", members},
                                         {"groups", json::Value(std::move(group_values))},
                                         {"partitionDigest", partition_digest},
                                         {"reviewToken", "partition-review-token-1"}});
}

// The review carrier file a person hands over.
inline std::string partition_review_carrier(const session::DesktopLinkedSession& s) {
  return json::write_compact(json::Value(json::Value::Object{{"contract", "quillmarsh.account-space-partition-review.v1"},
                                                             {"version", "1.0.0"},
                                                             {"actorRealm", std::string(kRealm)},
                                                             {"operationId", std::string(kPartitionOperation)},
                                                             {"expiresAt", std::string(kReviewExpiry)},
                                                             {"reviewedScope", partition_review(s)}}));
}

// One member's consent to the partition.
inline json::Value partition_consent(std::string_view member, std::size_t n) {
  return json::Value(json::Value::Object{{"issuerPrincipalId", std::string(member)},
                                         {"consentId", "aspartitionconsent_fuzz" + std::to_string(n)},
                                         {"consentDigest", "sha256:" + std::string(64, 'c')},
                                         {"expiresAt", std::string(kReviewExpiry)}});
}

// The consent carrier a member hands over for the review above.
inline std::string partition_consent_carrier(const session::DesktopLinkedSession& s, std::string_view member) {
  const json::Value review = partition_review(s);
  return json::write_compact(json::Value(json::Value::Object{{"contract", "quillmarsh.account-space-partition-consent.v1"},
                                                             {"version", "1.0.0"},
                                                             {"operationId", std::string(kPartitionOperation)},
                                                             {"partitionDigest", review.find("partitionDigest")->as_string()},
                                                             {"consent", partition_consent(member, 9)}}));
}

// The review in progress as the desktop keeps it once every member's
// consent is in.
inline json::Value approved_partition_review(const session::DesktopLinkedSession& s) {
  json::Value::Array approvals;
  std::size_t n = 0;
  for (const auto& group : partition_groups(s)) {
    for (const auto& member : group) approvals.push_back(partition_consent(member, ++n));
  }
  return json::Value(json::Value::Object{{"actorRealm", std::string(kRealm)},
                                         {"operationId", std::string(kPartitionOperation)},
                                         {"expiresAt", std::string(kReviewExpiry)},
                                         {"reviewedScope", partition_review(s)},
                                         {"approvals", json::Value(std::move(approvals))},
                                         {"invitationFile", json::Value()},
                                         {"consentFile", json::Value()}});
}

// The presentation of the parked native web sign-in, in the given state,
// current at the target's time and bound by its request's digest.
inline std::string web_signin_presentation(std::string_view state) {
  signing::NativeWebSigninEnvelope envelope;
  envelope.contract = "quillmarsh.userauth.native-web-signin-presentation.v1";
  envelope.state = std::string(state);
  auto& r = envelope.request;
  r.contract = "quillmarsh.userauth.native-web-signin-request.v1";
  r.requestId = std::string(kParkedWebSignin);
  r.targetOrigin = "https://app.example";
  r.callbackUrl = "https://app.example/signin/done";
  r.audience = "userauth_browser_session";
  r.actorRealm = std::string(kRealm);
  r.displayCode = "12345678";
  r.expiresAt = "2029-06-01T00:03:00Z";
  r.requestDigest = signing::native_web_signin_request_digest(r);
  envelope.actorIntent = json::Value(json::Value::Object{{"intentId", "intent-1"}, {"kind", "native_web_signin"}});
  return json::write_text(signing::native_web_signin_envelope_desc(), envelope);
}

}  // namespace quillmarsh::fuzz::signed_in_pages
