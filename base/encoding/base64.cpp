#include "base/encoding/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "base/core/secret.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QM_BASE64_AVX2 1
#endif

namespace quillmarsh {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

#if defined(QM_BASE64_AVX2)
bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Eight groups of three bytes at a time in the standard alphabet, where the
// processor can: the twenty-four bytes are spread four to a lane's groups,
// each group's four six-bit values moved into bytes of their own, and each
// value turned into its character by what its range of the alphabet adds.
// Each block after the first is read from four bytes before its own, and
// only while four bytes past it remain in `in`. The count of bytes encoded,
// a whole number of blocks (none below thirty-two bytes).
__attribute__((target("avx2"))) std::size_t encode_standard_blocks(const std::uint8_t* in, std::size_t size,
                                                                   char* out) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12, 10,
                                         11, 8, 9, 7, 8, 5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  if (size < 32) return 0;
  std::size_t done = 0;
  for (; done == 0 || done + 28 <= size; done += 24) {
    // The first block is read from its own start, its first four bytes
    // doubled to stand where the four before it would.
    const __m256i bytes =
        done == 0 ? _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
                                                _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6))
                  : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
    const __m256i in_place = _mm256_shuffle_epi8(bytes, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in_place, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in_place, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    // The range of each value: 0 for 'A'..'Z', 1 for 'a'..'z', 2 to 11 for
    // the digits, 12 for '+', 13 for '/'.
    const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                          _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4),
                        _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range)));
  }
  return done;
}
#endif

// Whole groups of three bytes become four characters straight into the
// text, which is sized once; the last one or two bytes follow.
std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  const std::size_t groups = in.size() / 3;
  const std::size_t rest = in.size() - groups * 3;
  const std::size_t length = groups * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out;
  out.resize_and_overwrite(length, [&](char* o, std::size_t) {
    const std::uint8_t* p = in.data();
    const char* a = alphabet.data();
    std::size_t g = 0;
#if defined(QM_BASE64_AVX2)
    if (alphabet.data() == kStandard.data() && has_avx2()) {
      g = encode_standard_blocks(p, in.size(), o) / 3;
      p += g * 3;
      o += g * 4;
    }
#endif
    for (; g < groups; ++g, p += 3, o += 4) {
      const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      o[0] = a[v >> 18];
      o[1] = a[v >> 12 & 63];
      o[2] = a[v >> 6 & 63];
      o[3] = a[v & 63];
    }
    if (rest != 0) {
      std::uint32_t v = std::uint32_t{p[0]} << 16;
      if (rest == 2) v |= std::uint32_t{p[1]} << 8;
      *o++ = a[v >> 18];
      *o++ = a[v >> 12 & 63];
      if (rest == 2) *o++ = a[v >> 6 & 63];
      if (pad) {
        *o++ = '=';
        if (rest == 1) *o++ = '=';
      }
    }
    return length;
  });
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& e : t) e = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

// Each character's six bits already in their place in a group's 24, one
// table per place; a character outside the alphabet sets bit 24 instead,
// so that one test after the four lookups finds any in the group.
constexpr std::uint32_t kForeign = 1u << 24;
struct PlacedTables {
  std::array<std::uint32_t, 256> at[4];
};

constexpr PlacedTables make_placed(const Table& table) {
  PlacedTables t{};
  for (std::size_t c = 0; c < 256; ++c) {
    for (int place = 0; place < 4; ++place) {
      t.at[place][c] = table[c] < 0 ? kForeign : static_cast<std::uint32_t>(table[c]) << (18 - 6 * place);
    }
  }
  return t;
}

constexpr PlacedTables kStandardPlaced = make_placed(kStandardTable);
constexpr PlacedTables kUrlSafePlaced = make_placed(kUrlSafeTable);

inline std::uint32_t group_bits(const PlacedTables& t, const unsigned char* p) {
  return t.at[0][p[0]] | t.at[1][p[1]] | t.at[2][p[2]] | t.at[3][p[3]];
}

#if defined(QM_BASE64_AVX2)
// Eight groups of the standard alphabet at a time, where the processor can:
// thirty-two characters checked and turned into their six bits each by
// table lookups on their two halves, then packed into twenty-four bytes. The
// thirty-two bytes stored hold eight more that the next groups overwrite, so
// the caller leaves at least three groups after the last block. The count
// of blocks decoded, up to the first holding a character outside the
// alphabet (decoded by no one here; the caller's groups find and refuse it).
__attribute__((target("avx2"))) std::size_t decode_standard_blocks(const unsigned char* p, std::size_t blocks,
                                                                   std::uint8_t* o) {
  // A character is outside the alphabet when the bits its low half looks up
  // share one with those its high half looks up.
  const __m256i lo_bits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_bits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What each range of the alphabet adds to its characters to make their
  // values, by high half ('/' apart).
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                          -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t b = 0;
  for (; b < blocks; ++b, p += 32, o += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    const __m256i lo = _mm256_shuffle_epi8(lo_bits, low);
    const __m256i hi = _mm256_shuffle_epi8(hi_bits, high);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(is_slash, high)));
    const __m256i pairs = _mm256_maddubs_epi16(values, pack_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
  }
  return b;
}

#endif

enum class Padding { required, forbidden, optional };

// The refusal for the first character of `text` from `from` on that is not
// of the alphabet (there is one).
EncodingError first_foreign(std::string_view text, std::size_t from, const Table& table) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) {
      return text[i] == '=' ? EncodingError::invalid_padding : EncodingError::invalid_character;
    }
  }
  return EncodingError::invalid_character;
}

// The decoded length of a text whose padding is split off, and the split.
struct Shape {
  std::string_view body;
  std::size_t pad = 0;
  std::size_t groups = 0;
  std::size_t rest = 0;
  std::size_t length() const { return groups * 3 + (rest > 1 ? rest - 1 : 0); }
};

Shape shape_of(std::string_view text) {
  // Split off the padding first: at most two '=' and only at the very end.
  Shape s;
  while (s.pad < text.size() && s.pad < 2 && text[text.size() - 1 - s.pad] == '=') ++s.pad;
  s.body = text.substr(0, text.size() - s.pad);
  s.groups = s.body.size() / 4;
  s.rest = s.body.size() % 4;
  return s;
}

// The checks in their order: a character outside the alphabet first, then
// the length, then the padding, then the unused low bits. Whole groups of
// four characters are decoded while their characters are checked, so a
// refused text may already have filled part of the output: it is cleared
// before it goes, since what it holds may be a secret's bytes.
//
// `o` has room for the decoded length and may begin where the text does:
// each byte is written only once the characters of its group and of every
// group before it were read, and no write reaches a character not yet read.
Result<void, EncodingError> decode_to(const Shape& shape, const Table& table, const PlacedTables& placed,
                                      Padding padding, bool trailing_bits_must_be_zero, std::uint8_t* const out) {
  const std::string_view body = shape.body;
  const std::size_t pad = shape.pad, groups = shape.groups, rest = shape.rest;
  const auto refuse = [&](EncodingError e) {
    secure_clear(out, shape.length());
    return unexpected(e);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  std::uint8_t* o = out;
  std::size_t g = 0;
#if defined(QM_BASE64_AVX2)
  if (&placed == &kStandardPlaced && groups >= 11 && has_avx2()) {
    const std::size_t blocks = decode_standard_blocks(p, (groups - 3) / 8, o);
    g = blocks * 8;
    p += blocks * 32;
    o += blocks * 24;
  }
#endif
  // Two groups at a time, their six bytes stored as one eight-byte word
  // whose last two bytes the next group overwrites: only while a whole
  // group is still to come after them.
  for (; g + 2 < groups; g += 2, p += 8, o += 6) {
    const std::uint32_t x = group_bits(placed, p), y = group_bits(placed, p + 4);
    if (((x | y) & kForeign) != 0) return refuse(first_foreign(body, g * 4, table));
    const std::uint64_t word = std::uint64_t{x} << 40 | std::uint64_t{y} << 16;
    const std::uint64_t stored = std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
    std::memcpy(o, &stored, sizeof stored);
  }
  for (; g < groups; ++g, p += 4, o += 3) {
    const std::uint32_t v = group_bits(placed, p);
    if ((v & kForeign) != 0) return refuse(first_foreign(body, g * 4, table));
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::int32_t last[3] = {0, 0, 0};
  for (std::size_t i = 0; i < rest; ++i) {
    last[i] = table[p[i]];
    if (last[i] < 0) return refuse(first_foreign(body, groups * 4, table));
  }
  if (rest == 1) return refuse(EncodingError::invalid_length);
  if (pad > 0) {
    if (padding == Padding::forbidden) return refuse(EncodingError::invalid_padding);
    // Padding must complete the last group exactly.
    if (rest == 0 || rest + pad != 4) return refuse(EncodingError::invalid_padding);
  } else if (rest != 0 && padding == Padding::required) {
    return refuse(EncodingError::invalid_padding);
  }
  if (rest == 0) return {};
  const auto v = static_cast<std::uint32_t>(last[0] << 18 | last[1] << 12 | last[2] << 6);
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  // The bits of the last character that no byte took.
  const std::uint32_t unused = rest == 2 ? static_cast<std::uint32_t>(last[1]) & 15 : static_cast<std::uint32_t>(last[2]) & 3;
  if (trailing_bits_must_be_zero && unused != 0) return refuse(EncodingError::trailing_bits);
  return {};
}

Result<std::vector<std::uint8_t>, EncodingError> decode(std::string_view text, const Table& table,
                                                        const PlacedTables& placed, Padding padding,
                                                        bool trailing_bits_must_be_zero) {
  const Shape shape = shape_of(text);
  std::vector<std::uint8_t> out(shape.length());
  if (auto ok = decode_to(shape, table, placed, padding, trailing_bits_must_be_zero, out.data()); !ok) {
    return unexpected(ok.error());
  }
  return out;
}


std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text, Base64Decoding mode) {
  bool canonical = mode == Base64Decoding::canonical;
  return decode(text, kStandardTable, kStandardPlaced, canonical ? Padding::required : Padding::optional, canonical);
}

Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text, Base64Decoding mode) {
  bool canonical = mode == Base64Decoding::canonical;
  return decode(text, kUrlSafeTable, kUrlSafePlaced, canonical ? Padding::forbidden : Padding::optional, canonical);
}

Result<std::size_t, EncodingError> base64_decode_in_place(std::span<char> text, Base64Decoding mode) {
  const bool canonical = mode == Base64Decoding::canonical;
  const Shape shape = shape_of(std::string_view(text.data(), text.size()));
  if (auto ok = decode_to(shape, kStandardTable, kStandardPlaced, canonical ? Padding::required : Padding::optional,
                          canonical, reinterpret_cast<std::uint8_t*>(text.data()));
      !ok) {
    return unexpected(ok.error());
  }
  return shape.length();
}

bool is_canonical_base64_of_length(std::string_view text, std::size_t length) {
  auto bytes = base64_decode(text);
  return bytes && bytes->size() == length;
}

bool is_canonical_base64url_of_length(std::string_view text, std::size_t length) {
  auto bytes = base64url_decode(text);
  return bytes && bytes->size() == length;
}

}  // namespace quillmarsh
