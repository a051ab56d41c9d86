/*
 * Maps the sealed credential store's stored JSON to its record types and back. Each descriptor
 * ties member names to fields, and the readers and writers below hand one to the shared JSON code,
 * so a form is set in one place for both directions. A successful read proves shape alone: the
 * store still has to compare contract and binding and check lengths and digests before it uses a
 * record.
 */
#include "core/custody/sealed_credential_records.hpp"

namespace quillmarsh::custody {

using json::defaulted;
using json::field;
using json::record;

// The order of the fields is also the order of the written members and of the array form, so
// moving a line changes the stored format.
const json::RecordDesc<SealedCredentialEnvelope> kSealedCredentialEnvelope = record<SealedCredentialEnvelope>(
    "SealedCredentialEnvelope", field("contract", &SealedCredentialEnvelope::contract),
    field("binding", &SealedCredentialEnvelope::binding), field("algorithm", &SealedCredentialEnvelope::algorithm),
    field("wrappedKey", &SealedCredentialEnvelope::wrappedKey), field("nonce", &SealedCredentialEnvelope::nonce),
    field("ciphertext", &SealedCredentialEnvelope::ciphertext));

// `totalBytes` and `sha256` describe the envelope's text as written to the carrier file, not the
// plaintext.
const json::RecordDesc<WindowsCredentialFileManifest> kWindowsCredentialFileManifest =
    record<WindowsCredentialFileManifest>(
        "WindowsCredentialFileManifest", field("contract", &WindowsCredentialFileManifest::contract),
        field("binding", &WindowsCredentialFileManifest::binding),
        field("generation", &WindowsCredentialFileManifest::generation),
        field("totalBytes", &WindowsCredentialFileManifest::totalBytes),
        field("sha256", &WindowsCredentialFileManifest::sha256),
        defaulted("retiredGeneration", &WindowsCredentialFileManifest::retiredGeneration));

// Must stay above the chunk manifest's descriptor, which is built from it. Objects in one source
// file are initialized in order of definition, and the header's extern declaration would let a
// swapped order compile.
const json::RecordDesc<WindowsCredentialRetiredGeneration> kWindowsCredentialRetiredGeneration =
    record<WindowsCredentialRetiredGeneration>(
        "WindowsCredentialRetiredGeneration", field("generation", &WindowsCredentialRetiredGeneration::generation),
        field("chunkCount", &WindowsCredentialRetiredGeneration::chunkCount));

// Here a retired generation is an object with its own chunk count, while the file manifest holds
// just a generation name.
const json::RecordDesc<WindowsCredentialChunkManifest> kWindowsCredentialChunkManifest =
    record<WindowsCredentialChunkManifest>(
        "WindowsCredentialChunkManifest", field("contract", &WindowsCredentialChunkManifest::contract),
        field("binding", &WindowsCredentialChunkManifest::binding),
        field("generation", &WindowsCredentialChunkManifest::generation),
        field("chunkCount", &WindowsCredentialChunkManifest::chunkCount),
        field("totalChars", &WindowsCredentialChunkManifest::totalChars),
        field("sha256", &WindowsCredentialChunkManifest::sha256),
        defaulted("retiredGeneration", &WindowsCredentialChunkManifest::retiredGeneration,
                  kWindowsCredentialRetiredGeneration));

json::Read<SealedCredentialEnvelope> read_sealed_credential_envelope_from_json_text(std::string_view text) {
  return json::read_text(kSealedCredentialEnvelope, text);
}
json::Read<WindowsCredentialFileManifest> read_windows_credential_file_manifest_from_json_text(std::string_view text) {
  return json::read_text(kWindowsCredentialFileManifest, text);
}
json::Read<WindowsCredentialChunkManifest> read_windows_credential_chunk_manifest_from_json_text(
    std::string_view text) {
  return json::read_text(kWindowsCredentialChunkManifest, text);
}
json::Read<WindowsCredentialRetiredGeneration> read_windows_credential_retired_generation_from_json_text(
    std::string_view text) {
  return json::read_text(kWindowsCredentialRetiredGeneration, text);
}
// A parsed value may already have lost a repeated member, so strictness about duplicates needs the
// text reader.
json::Read<WindowsCredentialFileManifest> read_windows_credential_file_manifest_from_json_value(
    const json::Value& value) {
  return json::read_value(kWindowsCredentialFileManifest, value);
}
json::Read<WindowsCredentialChunkManifest> read_windows_credential_chunk_manifest_from_json_value(
    const json::Value& value) {
  return json::read_value(kWindowsCredentialChunkManifest, value);
}
json::Read<WindowsCredentialRetiredGeneration> read_windows_credential_retired_generation_from_json_value(
    const json::Value& value) {
  return json::read_value(kWindowsCredentialRetiredGeneration, value);
}

// The store measures this text to choose between the entry and a carrier file, and takes an empty
// result as an encoding failure.
std::string serialize_sealed_credential_envelope_json(const SealedCredentialEnvelope& envelope) {
  return json::write_text(kSealedCredentialEnvelope, envelope);
}

// A replacing commit writes the manifest first with the retired name, then again without it once
// that file is gone.
std::string serialize_windows_credential_file_manifest_json(const WindowsCredentialFileManifest& manifest) {
  return json::write_text(kWindowsCredentialFileManifest, manifest);
}

}  // namespace quillmarsh::custody
