#pragma once

// The records of the sealed credential store: the sealed envelope, the file
// manifest, the older chunk manifest and its retired generation. All four are
// strict: keys matched exactly, unknown and repeated keys refused, every key
// but `retiredGeneration` required; each also reads from a JSON array of its
// values in declaration order. The readers check forms only; values are the
// store's to judge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::custody {

struct SealedCredentialEnvelope {
  std::string contract;
  std::string binding;
  std::string algorithm;
  std::string wrappedKey;
  std::string nonce;
  std::string ciphertext;
  friend bool operator==(const SealedCredentialEnvelope&, const SealedCredentialEnvelope&) = default;
};

struct WindowsCredentialFileManifest {
  std::string contract;
  std::string binding;
  std::string generation;
  std::uint64_t totalBytes = 0;
  std::string sha256;
  std::optional<std::string> retiredGeneration;
  friend bool operator==(const WindowsCredentialFileManifest&, const WindowsCredentialFileManifest&) = default;
};

struct WindowsCredentialRetiredGeneration {
  std::string generation;
  std::uint64_t chunkCount = 0;
  friend bool operator==(const WindowsCredentialRetiredGeneration&,
                         const WindowsCredentialRetiredGeneration&) = default;
};

struct WindowsCredentialChunkManifest {
  std::string contract;
  std::string binding;
  std::string generation;
  std::uint64_t chunkCount = 0;
  std::uint64_t totalChars = 0;
  std::string sha256;
  std::optional<WindowsCredentialRetiredGeneration> retiredGeneration;
  friend bool operator==(const WindowsCredentialChunkManifest&, const WindowsCredentialChunkManifest&) = default;
};

// The descriptors every reader and writer below goes through. An absent or
// null `retiredGeneration` is none, and the array form may leave it out.
extern const json::RecordDesc<SealedCredentialEnvelope> kSealedCredentialEnvelope;
extern const json::RecordDesc<WindowsCredentialFileManifest> kWindowsCredentialFileManifest;
extern const json::RecordDesc<WindowsCredentialRetiredGeneration> kWindowsCredentialRetiredGeneration;
extern const json::RecordDesc<WindowsCredentialChunkManifest> kWindowsCredentialChunkManifest;

json::Read<SealedCredentialEnvelope> read_sealed_credential_envelope_from_json_text(std::string_view text);
json::Read<WindowsCredentialFileManifest> read_windows_credential_file_manifest_from_json_text(std::string_view text);
json::Read<WindowsCredentialChunkManifest> read_windows_credential_chunk_manifest_from_json_text(std::string_view text);
json::Read<WindowsCredentialFileManifest> read_windows_credential_file_manifest_from_json_value(const json::Value& value);
json::Read<WindowsCredentialChunkManifest> read_windows_credential_chunk_manifest_from_json_value(
    const json::Value& value);
json::Read<WindowsCredentialRetiredGeneration> read_windows_credential_retired_generation_from_json_text(
    std::string_view text);
json::Read<WindowsCredentialRetiredGeneration> read_windows_credential_retired_generation_from_json_value(
    const json::Value& value);

// Compact JSON, members in declaration order; `retiredGeneration` written only
// when present.
std::string serialize_sealed_credential_envelope_json(const SealedCredentialEnvelope& envelope);
std::string serialize_windows_credential_file_manifest_json(const WindowsCredentialFileManifest& manifest);

}  // namespace quillmarsh::custody
