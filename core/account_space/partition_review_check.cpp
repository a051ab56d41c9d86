#include <set>
#include <string>

#include "base/json/value.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "core/account_space/account_space_checks.hpp"
#include "core/services/record_fields.hpp"

namespace quillmarsh::account_space {
namespace {

constexpr std::uint64_t kMinPartitionMembers = 2;
constexpr std::uint64_t kMaxPartitionMembers = 256;
constexpr std::size_t kMinGroups = 2;
constexpr std::size_t kMaxGroups = 16;

json::Value string_array(const std::vector<std::string>& texts) {
  json::Value::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return json::Value(std::move(a));
}

// The object whose digest a group's membershipDigest must be.
json::Value group_membership_object(const AccountSpacePartitionGroup& g) {
  json::Value::Object o;
  o.emplace("contract", "actor.account-space-partition-group-membership");
  o.emplace("members", string_array(g.memberPrincipalIds));
  o.emplace("primaryPrincipalId", g.primaryPrincipalId);
  o.emplace("retainsSourceSpace", g.retainsSourceSpace);
  o.emplace("version", "1.0.0");
  return json::Value(std::move(o));
}

// A group's entry in the partition object.
json::Value partition_group_entry(const AccountSpacePartitionGroup& g) {
  json::Value::Object o;
  o.emplace("memberPrincipalIds", string_array(g.memberPrincipalIds));
  o.emplace("membershipDigest", g.membershipDigest);
  o.emplace("primaryPrincipalId", g.primaryPrincipalId);
  o.emplace("retainsSourceSpace", g.retainsSourceSpace);
  return json::Value(std::move(o));
}

json::Value partition_object(const AccountSpacePartitionGraph& source, json::Value::Array groups) {
  json::Value::Object src;
  src.emplace("accountSpaceId", source.accountSpaceId);
  src.emplace("membershipDigest", source.membershipDigest);
  src.emplace("revision", source.revision);
  json::Value::Object o;
  o.emplace("contract", "actor.account-space-partition");
  o.emplace("groups", json::Value(std::move(groups)));
  o.emplace("source", json::Value(std::move(src)));
  o.emplace("version", "1.0.0");
  return json::Value(std::move(o));
}

bool digest_equals(const json::Value& object, const std::string& expected) {
  auto digest = services::json_value_digest(object);
  return digest && *digest == expected;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& e : list) {
    if (e == name) return true;
  }
  return false;
}

}  // namespace

bool verify_account_space_partition_review(const AccountSpacePartitionReview& review) {
  if (review.contract != "actor.account-space-partition-scope.v1") return false;
  if (!is_valid_account_space_id(review.source.accountSpaceId)) return false;
  if (review.source.revision < 1) return false;
  if (!is_sha256_digest_text(review.source.membershipDigest)) return false;
  if (review.membershipCount < kMinPartitionMembers || review.membershipCount > kMaxPartitionMembers) return false;
  if (review.groups.size() < kMinGroups || review.groups.size() > kMaxGroups) return false;
  if (!is_sha256_digest_text(review.partitionDigest)) return false;
  if (!is_valid_opaque_id(review.reviewToken)) return false;

  std::set<std::string, std::less<>> seen;
  std::size_t retaining = 0;
  json::Value::Array entries;
  entries.reserve(review.groups.size());
  for (const auto& g : review.groups) {
    // No group may hold the whole space: a partition that keeps everyone
    // together splits nothing.
    if (g.memberPrincipalIds.empty() || g.memberPrincipalIds.size() >= review.membershipCount) return false;
    if (!is_valid_opaque_id(g.primaryPrincipalId) || !contains(g.memberPrincipalIds, g.primaryPrincipalId)) {
      return false;
    }
    if (!is_sha256_digest_text(g.membershipDigest)) return false;
    for (const auto& member : g.memberPrincipalIds) {
      if (!is_valid_opaque_id(member)) return false;
      if (!seen.insert(member).second) return false;  // in this group already or in an earlier one
    }
    if (!digest_equals(group_membership_object(g), g.membershipDigest)) return false;
    entries.push_back(partition_group_entry(g));
    if (g.retainsSourceSpace) ++retaining;
  }
  if (seen.size() != review.membershipCount || retaining != 1) return false;
  return digest_equals(partition_object(review.source, std::move(entries)), review.partitionDigest);
}

}  // namespace quillmarsh::account_space
