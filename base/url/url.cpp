/*
 * Parses text into a Url with the URL Standard's state machine, then reads, edits and writes back
 * the parts. Url::parse checks the UTF-8, trims the text and gives it to a UrlParser, which walks
 * it byte by byte and fills one Url, borrowing parts of the base when the text is relative. Host
 * text goes through parse_host, which tells IPv6, IPv4, domain and opaque hosts apart and keeps
 * the serialized form. Components are stored percent-encoded, so href only joins them. Failures
 * come back as UrlError values, without a partial Url.
 */
#include "base/url/url.hpp"

#include "base/encoding/form_urlencoded.hpp"
#include "base/text/utf8.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>

namespace quillmarsh {

namespace {

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs is_hex(c) to hold; nothing is checked here. Decimal digits take the first branch, so the
// IPv4 and port readers use it as well. 'B' is lower-cased to 'b' and gives 11.
constexpr unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(to_lower(c) - 'a' + 10);
}
// Keeps bytes from 0x80 up at 128 to 255 where char is signed. Converted directly they would turn
// negative, index outside the 256-bit sets, and 0xFF would equal kEof.
constexpr unsigned char byte(char c) { return static_cast<unsigned char>(c); }

using EncodeSet = std::bitset<256>;

EncodeSet with(EncodeSet set, std::string_view extra) {
  for (char c : extra) set.set(byte(c));
  return set;
}

// The base from which the other sets grow. Taking in 0x7F and up covers each byte of a multi-byte
// UTF-8 sequence, so U+00E9 (bytes C3 A9) is written as %C3%A9 whichever set is used.
EncodeSet c0_control_set() {
  EncodeSet s;
  for (unsigned i = 0; i < 0x20; ++i) s.set(i);
  for (unsigned i = 0x7F; i < 0x100; ++i) s.set(i);
  return s;
}

// Function-local statics are built on first use, so a set that starts from another one finds it
// ready whatever the order of the calls.
const EncodeSet& c0_control() { static const EncodeSet s = c0_control_set(); return s; }
const EncodeSet& fragment_set() { static const EncodeSet s = with(c0_control(), " \"<>`"); return s; }
const EncodeSet& query_set() { static const EncodeSet s = with(c0_control(), " \"#<>"); return s; }
const EncodeSet& special_query_set() { static const EncodeSet s = with(query_set(), "'"); return s; }
// '%' is left out, so escapes already in the text are kept and not doubled, and "%2e" still
// reaches the dot-segment tests. '|' is left out too, because the drive letter test on the
// buffered segment looks for it.
const EncodeSet& path_set() { static const EncodeSet s = with(query_set(), "?^`{}"); return s; }
// Holds ':' and '@' since a raw one inside a user name or password would move the boundaries when
// the written URL is read again.
const EncodeSet& userinfo_set() { static const EncodeSet s = with(path_set(), "/:;=@[\\]|"); return s; }
// For a segment given as plain text, not as URL text. With '/' and '%' encoded as well, "a/b"
// becomes "a%2Fb" and "50%" becomes "50%25", and each reads back as one segment.
const EncodeSet& path_segment_set() { static const EncodeSet s = with(path_set(), "/%"); return s; }
// The parser treats '\' as a separator in special schemes, so there it must be encoded to stay
// inside its segment.
const EncodeSet& special_path_segment_set() { static const EncodeSet s = with(path_segment_set(), "\\"); return s; }

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 0xF];
}

// Byte-wise encoding equals the Standard's UTF-8 percent-encoding of code
// points because the input was checked to be UTF-8 and every set holds all
// bytes above 0x7E.
void encode_into(std::string& out, char c, const EncodeSet& set) {
  if (set.test(byte(c))) {
    percent_encode_byte(out, byte(c));
  } else {
    out += c;
  }
}

std::string encode(std::string_view text, const EncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) encode_into(out, c, set);
  return out;
}

// Lenient: a '%' without two hex digits after it is copied as it stands, so "100%" is unchanged.
// It makes one pass, so "%2541" gives "%41" and not "A". The result can hold NUL or invalid UTF-8,
// which is why domain_to_ascii tests for both.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// '+' must become a space before the escapes are decoded. In the other order "%2B" would turn into
// '+' and then into a space, and a literal plus would be lost.
std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return percent_decode(plus_as_space);
}

// ---------------------------------------------------------------------------
// Schemes

struct SpecialScheme {
  std::string_view name;
  // None for "file", which follows the special-scheme rules but has no port to leave out.
  std::optional<std::uint16_t> default_port;
};

// Names are lower case and find_special compares exactly; the parser lower-cases a scheme while
// buffering it, so "HTTPS" is found too.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// None has two sources, an unknown scheme and "file". Use find_special to tell them apart.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* s = find_special(scheme);
  return s ? s->default_port : std::nullopt;
}

// ---------------------------------------------------------------------------
// Path helpers

bool is_windows_drive_letter(std::string_view s) {
  // Accepts the old "C|" spelling as well. The Path state rewrites it to "C:" when it stores it as
  // the first segment of a file URL, so stored paths are tested with the normalized form.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  // The letter must be a whole segment: "C:", "C:/x" and "C:?q" match, while "C:x" is an ordinary
  // name.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// The escaped spellings count as dots, since the parser keeps '%' escapes undecoded in its buffer
// and "%2E" must not slip through as a normal name.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds '%' to the host set. A domain has been percent-decoded by the time it is tested, so a '%'
// left over is an error, whereas an opaque host may keep its escapes.
bool is_forbidden_domain(char c) {
  const unsigned char b = byte(c);
  return is_forbidden_host(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// Returns at least one part, even for empty text, so callers may use back() without a test. "a."
// gives "a" and "". The parts are views into the argument and live only as long as its text.
std::vector<std::string_view> split_on_dot(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values
// saturate just above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // Empty text is no number, but a bare "0x" is: the prefix goes, the digit loop runs zero times
  // and the value is 0. "010" is octal and gives 8; "09" fails at the 9.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Capping at each digit keeps the next step, at most kCap * 16 + 15, well within 64 bits however
  // long the text is, and the capped value is still above the limits in parse_ipv4.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = hex_value(c);
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = hex_value(c);
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + d, kCap);
  }
  return value;
}

// Decides between IPv4 address and domain by the last label alone. For "a.5" it is true, and
// parse_ipv4 then refuses the "a", so such a host is an error and not a domain name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dot(domain);
  // One trailing dot is ignored, so "1.2.3.4." is still taken for an address. A lone empty label
  // is no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // This test comes before the parse so that "09", all digits but bad octal, counts as a number
  // and gets refused by parse_ipv4 instead of passing for a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four numbers. All but the last are one byte each, from the top down, and the last
// fills the bytes that remain, so "127.1" is 127.0.0.1.
Result<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_on_dot(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return unexpected(UrlError::InvalidIpv4Address);
  }
  const std::uint64_t last = numbers.back();
  // With n numbers the last may use 5 - n bytes: below 2^32 when alone, below 2^24 after one other
  // number, below 2^8 after three. This bound also keeps the sum below within 32 bits.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t ipv4 = last;
  // For "127.1" the sum starts at 1 and adds 127 << 24, giving 0x7F000001.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces, with `piece` as the next one to
// fill. `compress` marks the piece after a "::". Since the number of missing pieces is known only
// at the end, what follows the "::" is stored right after it and moved to the back last. Without
// "::" there must be exactly eight pieces.
Result<Ipv6, UrlError> parse_ipv6(std::string_view input) {
  const auto fail = unexpected(UrlError::InvalidIpv6Address);
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so looking ahead needs no separate bounds test.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? byte(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" uses up one zero piece itself, hence the increment before the position is recorded.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // A second "::" is refused, as the zeros could not be shared out between the two in one way
      // only.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits. A fifth one is then neither '.', ':' nor the end, and fails further
    // down.
    while (length < 4 && at(p) != -1 && is_hex(input[p])) {
      value = value * 16 + hex_value(input[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hexadecimal are the first decimal number of an embedded IPv4
      // address, so go back and read them again. The address fills two pieces, which is why piece
      // 6 is the last place it can start.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_digit(input[p])) return fail;
        while (at(p) != -1 && is_digit(input[p])) {
          const unsigned number = hex_value(input[p]);
          if (!v4) {
            // A leading zero is allowed only as the whole number: "0" passes, while in "01" the
            // second digit finds 0 stored and fails.
            v4 = number;
          } else if (*v4 == 0) {
            return fail;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' must be followed by something, so "1:" fails. In "1::" the second colon is
      // still there and is handled at the top of the loop.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, last one first, swapping zeros into their
    // old places. For "1::2" the pieces are 1, 0, 2 with compress = 2 and piece = 3, so there is
    // one swap, of address[7] with address[2], and the 2 lands last.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means that a lone zero piece is not shortened. The strict comparison below keeps
  // the first of two runs of equal length.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece its own ':' is already written, so one more completes the "::";
      // only at the start are both needed. The pieces 1,0,0,0,0,0,0,2 come out as "[1::2]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Runs at least once, so a zero piece outside the shortened run is written as "0" and not left
    // empty.
    do {
      piece.insert(piece.begin(), hex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct ParsedHost {
  // Together with `text`, the host in the form href writes: lower-case ASCII for a domain, dotted
  // decimal for IPv4, brackets included for IPv6.
  HostKind kind;
  std::string text;
};

Result<ParsedHost, UrlError> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host)) {
    return unexpected(UrlError::InvalidDomainCharacter);
  }
  if (input.empty()) return ParsedHost{HostKind::Empty, ""};
  return ParsedHost{HostKind::Opaque, encode(input, c0_control())};
}

// One label (or run of labels) through UTS #46 ToASCII, non-transitional,
// by libidn2. libidn2 holds to IDNA2008 beyond what UTS #46 asks: symbols
// such as emoji are refused, and so are hyphens at the ends or in places
// three and four of a non-ASCII label.
Result<std::string, UrlError> idna_to_ascii(const std::string& text) {
  char* out = nullptr;
  // The library reads up to the first NUL, so the caller must have refused NUL already. It
  // allocates `out`, which has to go back through idn2_free on both paths, after the text has been
  // copied.
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    idn2_free(out);
    return unexpected(UrlError::InternationalDomainName);
  }
  std::string ascii = out == nullptr ? std::string() : std::string(out);
  idn2_free(out);
  return ascii;
}

// Domain to ASCII (not strict). A label of ASCII that is not a Punycode
// "xn--" label is only lower-cased, as the URL Standard's shortcut for such
// labels has it (hyphens anywhere, no length limits); every other label, a
// non-ASCII one or a Punycode one to validate, goes through the IDNA mapping.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  // A NUL is a forbidden domain code point; it must not cut a label short
  // on its way to the IDNA library either.
  if (domain.find('\0') != std::string_view::npos) return unexpected(UrlError::InvalidDomainCharacter);
  // The whole input was checked before, but percent-decoding the host can produce new invalid
  // bytes, as "%FF" does.
  if (!is_valid_utf8(domain)) return unexpected(UrlError::InternationalDomainName);
  std::string result;
  bool first = true;
  for (auto label : split_on_dot(domain)) {
    if (!first) result.push_back('.');
    first = false;
    std::string lower(label);
    const bool ascii = std::none_of(lower.begin(), lower.end(), [](char c) { return byte(c) >= 0x80; });
    // Lower-casing comes before the prefix test so that "XN--" is recognized as Punycode too.
    // Labels with non-ASCII bytes are left for the library to map.
    if (ascii) std::transform(lower.begin(), lower.end(), lower.begin(), to_lower);
    if (ascii && !lower.starts_with("xn--")) {
      result += lower;
      continue;
    }
    auto mapped = idna_to_ascii(lower);
    if (!mapped) return unexpected(mapped.error());
    result += *mapped;
  }
  return result;
}

// `special` selects the rules: domain or IPv4 for special schemes, an opaque host for others. A
// leading '[' means IPv6 for both and is looked at first, because brackets and colons are
// forbidden in the other kinds.
Result<ParsedHost, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return unexpected(UrlError::InvalidIpv6Address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return unexpected(v6.error());
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(*v6)};
  }
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return unexpected(UrlError::EmptyHost);
  // Decoding comes first and the character tests last, so that they see the final text: "a%2Fb"
  // becomes "a/b" and is refused for its '/'.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return unexpected(ascii.error());
  if (ascii->empty()) return unexpected(UrlError::EmptyHost);
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain)) {
    return unexpected(UrlError::InvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return unexpected(v4.error());
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
std::string clean_input(std::string_view input) {
  // The unsigned comparison matters: with a signed char, bytes from 0x80 up would be negative,
  // count as blanks and be trimmed off the ends.
  const auto is_c0_or_space = [](char c) { return byte(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser (without state override or encoding override)

class UrlParser {
 public:
  // `base` may be null and is not owned; it must live until run() returns. The input is expected
  // to be valid UTF-8 and already cleaned.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url, UrlError> run();

 private:
  // Named after the states of the URL Standard, which makes step() comparable with its text case
  // by case.
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  static constexpr int kEof = -1;
  int c() const { return at(pointer_); }
  // Bytes come out as 0 to 255, so none can be mistaken for kEof. Negative positions are accepted
  // because the pointer may stand at -1 for a moment.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? byte(input_[static_cast<std::size_t>(i)]) : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    const auto start = static_cast<std::size_t>(std::max<std::ptrdiff_t>(i, 0));
    return start < input_.size() ? std::string_view(input_).substr(start) : std::string_view();
  }
  // "remaining" in the Standard: what follows the current code point.
  bool remaining_starts_with(char ch) const { return at(pointer_ + 1) == byte(ch); }
  // Depends on url_.scheme_, which is empty at first. A state that takes the scheme from the base
  // has to assign it before asking this, or '\' would not count as a slash.
  bool special() const { return find_special(url_.scheme_) != nullptr; }
  bool is_slash_or_special_backslash(int ch) const { return ch == '/' || (special() && ch == '\\'); }

  void set_host(ParsedHost host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
  }
  // Copies the absence of a host or port as well. The scheme, path and query are left to the
  // caller, since states differ in which of them they keep.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void copy_path_from_base() {
    url_.opaque_path_ = base_->opaque_path_;
    url_.opaque_ = base_->opaque_;
    url_.segments_ = base_->segments_;
  }
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Handles the byte at pointer_ and may change `state`. As run() advances afterwards, a
  // `--pointer_` means that the next state sees the same byte again, and a `++pointer_` skips one
  // already looked at.
  std::optional<UrlError> step(State& state);

  std::string input_;
  const Url* base_;
  Url url_;
  // Index of the current byte. Signed, because stepping back from the first byte gives -1.
  std::ptrdiff_t pointer_ = 0;
  // Text gathered by the current state. States empty it before handing over, except that FileHost
  // leaves a drive letter in it for Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Call once per parser, since the result is moved out of it.
Result<Url, UrlError> UrlParser::run() {
  State state = State::SchemeStart;
  while (true) {
    if (auto error = step(state)) return unexpected(*error);
    // Tested after the step, so the state also gets a turn at the end of the text, where it
    // flushes its buffer. If it stepped back there, the loop goes on and the next state sees the
    // end as well.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  return std::move(url_);
}

// One code point of the state machine; the caller advances the pointer.
std::optional<UrlError> UrlParser::step(State& state) {
  const int ch = c();
  switch (state) {
    case State::SchemeStart:
      if (ch != kEof && is_alpha(static_cast<char>(ch))) {
        buffer_ += to_lower(static_cast<char>(ch));
        state = State::Scheme;
      } else {
        state = State::NoScheme;
        --pointer_;
      }
      return std::nullopt;

    case State::Scheme:
      if (ch != kEof && (is_alpha(static_cast<char>(ch)) || is_digit(static_cast<char>(ch)) || ch == '+' ||
                         ch == '-' || ch == '.')) {
        buffer_ += to_lower(static_cast<char>(ch));
      } else if (ch == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        // "file" is in the table of special schemes too, so it has to be picked out before the
        // special() branches.
        if (url_.scheme_ == "file") {
          state = State::File;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          // With a base of the same scheme, "https:x" is a path relative to that base. Without
          // one, the branch below reads "x" as the host.
          state = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state = State::PathOrAuthority;
          ++pointer_;
        } else {
          // No slash after the scheme, as in "mailto:x": the rest is one string and not a list of
          // segments.
          url_.opaque_path_ = true;
          state = State::OpaquePath;
        }
      } else {
        // Not a scheme after all: start over as a relative reference.
        buffer_.clear();
        state = State::NoScheme;
        // The loop adds one, so reading resumes at the first byte.
        pointer_ = -1;
      }
      return std::nullopt;

    case State::NoScheme:
      if (!base_) return UrlError::RelativeUrlWithoutBase;
      // A base without segments offers nothing to resolve against, so only a new fragment, "#x",
      // is accepted for it.
      if (base_->opaque_path_ && ch != '#') return UrlError::RelativeUrlWithOpaqueBase;
      if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        copy_path_from_base();
        url_.query_ = base_->query_;
        url_.fragment_ = "";
        state = State::Fragment;
      } else if (base_->scheme_ != "file") {
        state = State::Relative;
        --pointer_;
      } else {
        state = State::File;
        --pointer_;
      }
      return std::nullopt;

    case State::SpecialRelativeOrAuthority:
      if (ch == '/' && remaining_starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state = State::Relative;
        --pointer_;
      }
      return std::nullopt;

    case State::PathOrAuthority:
      if (ch == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --pointer_;
      }
      return std::nullopt;

    case State::Relative:
      // Has to come before the slash test, which asks special() about this scheme.
      url_.scheme_ = base_->scheme_;
      if (is_slash_or_special_backslash(ch)) {
        state = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        copy_path_from_base();
        url_.query_ = base_->query_;
        if (ch == '?') {
          // An empty query differs from none: "?" alone replaces the base's query and is written
          // back as "?".
          url_.query_ = "";
          state = State::Query;
        } else if (ch == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (ch != kEof) {
          // A relative path replaces the last segment of the base and drops its query: "c" against
          // "/a/b?q" gives "/a/c".
          url_.query_.reset();
          shorten_path();
          state = State::Path;
          --pointer_;
        }
      }
      return std::nullopt;

    case State::RelativeSlash:
      if (special() && (ch == '/' || ch == '\\')) {
        state = State::SpecialAuthorityIgnoreSlashes;
      } else if (ch == '/') {
        state = State::Authority;
      } else {
        // A single slash keeps the base's host but not its path; two slashes, handled above, bring
        // a new host.
        copy_authority_from_base();
        state = State::Path;
        --pointer_;
      }
      return std::nullopt;

    case State::SpecialAuthoritySlashes:
      if (ch == '/' && remaining_starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state = State::SpecialAuthorityIgnoreSlashes;
        --pointer_;
      }
      return std::nullopt;

    case State::SpecialAuthorityIgnoreSlashes:
      if (ch != '/' && ch != '\\') {
        state = State::Authority;
        --pointer_;
      }
      return std::nullopt;

    case State::Authority:
      if (ch == '@') {
        // An earlier '@' turned out to belong to the credentials, so it is put back in encoded
        // form. For "a@b@h" the first '@' stores "a", the second adds "%40b", and the user name is
        // "a%40b". '%' is not in the userinfo set, so the escape is not encoded again.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          // Only the first ':' splits user name from password; later ones are encoded into the
          // password as "%3A". The flag lasts across several '@' for the same reason.
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          encode_into(password_token_seen_ ? url_.password_ : url_.username_, b, userinfo_set());
        }
        buffer_.clear();
      } else if (ch == kEof || ch == '?' || ch == '#' || is_slash_or_special_backslash(ch)) {
        if (at_sign_seen_ && buffer_.empty()) return UrlError::EmptyHost;
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state = State::Host;
      } else {
        buffer_ += static_cast<char>(ch);
      }
      return std::nullopt;

    case State::Host:
      if (ch == ':' && !inside_brackets_) {
        if (buffer_.empty()) return UrlError::EmptyHost;
        auto host = parse_host(buffer_, special());
        if (!host) return host.error();
        set_host(std::move(*host));
        buffer_.clear();
        state = State::Port;
      } else if (ch == kEof || ch == '?' || ch == '#' || is_slash_or_special_backslash(ch)) {
        --pointer_;
        if (special() && buffer_.empty()) return UrlError::EmptyHost;
        auto host = parse_host(buffer_, special());
        if (!host) return host.error();
        set_host(std::move(*host));
        buffer_.clear();
        state = State::PathStart;
      } else {
        if (ch == '[') inside_brackets_ = true;
        if (ch == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(ch);
      }
      return std::nullopt;

    case State::Port:
      if (ch != kEof && is_digit(static_cast<char>(ch))) {
        buffer_ += static_cast<char>(ch);
      } else if (ch == kEof || ch == '?' || ch == '#' || is_slash_or_special_backslash(ch)) {
        // "h:" with nothing after the colon is accepted and leaves the port unset.
        if (!buffer_.empty()) {
          // Leading zeros are allowed; the value is what must fit.
          std::uint32_t port = 0;
          // Saturating at 65536 keeps a long run of digits from wrapping round to a valid port,
          // and the value is still refused below. "00080" gives 80.
          for (char d : buffer_) port = std::min<std::uint32_t>(port * 10 + hex_value(d), 65536);
          if (port > 65535) return UrlError::InvalidPort;
          const auto value = static_cast<std::uint16_t>(port);
          if (default_port(url_.scheme_) == value) {
            url_.port_.reset();
          } else {
            url_.port_ = value;
          }
          buffer_.clear();
        }
        state = State::PathStart;
        --pointer_;
      } else {
        return UrlError::InvalidPort;
      }
      return std::nullopt;

    case State::File:
      url_.scheme_ = "file";
      url_.host_kind_ = HostKind::Empty;
      url_.host_.clear();
      if (ch == '/' || ch == '\\') {
        state = State::FileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        copy_path_from_base();
        url_.query_ = base_->query_;
        if (ch == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (ch == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (ch != kEof) {
          url_.query_.reset();
          if (!starts_with_windows_drive_letter(remaining_from(pointer_))) {
            shorten_path();
          } else {
            url_.segments_.clear();
          }
          state = State::Path;
          --pointer_;
        }
      } else {
        state = State::Path;
        --pointer_;
      }
      return std::nullopt;

    case State::FileSlash:
      if (ch == '/' || ch == '\\') {
        state = State::FileHost;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(remaining_from(pointer_)) && !base_->segments_.empty() &&
              is_normalized_windows_drive_letter(base_->segments_[0])) {
            url_.segments_.push_back(base_->segments_[0]);
          }
        }
        state = State::Path;
        --pointer_;
      }
      return std::nullopt;

    case State::FileHost:
      if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // The drive letter is kept in the buffer and becomes the first
          // path segment.
          state = State::Path;
        } else if (buffer_.empty()) {
          url_.host_kind_ = HostKind::Empty;
          url_.host_.clear();
          state = State::PathStart;
        } else {
          auto host = parse_host(buffer_, true);
          if (!host) return host.error();
          if (host->text == "localhost") host = ParsedHost{HostKind::Empty, ""};
          set_host(std::move(*host));
          buffer_.clear();
          state = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(ch);
      }
      return std::nullopt;

    case State::PathStart:
      if (special()) {
        state = State::Path;
        if (ch != '/' && ch != '\\') --pointer_;
      } else if (ch == '?') {
        url_.query_ = "";
        state = State::Query;
      } else if (ch == '#') {
        url_.fragment_ = "";
        state = State::Fragment;
      } else if (ch != kEof) {
        state = State::Path;
        if (ch != '/') --pointer_;
      }
      return std::nullopt;

    case State::Path:
      if (ch == kEof || is_slash_or_special_backslash(ch) || ch == '?' || ch == '#') {
        const bool slash = is_slash_or_special_backslash(ch);
        // An empty segment stands for a trailing slash. "/a/b/.." ends on the dots, so "b" goes
        // and an empty one is added: "/a/". In "/a/b/../c" a slash follows, nothing is added, and
        // the result is "/a/c". A single dot works alike, but removes nothing.
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) url_.segments_.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
          url_.segments_.emplace_back();
        } else if (!is_single_dot(buffer_)) {
          if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.segments_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (ch == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (ch == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        }
      } else {
        encode_into(buffer_, static_cast<char>(ch), path_set());
      }
      return std::nullopt;

    case State::OpaquePath:
      if (ch == '?') {
        url_.query_ = "";
        state = State::Query;
      } else if (ch == '#') {
        url_.fragment_ = "";
        state = State::Fragment;
      } else if (ch == ' ') {
        // A blank just before the query or fragment is encoded so that
        // removing them later cannot leave a trailing blank.
        const int next = at(pointer_ + 1);
        url_.opaque_ += (next == '?' || next == '#') ? "%20" : " ";
      } else if (ch != kEof) {
        encode_into(url_.opaque_, static_cast<char>(ch), c0_control());
      }
      return std::nullopt;

    case State::Query:
      // The query is encoded in one go at its end. The states that lead here have set query_ to an
      // empty string first, so it can be dereferenced; the same holds for fragment_ in the
      // Fragment state.
      if (ch == '#' || ch == kEof) {
        *url_.query_ += encode(buffer_, special() ? special_query_set() : query_set());
        buffer_.clear();
        if (ch == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        }
      } else {
        buffer_ += static_cast<char>(ch);
      }
      return std::nullopt;

    case State::Fragment:
      if (ch != kEof) encode_into(*url_.fragment_, static_cast<char>(ch), fragment_set());
      return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Url

std::string_view sentence(UrlError error) {
  switch (error) {
    case UrlError::InvalidUtf8: return "URL is not valid UTF-8";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::RelativeUrlWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    case UrlError::EmptyHost: return "empty host";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::InternationalDomainName: return "invalid international domain name";
    case UrlError::CannotHavePathSegments: return "URL cannot have path segments";
    case UrlError::DotSegment: return "path segment would read back as a dot segment";
  }
  return "invalid URL";
}

namespace {

// UTF-8 is checked before cleaning. Cleaning removes only ASCII bytes, so the text stays valid for
// the parser.
Result<Url, UrlError> run_parser(std::string_view input, const Url* base) {
  if (!is_valid_utf8(input)) return unexpected(UrlError::InvalidUtf8);
  return UrlParser(clean_input(input), base).run();
}

}  // namespace

Result<Url, UrlError> Url::parse(std::string_view input) { return run_parser(input, nullptr); }

Result<Url, UrlError> Url::parse(std::string_view input, const Url& base) { return run_parser(input, &base); }

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

std::optional<std::string_view> Url::host() const {
  if (!host_kind_) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// Each segment follows its own '/', so the segments "a" and "" give "/a/", and no segments give an
// empty path.
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

// The views point into this Url's segments and must not be used after it is changed or destroyed.
// None means an opaque path.
std::optional<std::vector<std::string_view>> Url::path_segments() const {
  if (opaque_path_) return std::nullopt;
  return std::vector<std::string_view>(segments_.begin(), segments_.end());
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_kind_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // An empty password leaves out its ':', so "u:@h" is written as "u@h".
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without this "/." a path starting "//" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries another URL as its path and takes its origin. Only http and https are
    // accepted inside, so the recursion goes one level deep.
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    // The port is none when it is the scheme's default, which lets same_origin compare the fields
    // directly.
    return Origin::tuple(scheme_, host_, port_);
  }
  return Origin::opaque();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  query_ = encode(*query, is_special() ? special_query_set() : query_set());
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  fragment_ = encode(*fragment, fragment_set());
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // Creates an empty query if there is none. The '&' is written only after existing text, so the
  // first pair has none before it.
  std::string& query = query_ ? *query_ : query_.emplace();
  if (!query.empty()) query += '&';
  query += form_urlencode(name);
  query += '=';
  query += form_urlencode(value);
}

// Splits on '&' and the first '=' before decoding, so "%26" or "%3D" inside a value does not split
// it. "a=1&&b" gives ("a", "1") and ("b", ""): empty items are skipped and a missing '=' means an
// empty value. Order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query_) return pairs;
  std::string_view rest(*query_);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

void Url::pop_path_if_empty() {
  if (!opaque_path_ && !segments_.empty() && segments_.back().empty()) segments_.pop_back();
}

Result<void, UrlError> Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) return unexpected(UrlError::CannotHavePathSegments);
  // A segment "." or ".." would be resolved away when the URL is parsed again. "%2e" needs no such
  // test, because its '%' is encoded and it is stored as "%252e".
  if (segment == "." || segment == "..") return unexpected(UrlError::DotSegment);
  segments_.push_back(encode(segment, is_special() ? special_path_segment_set() : path_segment_set()));
  return {};
}

// ---------------------------------------------------------------------------
// Origin

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin o;
  o.opaque_ = false;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

// The host is used as stored, so an IPv6 address already has its brackets. An opaque origin is
// written as "null", which does not tell one from another.
std::string Origin::ascii_serialization() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// An opaque origin matches nothing, not even itself, so this is not a plain equality.
bool Origin::same_origin(const Origin& other) const {
  return !opaque_ && !other.opaque_ && scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

}  // namespace quillmarsh
