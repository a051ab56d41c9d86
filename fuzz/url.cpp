// Feeds arbitrary bytes to the URL parser, alone and against three bases.
// Whatever parses must serialise to printable ASCII, and its serialisation
// must parse back to the same URL (the same href and the same origin); a
// pair added to a URL's query keeps that so, and reads back.
//
// The port is judged by its rule, read here from the input on its own: in
// an authority (after "scheme://", or "//" against a base; a special
// scheme's extra slashes and backslashes skipped), the host and port follow
// the last "@" and end at "/", "?", "#" or, for a special scheme, a
// backslash; the port is what follows the first ":" outside "[…]". A URL
// with a port is taken only when the port is digits naming at most 65535
// (leading zeros allowed), and then exactly when the same input without
// those digits is taken; the URL's port is that number, or none where it is
// the scheme's default (ftp 21, http and ws 80, https and wss 443). The
// reading is the target's only for an input the parser would not clean up
// first (no byte of 0x20 or below, which it drops at either end, tabs and
// newlines anywhere) and not of the file scheme, whose host takes no port.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/services/http_client.hpp"

namespace {

using quillmarsh::Url;

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  if (!printable_ascii(href)) std::abort();
  // Only an opaque path keeps blanks; everything else encodes them.
  if (!url.has_opaque_path() && href.find(' ') != std::string::npos) std::abort();
  auto again = Url::parse(href);
  if (!again) std::abort();
  if (again->href() != href) std::abort();
  if (!(*again == url)) std::abort();
  if (again->origin().ascii_serialization() != url.origin().ascii_serialization()) std::abort();
}

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
constexpr SpecialScheme kSpecial[] = {{"ftp", 21},  {"file", std::nullopt}, {"http", 80},
                                      {"https", 443}, {"ws", 80},           {"wss", 443}};

const SpecialScheme* special(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the input writes its authority's port: the scheme it is read under
// and, after the first ":" of the host and port, the text up to the
// authority's end (none without such a ":").
struct PortText {
  std::string scheme;
  std::optional<std::size_t> begin;
  std::size_t end = 0;
};

std::optional<PortText> port_text(std::string_view input, const Url* base) {
  for (char c : input) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
  }
  PortText found;
  std::size_t at = 0;
  if (!input.empty() && ascii_alpha(input[0])) {
    std::size_t i = 1;
    while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.')) {
      ++i;
    }
    if (i < input.size() && input[i] == ':') {
      for (std::size_t k = 0; k < i; ++k) {
        const char c = input[k];
        found.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      at = i + 1;
    }
  }
  const bool relative = found.scheme.empty();
  if (relative) {
    if (base == nullptr) return std::nullopt;
    found.scheme = std::string(base->scheme());
  }
  const SpecialScheme* s = special(found.scheme);
  if (s != nullptr && s->name == "file") return std::nullopt;
  const auto slash = [&](std::size_t i) {
    return i < input.size() && (input[i] == '/' || (s != nullptr && relative && input[i] == '\\'));
  };
  if (!(slash(at) && slash(at + 1))) return std::nullopt;
  at += 2;
  if (s != nullptr) {
    while (at < input.size() && (input[at] == '/' || input[at] == '\\')) ++at;
  }
  std::size_t end = at;
  while (end < input.size() && input[end] != '/' && input[end] != '?' && input[end] != '#' &&
         !(s != nullptr && input[end] == '\\')) {
    ++end;
  }
  const std::string_view authority = input.substr(at, end - at);
  const std::size_t host = authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1;
  bool brackets = false;
  for (std::size_t i = host; i < authority.size(); ++i) {
    if (authority[i] == '[') brackets = true;
    if (authority[i] == ']') brackets = false;
    if (authority[i] == ':' && !brackets) {
      found.begin = at + i + 1;
      break;
    }
  }
  found.end = end;
  return found;
}

// The port rule of an input read alone (`base` null) or against a base.
void check_port(std::string_view input, const Url* base, const Url* url) {
  const auto port = port_text(input, base);
  if (!port) return;
  if (url != nullptr) check(url->scheme() == port->scheme);
  if (!port->begin) {
    if (url != nullptr) check(!url->port().has_value());
    return;
  }
  const std::string_view digits = input.substr(*port->begin, port->end - *port->begin);
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!ascii_digit(c)) {
      check(url == nullptr);
      return;
    }
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 1'000'000);
  }
  if (value > 65535) {
    check(url == nullptr);
    return;
  }
  if (digits.empty()) return;
  std::string without(input.substr(0, *port->begin));
  without += input.substr(port->end);
  const auto plain = base == nullptr ? Url::parse(without) : Url::parse(without, *base);
  check((url != nullptr) == plain.has_value());
  if (url == nullptr) return;
  const SpecialScheme* s = special(port->scheme);
  if (s != nullptr && s->default_port == value) {
    check(!url->port().has_value());
  } else {
    check(url->port() == static_cast<std::uint16_t>(value));
  }
}

const Url& base(std::string_view text) {
  static const Url special = *Url::parse("https://user@actor.invalid:8443/a/b/c?q#f");
  static const Url custom = *Url::parse("quillmarsh://keystead/requests/x?y");
  static const Url file = *Url::parse("file:///C:/Users/x/y.txt");
  return text.starts_with("https") ? special : text.starts_with("file") ? file : custom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    auto url = Url::parse(input);
    if (url) check_round_trip(*url);
    check_port(input, nullptr, url ? &*url : nullptr);
  }
  for (const char* b : {"https", "quillmarsh", "file"}) {
    auto url = Url::parse(input, base(b));
    if (url) check_round_trip(*url);
    check_port(input, &base(b), url ? &*url : nullptr);
  }
  // A pair the program adds to a URL's query (its halves as name and
  // value): the URL still serialises as it must, and, for printable ASCII,
  // reads the pair back last.
  if (auto url = Url::parse("https://actor.invalid/a?x=1")) {
    const std::string_view name = input.substr(0, input.size() / 2);
    const std::string_view value = input.substr(input.size() / 2);
    url->append_query_pair(name, value);
    check_round_trip(*url);
    if (printable_ascii(input)) {
      const auto pairs = url->query_pairs();
      if (pairs.empty() || pairs.back().first != name || pairs.back().second != value) std::abort();
    }
  }
  // The origin checks of the pinned service addresses: what passes is an
  // https URL of exactly that origin.
  constexpr std::string_view kPinned = "https://actor.quillmarsh.example";
  if (quillmarsh::services::require_pinned_https_origin(kPinned, input)) {
    auto url = Url::parse(input);
    if (!url || url->scheme() != "https" || url->origin().ascii_serialization() != kPinned) std::abort();
  }
  if (auto origin = quillmarsh::authority::check_authority_origin(input)) {
    if (origin->origin().ascii_serialization().empty()) std::abort();
  } else if (origin.error().message.empty()) {
    std::abort();
  }
  return 0;
}
