/*
 * Reads, checks, joins and removes a credential whose text is spread over numbered chunk entries
 * in the credential store. The manifest in the credential's own entry gives the generation, chunk
 * count, total length and SHA-256, and chunk names are built from the generation and index. A read
 * goes from manifest to chunk texts to joined text, which is returned only if length and hash
 * match. Removal walks the same names for the current or the retired generation and leaves the
 * manifest entry alone.
 */
#include "core/custody/chunked_credentials.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"

namespace quillmarsh::custody {
namespace {

// 512 chunks of 1024 characters make exactly 524288, so these three limits agree and should change
// together.
constexpr std::uint64_t kMaxChunks = 512;
constexpr std::uint64_t kMaxTotalChars = 524288;
constexpr std::size_t kMaxChunkChars = 1024;
constexpr std::size_t kMaxChunkAccount = 512;

// Pads the index to three digits: 7 gives "007", and 511, the highest index the limits allow,
// needs no padding. With a 32-character generation the suffix takes 46 characters, so a base
// account of up to 466 fits kMaxChunkAccount. Stored entries are found by this exact spelling.
std::string chunk_account(std::string_view account, std::string_view generation, std::uint64_t index) {
  std::string number = std::to_string(index);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return std::string(account) + ".chunk-v1." + std::string(generation) + "." + number;
}

template <class AccountFn>
CredentialOutcome<void> delete_chunks(const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity,
                                      std::uint64_t count, AccountFn account_of) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto account = account_of(i);
    if (!account) return unexpected(account.error());
    auto removed = platform.credentials.remove(identity.service, *account);
    // An entry already gone counts as removed, so a run that stopped halfway can be repeated from
    // index 0. Any other error ends the loop and leaves the later chunks in place.
    if (!removed && !removed.error().is_no_entry()) return removed;
  }
  return {};
}

}  // namespace

CredentialOutcome<void> validate_credential_chunk_manifest(const WindowsCredentialChunkManifest& m) {
  // The binding and the hash are later compared as plain text, so only one spelling, lowercase hex
  // of fixed length, is accepted.
  bool ok = m.contract == kChunkManifestContract && is_lowercase_hex(m.binding, 64) &&
            is_lowercase_hex(m.sha256, 64) && is_lowercase_hex(m.generation, 32) && m.chunkCount >= 1 &&
            m.chunkCount <= kMaxChunks && m.totalChars >= 1 && m.totalChars <= kMaxTotalChars;
  if (ok && m.retiredGeneration) {
    const auto& r = *m.retiredGeneration;
    // Chunk names of the two generations differ only in the generation part. If both were equal,
    // deleting the retired chunks would delete the current ones.
    ok = is_lowercase_hex(r.generation, 32) && r.generation != m.generation && r.chunkCount >= 1 &&
         r.chunkCount <= kMaxChunks;
  }
  if (!ok) return credential_failure("Windows credential chunk manifest is invalid");
  return {};
}

CredentialOutcome<std::optional<WindowsCredentialChunkManifest>> read_credential_chunk_manifest(
    const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity) {
  auto text = platform.credentials.get(identity.service, identity.account);
  if (!text) {
    if (text.error().is_no_entry()) return std::optional<WindowsCredentialChunkManifest>();
    return unexpected(text.error());
  }
  auto value = json::parse(text->view());
  // Only text that names this contract is held to the strict reading below. Anything else gives
  // none instead of an error, which keeps another layout apart from a damaged manifest.
  const json::Value* contract = value && value->is_object() ? value->find("contract") : nullptr;
  if (contract == nullptr || !contract->is_string() || contract->as_string() != kChunkManifestContract)
    return std::optional<WindowsCredentialChunkManifest>();
  // Read from the text, as the load reads it: a member stored twice is
  // refused, not taken at its last value.
  auto manifest = read_windows_credential_chunk_manifest_from_json_text(text->view());
  if (!manifest) return credential_failure("Windows credential chunk manifest is invalid");
  if (auto ok = validate_credential_chunk_manifest(*manifest); !ok) return unexpected(ok.error());
  // A well-formed manifest bound to another identity stops here, before a chunk name is built from
  // it.
  if (manifest->binding != identity.binding) return credential_failure("Windows credential chunk binding is invalid");
  return std::optional<WindowsCredentialChunkManifest>(std::move(*manifest));
}

CredentialOutcome<std::string> credential_chunk_account(const WindowsCredentialChunkManifest& manifest,
                                                        std::string_view account, std::uint64_t index) {
  // The whole manifest is checked on each call, so the read and delete loops get that check with
  // every name, before they touch the entry.
  if (auto ok = validate_credential_chunk_manifest(manifest); !ok) return unexpected(ok.error());
  if (index >= manifest.chunkCount) return credential_failure("Windows credential chunk index is invalid");
  auto name = chunk_account(account, manifest.generation, index);
  if (name.size() > kMaxChunkAccount) return credential_failure("Windows credential chunk account is too long");
  return name;
}

CredentialOutcome<std::string> retired_credential_chunk_account(const WindowsCredentialChunkManifest& manifest,
                                                                std::string_view account, std::uint64_t index) {
  if (auto ok = validate_credential_chunk_manifest(manifest); !ok) return unexpected(ok.error());
  if (!manifest.retiredGeneration) return credential_failure("Windows credential retired generation is unavailable");
  // The bound is the retired generation's own count, which may differ from the current one.
  if (index >= manifest.retiredGeneration->chunkCount)
    return credential_failure("Windows credential retired chunk index is invalid");
  auto name = chunk_account(account, manifest.retiredGeneration->generation, index);
  if (name.size() > kMaxChunkAccount) return credential_failure("Windows credential chunk account is too long");
  return name;
}

CredentialOutcome<std::vector<SecretString>> read_credential_chunks(const SealedCredentialPlatform& platform,
                                                                    const SealedCredentialIdentity& identity,
                                                                    const WindowsCredentialChunkManifest& manifest) {
  std::vector<SecretString> chunks;
  for (std::uint64_t i = 0; i < manifest.chunkCount; ++i) {
    auto account = credential_chunk_account(manifest, identity.account, i);
    if (!account) return unexpected(account.error());
    auto text = platform.credentials.get(identity.service, *account);
    if (!text) return unexpected(text.error());
    // Texts are kept as stored; their size, characters and hash are judged in
    // assemble_credential_chunk_set.
    chunks.push_back(std::move(*text));
  }
  return chunks;
}

CredentialOutcome<SecretString> assemble_credential_chunk_set(const SealedCredentialIdentity& identity,
                                                              const WindowsCredentialChunkManifest& manifest,
                                                              const std::vector<SecretString>& chunks) {
  if (auto ok = validate_credential_chunk_manifest(manifest); !ok) return unexpected(ok.error());
  bool valid = manifest.binding == identity.binding && chunks.size() == manifest.chunkCount;
  for (const auto& chunk : chunks) {
    if (!valid) break;
    valid = !chunk.empty() && chunk.size() <= kMaxChunkChars;
    // With ASCII only, one byte is one character, so byte sizes can be compared with totalChars.
    for (unsigned char c : chunk.view()) valid = valid && c <= 127;
  }
  if (!valid) return credential_failure("Windows credential chunk set is invalid");
  SecretString joined;
  for (const auto& chunk : chunks) joined.append(chunk.view());
  // Chunks of 1024 and 10 characters need a totalChars of 1034. Length alone would miss two
  // swapped chunks; the hash of the joined text catches them.
  if (joined.size() != manifest.totalChars ||
      crypto::to_hex(crypto::sha256(joined.view())) != manifest.sha256)
    return credential_failure("Windows credential chunk set failed authentication");
  return joined;
}

CredentialOutcome<void> delete_credential_chunks(const SealedCredentialPlatform& platform,
                                                 const SealedCredentialIdentity& identity,
                                                 const WindowsCredentialChunkManifest& manifest) {
  return delete_chunks(platform, identity, manifest.chunkCount,
                       [&](std::uint64_t i) { return credential_chunk_account(manifest, identity.account, i); });
}

CredentialOutcome<void> delete_retired_credential_chunks(const SealedCredentialPlatform& platform,
                                                         const SealedCredentialIdentity& identity,
                                                         const WindowsCredentialChunkManifest& manifest) {
  // Having nothing retired is a success, and the count below may be read only when the optional
  // holds a value.
  if (!manifest.retiredGeneration) return {};
  return delete_chunks(platform, identity, manifest.retiredGeneration->chunkCount, [&](std::uint64_t i) {
    return retired_credential_chunk_account(manifest, identity.account, i);
  });
}

}  // namespace quillmarsh::custody
