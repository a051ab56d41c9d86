# The builds that compile every source once for CI (the sanitizer build and
# the release build) compile a target's sources in batches, one compiler run
# for several files (CMAKE_UNITY_BUILD): the headers and the templates the
# files share are then read and made once per batch instead of once per file,
# which took the cold sanitizer build to about three fifths of its CPU. The
# development build compiles each file on its own, so a change rebuilds only
# its file.
#
# A file joins a batch only if its file-local names (anonymous namespaces,
# static functions, local aliases) cannot meet another file's: the files
# below define such a name again, or use one another file of their batch
# also defines, and are compiled on their own in every build. A file added
# later whose local name meets one in its batch stops the batched builds
# with a redefinition or an ambiguous call naming both files: give the name
# a more precise one, or add the file here.
set(QM_UNITY_APART
  account-service/src/installation_anchor.cpp
  account-service/src/installation_record.cpp
  account-service/src/operations/bootstrap_operations.cpp
  account-service/src/operations/fresh_identity.cpp
  account-service/src/presence/host_presence.cpp
  account-service/src/presence/presence_enrollment.cpp
  account-service/src/record_predicates.cpp
  account-service/src/vault/vault_checks.cpp
  account-service/tests/operations/presence_test.cpp
  account-service/tests/vault/vault_store_test.cpp
  base/crypto/ed25519.cpp
  base/crypto/p256.cpp
  base/tests/json/tagged_test.cpp
  core/account_service/client_transport.cpp
  core/account_space/partition_review_check.cpp
  core/admission/source_absent_exchange.cpp
  core/admission/source_absent_target.cpp
  core/alignment/alignment_exchanges.cpp
  core/alignment/alignment_session.cpp
  core/alignment/assertion_session.cpp
  core/alignment/bootstrap_grant.cpp
  core/contacts/contact_intent_checks.cpp
  core/contacts/contact_preparation.cpp
  core/custody/source_authorization_check.cpp
  core/fresh_identity/separation_journal.cpp
  core/host/host_presence.cpp
  core/host/presence_enrollment.cpp
  core/key_transfer/target_state.cpp
  core/keystead/broker_approvals.cpp
  core/keystead/failover_configuration.cpp
  core/keystead/host_activation.cpp
  core/recovery/authority_transition_preparation.cpp
  core/recovery/authority_transition_route.cpp
  core/recovery/recovery_promotion.cpp
  core/recovery/recovery_promotion_preparation.cpp
  core/session/installed_userauth_client.cpp
  core/session/session_refresh.cpp
  core/session/transition_response.cpp
  core/tests/account_service_client/response_reader_test.cpp
  core/tests/account_space/account_space_records_test.cpp
  core/tests/admission/source_absent_target_test.cpp
  core/tests/alignment/app_bootstrap_approval_test.cpp
  core/tests/alignment/bootstrap_grant_test.cpp
  core/tests/bootstrap/verification_test.cpp
  core/tests/contacts/contact_intent_checks_test.cpp
  core/tests/contacts/contact_mutations_test.cpp
  core/tests/contacts/contact_point_set_test.cpp
  core/tests/contacts/contact_preparation_test.cpp
  core/tests/contacts/contact_reading_test.cpp
  core/tests/contacts/retained_operations_test.cpp
  core/tests/fresh_identity/separation_journal_test.cpp
  core/tests/gateway/gateway_proof_test.cpp
  core/tests/host/host_presence_test.cpp
  core/tests/host/presence_enrollment_test.cpp
  core/tests/key_transfer/source_ledger_test.cpp
  core/tests/key_transfer/target_state_test.cpp
  core/tests/key_transfer/transfer_records_test.cpp
  core/tests/keystead/broker_approvals_test.cpp
  core/tests/keystead/home_operations_test.cpp
  core/tests/keystead/host_activation_test.cpp
  core/tests/keystead/host_signing_test.cpp
  core/tests/private_objects/recipient_test.cpp
  core/tests/replicas/journals_test.cpp
  core/tests/replicas/pairing_request_test.cpp
  core/tests/security_inventory/security_dependency_inventory_test.cpp
  core/tests/session/installed_session_test.cpp
  core/tests/session/installed_userauth_client_test.cpp
  core/tests/session/method_removal_session_test.cpp
  core/tests/session/session_refresh_test.cpp
  core/tests/session/transition_response_test.cpp
  core/tests/signin/remote_enrollment_test.cpp
  custody-helper/tests/vault/operation_approval_test.cpp
  custody-helper/tests/vault/vault_test.cpp
  desktop/src/account_gate/actor_session.cpp
  desktop/src/account_gate/device_account_bootstrap_commands.cpp
  desktop/src/account_gate/keystead_alignment_commands.cpp
  desktop/src/account_gate/remote_device_enrollment_commands.cpp
  desktop/src/account_space/account_space_partition_commands.cpp
  desktop/src/activation/navigation_commands.cpp
  desktop/src/broker_approvals/native_web_signin_commands.cpp
  desktop/tests/account_gate/sign_in_methods_test.cpp
  desktop/tests/account_space/partition_commands_test.cpp
  desktop/tests/device_transfer/two_profile_enrollment_test.cpp
  desktop/tests/device_transfer/two_profile_transfer_test.cpp
  fuzz/seeds/bootstrap.cpp
  fuzz/seeds/credentials.cpp
  fuzz/seeds/custody.cpp
  fuzz/seeds/held_state.cpp
  fuzz/seeds/helpers.cpp
  fuzz/seeds/installation.cpp
  fuzz/seeds/picks.cpp
  fuzz/seeds/pipe_peers.cpp
  fuzz/seeds/protected_host.cpp
  fuzz/seeds/records.cpp
  fuzz/seeds/searched.cpp
  fuzz/seeds/session_refresh.cpp
  fuzz/seeds/transfer.cpp
  tests/support/admission_fake_userauth.cpp
  tests/support/bootstrap_fixture.cpp
  tests/support/custody_installation.cpp
  tests/support/fake_account_space_actor.cpp
  tests/support/fake_contact_points.cpp
  tests/support/fake_private_object_runtime.cpp
  tests/support/fake_protected_profile_enrollment.cpp
  tests/support/fake_recovery_actor.cpp
  tests/support/fake_remote_enrollment.cpp
  tests/support/fake_session_refresh.cpp
  tests/support/fake_source_authorizations.cpp
  tests/support/host_presence_fakes.cpp
  tests/support/stand_ins/stand_in_alignment.cpp
  tests/support/stand_ins/stand_in_app_bootstrap.cpp
  tests/support/stand_ins/stand_in_authority_transition.cpp
  tests/support/stand_ins/stand_in_enrollment.cpp
  tests/support/stand_ins/stand_in_lifecycle.cpp
  tests/support/stand_ins/stand_in_recovery.cpp
  tests/support/stand_ins/stand_in_recovery_promotion.cpp
  tests/support/stand_ins/stand_in_web_signin.cpp
)

# GCC takes a batched file for a header, and a header's type that holds one
# of the anonymous namespace's for a fault (a header seen by several files
# would give it a different type in each); in a batch the file is compiled
# exactly once, so the warning says nothing there.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Called once every folder has been added: the property is a folder's own,
# so it is set in each folder that may compile the file.
function(qm_keep_apart_from_batches)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  list(TRANSFORM QM_UNITY_APART PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
