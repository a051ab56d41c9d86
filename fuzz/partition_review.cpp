// Reads arbitrary bytes as the partition review of the review carrier file,
// as its list of groups, as the partition consent and as the two carrier
// files: each must keep the record roads (record_roads.hpp), and a group
// list that reads must write out as an array that reads back as the same
// groups. What reads has its record's form, written here
// (record_shape.hpp), its nested records too: a review's contract, source
// graph (space, revision, membership digest), membership count, groups
// (members, primary principal, membership digest, whether it keeps the
// source space), partition digest and review token; a consent's issuer,
// id, digest and expiry; a review carrier's contract, version, realm,
// operation, expiry and reviewed scope (a review); a consent carrier's
// contract, version, operation, partition digest and consent; every member
// required, and no other key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/account_space/account_space_records.hpp"
#include "core/account_space/carrier_files.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/record_shape.hpp"

namespace {

using quillmarsh::fuzz::has_shape;
using quillmarsh::fuzz::RecordShape;
using quillmarsh::fuzz::shape_member;
using quillmarsh::json::Value;

const RecordShape kGraph{{"accountSpaceId", "revision", "membershipDigest"}, {}};
const RecordShape kGroup{{"memberPrincipalIds", "primaryPrincipalId", "membershipDigest", "retainsSourceSpace"}, {}};
const RecordShape kReview{{"contract", "source", "membershipCount", "groups", "partitionDigest", "reviewToken"}, {}};
const RecordShape kConsent{{"issuerPrincipalId", "consentId", "consentDigest", "expiresAt"}, {}};
const RecordShape kReviewCarrier{{"contract", "version", "actorRealm", "operationId", "expiresAt", "reviewedScope"}, {}};
const RecordShape kConsentCarrier{{"contract", "version", "operationId", "partitionDigest", "consent"}, {}};

bool member_shaped(const Value& v, std::string_view key, const RecordShape& shape) {
  const Value* m = shape_member(v, key);
  return m == nullptr || has_shape(*m, shape);
}

bool review_shaped(const Value& v) {
  if (!has_shape(v, kReview) || !member_shaped(v, "source", kGraph)) return false;
  const Value* groups = shape_member(v, "groups");
  if (groups == nullptr) return true;
  if (!groups->is_array()) return false;
  for (const auto& g : groups->as_array()) {
    if (!has_shape(g, kGroup)) return false;
  }
  return true;
}

bool review_carrier_shaped(const Value& v) {
  const Value* scope = shape_member(v, "reviewedScope");
  return has_shape(v, kReviewCarrier) && (scope == nullptr || review_shaped(*scope));
}

bool consent_carrier_shaped(const Value& v) { return has_shape(v, kConsentCarrier) && member_shaped(v, "consent", kConsent); }

bool consent_shaped(const Value& v) { return has_shape(v, kConsent); }

template <class Read>
void shaped(std::string_view text, Read read, bool (*holds)(const Value&)) {
  if (!read(text)) return;
  auto tree = quillmarsh::json::parse(text);
  quillmarsh::fuzz::check(tree && holds(*tree));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::account_space;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kAccountSpacePartitionReview, text, read_account_space_partition_review_from_json_text);
  fuzz::check_record_roads(kAccountSpacePartitionConsent, text, read_account_space_partition_consent_from_json_text);
  // The two carrier files a person hands over.
  fuzz::check_record_roads(kAccountSpacePartitionInvitationCarrier, text, read_partition_invitation_carrier);
  fuzz::check_record_roads(kAccountSpacePartitionConsentCarrier, text, read_partition_consent_carrier);
  shaped(text, read_account_space_partition_review_from_json_text, review_shaped);
  shaped(text, read_account_space_partition_consent_from_json_text, consent_shaped);
  shaped(text, read_partition_invitation_carrier, review_carrier_shaped);
  shaped(text, read_partition_consent_carrier, consent_carrier_shaped);

  auto groups = read_account_space_partition_groups_from_json_text(text);
  if (!groups) {
    check(!groups.error().sentence().empty());
  } else {
    std::string written = "[";
    for (std::size_t i = 0; i < groups->size(); ++i) {
      if (i != 0) written += ',';
      written += json::write_text(kAccountSpacePartitionGroup, (*groups)[i]);
    }
    written += ']';
    auto again = read_account_space_partition_groups_from_json_text(written);
    check(again && *again == *groups);
    auto tree = json::parse(text);
    check(tree.has_value());
    auto from_tree = json::read_list_value(kAccountSpacePartitionGroup, std::move(*tree));
    check(from_tree && *from_tree == *groups);
  }
  return 0;
}
