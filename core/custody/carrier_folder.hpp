#pragma once

// The folder that holds the sealed credential store's generation files:
// LOCALAPPDATA/Quillmarsh/SealedCredentials. Every call checks the whole chain
// again and creates the two inner folders when missing. On Linux the access
// checks are the owner and the mode bits: each folder must be a real folder
// (no link), owned by root or by this process's user, and writable by nobody
// else (no group or other write bit; a POSIX ACL granting another user write
// shows in the group bits).

#include <string>
#include <string_view>

#include "core/custody/sealed_credential_identity.hpp"

namespace quillmarsh::custody {

// The full path of the generation's file; the file itself is not looked at.
CredentialOutcome<std::string> resolve_credential_carrier_path(const SealedCredentialPlatform& platform,
                                                               const SealedCredentialIdentity& identity,
                                                               std::string_view generation);

// The lock file of one credential: LOCALAPPDATA/Quillmarsh/SealedCredentialLocks
// (checked like the carrier folder) and "<binding>.lock". Kept apart from the
// generation files so that the carrier folder holds nothing else.
CredentialOutcome<std::string> resolve_credential_lock_path(const SealedCredentialPlatform& platform,
                                                            const SealedCredentialIdentity& identity);

}  // namespace quillmarsh::custody
