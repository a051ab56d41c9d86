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

// The characters a name may not hold beyond the control bytes: those that
// break it across lines, make it read otherwise than its bytes, or show
// nothing, so that two names that look alike are one name. Refused:
// - the C1 controls U+0080-U+009F (U+0085 breaks a line, U+009B starts a
//   terminal's control sequence);
// - the line and paragraph separators U+2028 and U+2029;
// - the bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E and
//   U+2066-U+2069 ("exe.txt" behind a right-to-left override reads
//   "txt.exe");
// - the characters that show nothing (Unicode's default ignorable ones):
//   the combining grapheme joiner U+034F, the Hangul fillers U+115F, U+1160,
//   U+3164 and U+FFA0, the Khmer inherent vowels U+17B4 and U+17B5, the
//   Mongolian free variation selectors and vowel separator U+180B-U+180F,
//   the zero-width space U+200B, the word joiner and invisible operators
//   U+2060-U+2065, the deprecated format characters U+206A-U+206F, the byte
//   order mark U+FEFF, U+FFF0-U+FFF8, the shorthand format controls
//   U+1BCA0-U+1BCA3, the musical beam and phrase controls U+1D173-U+1D17A,
//   and the tags with the rest of their plane's ignorables (U+E0000-U+E007F,
//   U+E0080-U+E00FF, U+E01F0-U+E0FFF);
// - the interlinear annotation controls U+FFF9-U+FFFB, which hide the text
//   they annotate where they are not shown;
// - a variation selector (U+FE00-U+FE0F, U+E0100-U+E01EF) with no character
//   of its own before it (first, or after another selector): after a
//   character it only chooses that character's form, as U+FE0F makes an
//   emoji of a heart, and alone it is one more thing that shows nothing.
// Accepted, though they show nothing themselves: the zero-width non-joiner
// and joiner U+200C and U+200D, which shape the letters beside them in
// Persian and the Indic scripts and join emoji, and the soft hyphen U+00AD,
// a place a line may break that changes no letter. Every other character
// from U+0080 on is a name's own (the prepended number signs of Arabic and
// Syriac, U+0600-U+0605 and U+070F, show themselves).
constexpr std::array<std::pair<char32_t, char32_t>, 18> kRefusedCharacters{{
    {0x80, 0x9F},     {0x34F, 0x34F},     {0x61C, 0x61C},     {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200B},   {0x200E, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0x3164, 0x3164}, {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
}};

bool is_variation_selector(char32_t c) noexcept {
  return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool has_refused_character(std::string_view text) noexcept {
  bool after_character = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto scalar = next_utf8_scalar(text, pos);
    if (!scalar) {
      after_character = false;
      continue;
    }
    for (const auto& [first, last] : kRefusedCharacters)
      if (*scalar >= first && *scalar <= last) return true;
    const bool selector = is_variation_selector(*scalar);
    if (selector && !after_character) return true;
    after_character = !selector;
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
  // Stricter than the safe file name rule it follows otherwise: nothing
  // that breaks the name or hides what it is (kRefusedCharacters), so the
  // name the person reads is the name the file gets.
  if (has_refused_character(name)) return false;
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
