#pragma once

// The older layout of the sealed credential store: an envelope text spread
// over chunk entries of the credential store, named by a chunk manifest in
// the credential's own entry. Read and removed, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/custody/sealed_credential_identity.hpp"
#include "core/custody/sealed_credential_records.hpp"

namespace quillmarsh::custody {

inline constexpr std::string_view kChunkManifestContract = "quillmarsh.desktop.windows-credential-chunk-manifest.v1";

// The credential's current chunk manifest; none when its entry is absent or
// holds anything else.
CredentialOutcome<std::optional<WindowsCredentialChunkManifest>> read_credential_chunk_manifest(
    const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity);

CredentialOutcome<void> validate_credential_chunk_manifest(const WindowsCredentialChunkManifest& manifest);

CredentialOutcome<std::string> credential_chunk_account(const WindowsCredentialChunkManifest& manifest,
                                                        std::string_view account, std::uint64_t index);
CredentialOutcome<std::string> retired_credential_chunk_account(const WindowsCredentialChunkManifest& manifest,
                                                                std::string_view account, std::uint64_t index);

// The chunk texts of the current generation in index order; the first
// failure ends the read (a missing chunk gives the no-entry result).
CredentialOutcome<std::vector<SecretString>> read_credential_chunks(const SealedCredentialPlatform& platform,
                                                                    const SealedCredentialIdentity& identity,
                                                                    const WindowsCredentialChunkManifest& manifest);

CredentialOutcome<SecretString> assemble_credential_chunk_set(const SealedCredentialIdentity& identity,
                                                              const WindowsCredentialChunkManifest& manifest,
                                                              const std::vector<SecretString>& chunks);

CredentialOutcome<void> delete_credential_chunks(const SealedCredentialPlatform& platform,
                                                 const SealedCredentialIdentity& identity,
                                                 const WindowsCredentialChunkManifest& manifest);
CredentialOutcome<void> delete_retired_credential_chunks(const SealedCredentialPlatform& platform,
                                                         const SealedCredentialIdentity& identity,
                                                         const WindowsCredentialChunkManifest& manifest);

}  // namespace quillmarsh::custody
