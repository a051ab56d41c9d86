// The program's command table: the union of the feature groups.

#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/contact_points/contact_point_commands.hpp"

namespace quillmarsh::desktop {
namespace {

// Takes the group by value, so its entries can be moved out, bodies included, without touching
// anything the caller still holds.
void append(std::vector<CommandEntry>& into, std::vector<CommandEntry> group) {
  for (auto& entry : group) into.push_back(std::move(entry));
}

}  // namespace

// Builds a new table on each call. The order of the groups has no effect on lookup, because the
// table sorts its entries by name. Names must be unique across the groups: nothing here rejects a
// duplicate, and a lookup would reach just one of the two.
CommandTable backend_command_table() {
  std::vector<CommandEntry> entries;
  append(entries, navigation_commands());
  append(entries, account_connection_commands());
  append(entries, persona_commands());
  append(entries, native_operation_commands());
  append(entries, device_account_bootstrap_commands());
  append(entries, keystead_alignment_commands());
  append(entries, sign_in_method_commands());
  append(entries, portable_key_commands());
  append(entries, portable_key_backup_commands());
  append(entries, keystead_host_commands());
  append(entries, remote_device_enrollment_commands());
  append(entries, device_transfer_commands());
  append(entries, authority_transition_commands());
  append(entries, source_absent_admission_commands());
  append(entries, broker_approval_commands());
  append(entries, home_operation_commands());
  append(entries, native_web_signin_commands());
  append(entries, bootstrap_decision_commands());
  append(entries, account_space_commands());
  append(entries, account_space_partition_commands());
  append(entries, fresh_identity_commands());
  append(entries, pending_host_entry_commands());
  append(entries, recovery_promotion_commands());
  append(entries, protected_enrollment_review_commands());
  append(entries, private_object_commands());
  append(entries, native_replica_commands());
  // This group is declared in its own feature header and not in command_groups.hpp, hence the
  // extra include above.
  append(entries, contact_point_commands());
  append(entries, protected_profile_enrollment_commands());
  // The vector is moved through to the table, which sorts it in place.
  return CommandTable(std::move(entries));
}

}  // namespace quillmarsh::desktop
