/*
 * Binds one record descriptor to each reader, so callers name a record type and never touch the
 * descriptors. The value readers go through json::read_value, or json::read_list_value for an
 * array of receipt groups, while the partition review, its groups and a consent are also or only
 * read from text. Nothing is checked or adjusted after the descriptor has been applied, so a
 * change to what a reader accepts belongs in the descriptor.
 */
#include "core/account_space/account_space_records.hpp"

namespace quillmarsh::account_space {

// The parameter is taken by value and moved on, so a caller done with its parsed value can move it
// in, and one that passes a named value keeps its own.
json::Read<AccountSpaceUnlinkReview> read_account_space_unlink_review_from_json_value(json::Value value) {
  return json::read_value(kAccountSpaceUnlinkReview, std::move(value));
}

json::Read<AccountSpaceUnlinkReceiptScope> read_account_space_unlink_receipt_scope_from_json_value(json::Value value) {
  return json::read_value(kAccountSpaceUnlinkReceiptScope, std::move(value));
}

json::Read<AccountSpaceUnlinkReceipt> read_account_space_unlink_receipt_from_json_value(json::Value value) {
  return json::read_value(kAccountSpaceUnlinkReceipt, std::move(value));
}

json::Read<AccountSpaceUnlinkOperationStatus> read_account_space_unlink_operation_status_from_json_value(
    json::Value value) {
  return json::read_value(kAccountSpaceUnlinkOperationStatus, std::move(value));
}

json::Read<AccountSpacePartitionConsent> read_account_space_partition_consent_from_json_value(json::Value value) {
  return json::read_value(kAccountSpacePartitionConsent, std::move(value));
}

json::Read<AccountSpacePartitionReceiptGroup> read_account_space_partition_receipt_group_from_json_value(
    json::Value value) {
  return json::read_value(kAccountSpacePartitionReceiptGroup, std::move(value));
}

// No list descriptor exists: the element descriptor is handed to the list reader, so a lone group
// and a group in a list follow the same field rules.
json::Read<std::vector<AccountSpacePartitionReceiptGroup>> read_account_space_partition_receipt_groups_from_json_value(
    json::Value value) {
  return json::read_list_value(kAccountSpacePartitionReceiptGroup, std::move(value));
}

json::Read<AccountSpacePartitionReceipt> read_account_space_partition_receipt_from_json_value(json::Value value) {
  return json::read_value(kAccountSpacePartitionReceipt, std::move(value));
}

json::Read<AccountSpacePartitionOperationStatus> read_account_space_partition_operation_status_from_json_value(
    json::Value value) {
  return json::read_value(kAccountSpacePartitionOperationStatus, std::move(value));
}

// Expects the review object itself; a whole carrier, which holds the review under "reviewedScope",
// goes through read_partition_invitation_carrier.
json::Read<AccountSpacePartitionReview> read_account_space_partition_review_from_json_text(std::string_view text) {
  return json::read_text(kAccountSpacePartitionReview, text);
}

json::Read<std::vector<AccountSpacePartitionGroup>> read_account_space_partition_groups_from_json_text(
    std::string_view text) {
  return json::read_list_text(kAccountSpacePartitionGroup, text);
}

// Shares its descriptor with the value reader, so a consent has the same keys whether it arrives
// parsed or as text.
json::Read<AccountSpacePartitionConsent> read_account_space_partition_consent_from_json_text(std::string_view text) {
  return json::read_text(kAccountSpacePartitionConsent, text);
}

}  // namespace quillmarsh::account_space
