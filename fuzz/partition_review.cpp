// Reads arbitrary bytes as the partition review of the review carrier file,
// as its list of groups, as the partition consent and as the two carrier
// files: each must keep the record roads (record_roads.hpp), and a group
// list that reads must write out as an array that reads back as the same
// groups.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/account_space/account_space_records.hpp"
#include "core/account_space/carrier_files.hpp"
#include "fuzz/record_roads.hpp"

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
