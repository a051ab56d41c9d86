#pragma once

// The command bodies come in groups, one per feature; each group's file
// gives its entries and the table is their union. A group is listed here
// and in command_table.cpp when its first body exists.

#include <vector>

#include "desktop/src/command_dispatch.hpp"

namespace quillmarsh::desktop {

std::vector<CommandEntry> navigation_commands();
std::vector<CommandEntry> account_connection_commands();
std::vector<CommandEntry> persona_commands();
std::vector<CommandEntry> native_operation_commands();
std::vector<CommandEntry> device_account_bootstrap_commands();
std::vector<CommandEntry> keystead_alignment_commands();
std::vector<CommandEntry> sign_in_method_commands();
std::vector<CommandEntry> portable_key_commands();
std::vector<CommandEntry> portable_key_backup_commands();
std::vector<CommandEntry> keystead_host_commands();
std::vector<CommandEntry> remote_device_enrollment_commands();
std::vector<CommandEntry> device_transfer_commands();
std::vector<CommandEntry> authority_transition_commands();
std::vector<CommandEntry> source_absent_admission_commands();
std::vector<CommandEntry> broker_approval_commands();
std::vector<CommandEntry> home_operation_commands();
std::vector<CommandEntry> native_web_signin_commands();
std::vector<CommandEntry> bootstrap_decision_commands();
std::vector<CommandEntry> account_space_commands();
std::vector<CommandEntry> account_space_partition_commands();
std::vector<CommandEntry> fresh_identity_commands();
std::vector<CommandEntry> pending_host_entry_commands();
std::vector<CommandEntry> recovery_promotion_commands();
std::vector<CommandEntry> protected_enrollment_review_commands();
std::vector<CommandEntry> private_object_commands();
std::vector<CommandEntry> native_replica_commands();
std::vector<CommandEntry> protected_profile_enrollment_commands();

}  // namespace quillmarsh::desktop
