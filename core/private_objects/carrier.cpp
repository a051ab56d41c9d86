#include "core/private_objects/carrier.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::private_objects {
namespace {

bool is_identifier_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool has_control_byte(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Unicode's format characters (general category Cf, as of Unicode 15.1):
// invisible, and some of them (U+202E and the other bidirectional controls)
// make a name read reversed or otherwise than its bytes.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatCharacters{{
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool has_format_character(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto scalar = next_utf8_scalar(text, pos);
    if (!scalar) continue;
    for (const auto& [first, last] : kFormatCharacters)
      if (*scalar >= first && *scalar <= last) return true;
  }
  return false;
}

// 1 to `max` bytes without control bytes.
bool is_plain_text(std::string_view text, std::size_t max) noexcept {
  return !text.empty() && text.size() <= max && !has_control_byte(text);
}

char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The device names a name may not take, with or without an extension: the
// stem before the first dot, trailing blanks dropped, in any case.
bool is_reserved_device_name(std::string_view name) noexcept {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kFixed.begin(), kFixed.end(), upper) != kFixed.end()) return true;
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    const std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // Superscript one, two and three count as digits there too.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

bool known_attachment_kind(std::string_view kind) noexcept {
  return kind == "file" || kind == "audio" || kind == "image" || kind == "video";
}

bool metadata_holds(const NativePrivateObjectCarrier& c) {
  const auto& m = c.manifest;
  const auto& e = c.contentKeyEnvelope;
  return c.contractFamily == kContractFamily && c.contractVersion == kContractVersion &&
         c.encryptionProfile == kEncryptionProfile && is_prefixed_identifier(m.attachmentManifestId, "att_") &&
         known_attachment_kind(m.attachmentKind) && is_plain_text(m.channelId, 256) &&
         is_sha256_digest_text(m.chunkHashRoot) && is_plain_text(m.contentType, 255) && m.grantMode == kGrantMode &&
         is_sha256_digest_text(m.integrityRoot) && is_safe_output_file_name(m.originalFilename) &&
         m.originalSize >= 1 && m.originalSize <= kPlaintextMaxBytes && e.algorithm == kEnvelopeAlgorithm &&
         is_prefixed_identifier(e.recipientKeyRef, "ckr_");
}

}  // namespace

bool is_prefixed_identifier(std::string_view text, std::string_view prefix) noexcept {
  if (prefix.size() != 4 || text.size() < 12 || text.size() > 128 || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + 4, text.end(), is_identifier_byte);
}

std::string private_object_output_path(std::string_view carrier_path, std::string_view file_name) {
  const std::string folder(platform::path_parent(carrier_path));
  if (folder.empty()) return {};
  std::string output = platform::join_path(folder, file_name);
  if (platform::path_parent(output) != folder || platform::path_file_name(output) != file_name) return {};
  return output;
}

bool is_safe_output_file_name(std::string_view name) noexcept {
  // A name starting with a dot would be hidden here, and names the shell's
  // and many programs' own start-up files (".bashrc", ".profile"): a sender
  // must not place such a file beside the carrier.
  if (!is_plain_text(name, kOutputNameMaxBytes) || name.starts_with('.')) return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // Stricter than the safe file name rule it follows otherwise: no format
  // character either, so the name the person reads is the name the file
  // gets ("exe.txt" behind a right-to-left override is "txt.exe").
  if (has_format_character(name)) return false;
  return !is_reserved_device_name(name);
}

Outcome<std::vector<std::uint8_t>> decode_exact_base64(std::string_view text, std::size_t length,
                                                       std::string_view label) {
  auto decoded = base64_decode(text, Base64Decoding::canonical);
  if (!decoded || decoded->size() != length || base64_encode(*decoded) != text) {
    return fail(std::string(label) + " is invalid");
  }
  return std::move(*decoded);
}

std::string compute_private_object_chunk_root(std::span<const NativePrivateObjectChunk> chunks) {
  std::string text(kChunkRootHead);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    text += std::to_string(i);
    text.push_back('\0');
    text += chunks[i].chunkId;
    text.push_back('\0');
    text += chunks[i].ciphertextHash;
    text.push_back('\0');
    text += std::to_string(chunks[i].ciphertextBytes);
    text.push_back('\n');
  }
  return sha256_prefixed_hex(std::string_view(text));
}

std::uint64_t expected_chunk_ciphertext_bytes(std::uint64_t original_size, std::uint64_t index) noexcept {
  const std::uint64_t start = index * kChunkPlaintextBytes;
  const std::uint64_t left = original_size > start ? original_size - start : 0;
  return std::min(left, kChunkPlaintextBytes) + kChunkOverheadBytes;
}

Outcome<NativePrivateObjectCarrier> parse_private_object_carrier(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kCarrierMaxBytes) return fail(std::string(kCarrierSizeInvalid));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto read = json::read_text(kNativePrivateObjectCarrier, text);
  if (!read) return fail(std::string(kCarrierInvalid));
  auto& carrier = *read;
  if (!metadata_holds(carrier)) return fail(std::string(kCarrierMetadataInvalid));

  const std::uint64_t size = carrier.manifest.originalSize;
  const std::uint64_t chunk_count = (size + kChunkPlaintextBytes - 1) / kChunkPlaintextBytes;
  if (carrier.chunks.size() != chunk_count) return fail(std::string(kChunkInventoryInvalid));

  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < carrier.chunks.size(); ++i) {
    const auto& chunk = carrier.chunks[i];
    // Each chunk is decoded, hashed and released before the next.
    auto decoded = decode_exact_base64(chunk.ciphertextBase64, expected_chunk_ciphertext_bytes(size, i),
                                       "private-object ciphertext");
    if (!decoded) return unexpected(decoded.error());
    const bool sound = chunk.ordinal == i && is_prefixed_identifier(chunk.chunkId, "chk_") &&
                       seen.insert(chunk.chunkId).second && chunk.ciphertextBytes == decoded->size() &&
                       sha256_prefixed_hex(std::span<const std::uint8_t>(*decoded)) == chunk.ciphertextHash;
    if (!sound) return fail(std::string(kChunkInventoryInvalid));
  }
  if (compute_private_object_chunk_root(carrier.chunks) != carrier.manifest.chunkHashRoot) {
    return fail(std::string(kChunkRootInvalid));
  }
  if (!decode_exact_base64(carrier.contentKeyEnvelope.wrappedContentKey, kWrappedContentKeyBytes,
                           "private-object wrapped key")) {
    return fail(std::string(kWrappedKeyInvalid));
  }
  return std::move(carrier);
}

Outcome<PendingPrivateObjectReview> review_private_object_carrier(std::span<const std::uint8_t> bytes) {
  auto carrier = parse_private_object_carrier(bytes);
  if (!carrier) return unexpected(carrier.error());
  auto& m = carrier->manifest;
  return PendingPrivateObjectReview{std::move(m.attachmentManifestId), std::move(m.originalFilename),
                             std::move(m.contentType), m.originalSize,
                             std::move(carrier->contentKeyEnvelope.recipientKeyRef), {}};
}

}  // namespace quillmarsh::private_objects
