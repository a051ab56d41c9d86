#pragma once

// The sealed credential store: small secrets that only this user on this
// computer can read back, through this computer's TPM. Each secret is sealed
// with a fresh AES-256-GCM content key, the content key is wrapped with
// RSA-OAEP-SHA256 by the service's non-exportable TPM key, and the envelope
// lives in the credential store entry (service, account) when it is at most
// 1024 bytes, else in a generation file of the carrier folder that a manifest
// in the entry names and authenticates. An older layout spread over chunk
// entries is still read and moved to the file layout.
//
// Every operation blocks (credential store, files, TPM) and keeps no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/secret.hpp"
#include "core/custody/chunked_credentials.hpp"
#include "core/custody/sealed_credential_identity.hpp"
#include "core/custody/sealed_credential_records.hpp"

namespace quillmarsh::custody {

inline constexpr std::string_view kSealedCredentialContract = "quillmarsh.desktop.windows-sealed-credential.v1";
inline constexpr std::string_view kSealedCredentialAlgorithm = "TPM-CNG-RSA-OAEP-2048-SHA256+A256GCM";
inline constexpr std::string_view kFileManifestContract = "quillmarsh.desktop.windows-credential-file-manifest.v1";
inline constexpr std::size_t kMaxSealedPlaintext = 262144;
inline constexpr std::size_t kMaxEnvelopeText = 524288;
inline constexpr std::size_t kMaxDirectEnvelope = 1024;

// Seals the bytes and stores them under the identity, replacing what was
// there. The bytes must be UTF-8 text (anything else could never be read
// back).
CredentialOutcome<void> seal_and_store_credential(const SealedCredentialPlatform& platform,
                                                  const SealedCredentialIdentity& identity,
                                                  std::span<const std::uint8_t> plaintext);

// The stored text; the no-entry result when nothing is stored.
CredentialOutcome<SecretString> load_sealed_credential(const SealedCredentialPlatform& platform,
                                                       const SealedCredentialIdentity& identity);

// Removes everything stored under the identity; succeeds when nothing was.
CredentialOutcome<void> delete_sealed_credential(const SealedCredentialPlatform& platform,
                                                 const SealedCredentialIdentity& identity);

// The steps of the file layout, open for tests.
CredentialOutcome<std::optional<WindowsCredentialFileManifest>> read_credential_file_manifest(
    const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity);
CredentialOutcome<void> validate_credential_file_manifest(const WindowsCredentialFileManifest& manifest);
WindowsCredentialFileManifest build_credential_file_manifest(const SealedCredentialIdentity& identity,
                                                             std::string generation, std::string_view envelope_text);
CredentialOutcome<SecretString> read_credential_carrier_file(const SealedCredentialPlatform& platform,
                                                             const SealedCredentialIdentity& identity,
                                                             const WindowsCredentialFileManifest& manifest);
CredentialOutcome<void> authenticate_credential_carrier_file(const SealedCredentialIdentity& identity,
                                                             const WindowsCredentialFileManifest& manifest,
                                                             std::span<const std::uint8_t> bytes);
CredentialOutcome<void> commit_credential_carrier_generation(
    const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity,
    std::string_view envelope_text, const std::optional<WindowsCredentialChunkManifest>& replaced_chunks);
CredentialOutcome<void> remove_credential_carrier_file(const SealedCredentialPlatform& platform,
                                                       const SealedCredentialIdentity& identity,
                                                       std::string_view generation);

}  // namespace quillmarsh::custody
