/*
 * Reads small public files within a size bound, compares their SHA-256 with a pin and turns
 * trust-key JSON into maps of 32-byte keys. The two pinned map loaders test the digest before they
 * parse, so altered bytes are refused without reaching the JSON reader. parse_receipt_trust_map
 * looks at form alone and knows no pin; a caller that uses it directly has to settle the origin of
 * the bytes itself. The actor check then adds a pairing rule over the finished map.
 */
#include "core/installation/public_resources.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/text/identifiers.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::installation {

namespace platform = quillmarsh::platform;

namespace {

// An actor map spends two members on each key, its plain and its runtime name, so there the bound
// leaves room for 8 keys.
constexpr std::size_t kMaxTrustKeys = 16;
constexpr std::string_view kRuntimePrefix = "actor-runtime:";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Reads the object of string members, refusing a 17th member or a repeated
// name as soon as it arrives.
json::Read<std::vector<std::pair<std::string, std::string>>> read_string_members(std::string_view text) {
  json::TextReader r(text);
  std::vector<std::pair<std::string, std::string>> members;
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c != '{') return std::unexpected(r.invalid_type_here("a map"));
  if (auto s = r.enter(); !s) return std::unexpected(s.error());
  r.eat();
  bool first = true;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::string key;
    if (auto s = r.parse_key(key); !s) return std::unexpected(s.error());
    // Tested once the name is read and before it is stored: with 16 members held, the next name
    // ends the read and its value is not parsed.
    if (members.size() >= kMaxTrustKeys) return std::unexpected(r.error("too many trust keys"));
    // Repeats have to be refused here, since the map built later would quietly keep the first of
    // two equal ids. With at most 16 members a linear scan is enough.
    for (const auto& m : members) {
      if (m.first == key) return std::unexpected(json::duplicate_field(key));
    }
    if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
    auto v = r.peek_value();
    if (!v) return std::unexpected(v.error());
    if (*v != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.eat();
    std::string value;
    if (auto s = r.parse_string(value); !s) return std::unexpected(s.error());
    members.emplace_back(std::move(key), std::move(value));
  }
  r.leave();
  if (auto s = r.end_map(); !s) return std::unexpected(s.error());
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return members;
}

}  // namespace

Outcome<ResourceBytes> read_public_trust_resource(const std::string& path) {
  if (!platform::is_absolute_path(path)) return fail("receipt trust path must be absolute");
  auto bytes = platform::read_file(path, kPublicResourceMaxBytes, platform::Links::refuse);
  if (!bytes) {
    switch (bytes.error().code) {
      case platform::PlatformErrc::not_found:
      case platform::PlatformErrc::access_denied:
        return fail("receipt trust resource is unavailable");
      case platform::PlatformErrc::is_link:
        return fail("public trust resource is not a regular file");
      case platform::PlatformErrc::not_regular_file: {
        // The second look at the path only picks the wording. If the status cannot be had, or the
        // path has changed since, the read still fails.
        auto st = platform::file_status(path);
        if (st && st->kind != platform::FileKind::directory && st->kind != platform::FileKind::symlink) {
          return fail("public trust resource is a reparse point");
        }
        return fail("public trust resource is not a regular file");
      }
      case platform::PlatformErrc::too_large:
        return fail("public trust resource exceeds its size bound");
      default:
        return fail("receipt trust resource is unreadable");
    }
  }
  // An empty file shares the size sentence because the accepted range starts at 1 byte.
  if (bytes->empty()) return fail("public trust resource exceeds its size bound");
  return std::move(*bytes);
}

bool matches_pin(std::string_view bytes, std::string_view pin) {
  // The comparison below is of text, so a pin in upper-case digits is refused even if it names the
  // right digest.
  if (!is_lowercase_hex(pin, 64)) return false;
  return lower_hex_encode(crypto::sha256(bytes)) == pin;
}

Outcome<ResourceBytes> read_pinned_release_resource(const std::string& path, std::string_view pin) {
  auto bytes = read_public_trust_resource(path);
  if (!bytes) return bytes;
  if (!matches_pin(as_text(*bytes), pin)) return fail("public release resource does not match its installed pin");
  return bytes;
}

Outcome<TrustKeyMap> parse_receipt_trust_map(std::string_view bytes) {
  // Repeats the reader's bound because the bytes are a parameter and need not have come through
  // that reader.
  if (bytes.empty() || bytes.size() > kPublicResourceMaxBytes) {
    return fail("Userauth receipt trust exceeds its size bound");
  }
  auto members = read_string_members(bytes);
  if (!members) return fail("invalid Userauth receipt trust map");
  if (members->empty()) return fail("Userauth receipt trust is empty");
  TrustKeyMap out;
  for (const auto& [id, text] : *members) {
    if (!is_bounded_identifier(id, 128)) return fail("invalid Userauth receipt trust key ID");
    // The canonical decoder refuses missing padding and unused bits that are
    // not zero, so every key has exactly one accepted spelling.
    auto strict = base64_decode(text);
    if (!strict) return fail("invalid Userauth receipt trust key");
    if (base64_encode(*strict) != text) return fail("noncanonical Userauth receipt trust key");
    // 32 bytes are 44 base64 characters ending in one "=". The copy below relies on this check, as
    // it writes into a fixed array of 32.
    if (strict->size() != 32) return fail("Userauth receipt trust key must be 32 bytes");
    TrustKey key{};
    std::copy(strict->begin(), strict->end(), key.begin());
    out.emplace(id, key);
  }
  return out;
}

Outcome<TrustKeyMap> load_userauth_receipt_trust(std::string_view bytes, std::string_view pin) {
  if (!matches_pin(bytes, pin)) return fail("Userauth receipt trust does not match the installed release");
  auto map = parse_receipt_trust_map(bytes);
  // The inner sentence is kept whole, so "{}" gives "Userauth receipt trust: Userauth receipt
  // trust is empty".
  if (!map) return fail("Userauth receipt trust: " + map.error().message);
  return map;
}

Outcome<TrustKeyMap> verify_actor_verification_keys(std::string_view bytes, std::string_view pin) {
  if (pin.size() != 64 || lower_hex_encode(crypto::sha256(bytes)) != pin) {
    return fail("Actor verification keys do not match the installed release");
  }
  auto map = parse_receipt_trust_map(bytes);
  if (!map) return fail("invalid bounded Actor verification-key map");
  for (const auto& [name, key] : *map) {
    std::string_view id = name;
    // Both names of a pair reduce to the same id, so each entry looks up the whole pair whichever
    // half it is. The view points into the map's own key, which stays valid as the map is not
    // changed here.
    if (id.starts_with(kRuntimePrefix)) id.remove_prefix(kRuntimePrefix.size());
    // The prefix is removed once only: "actor-runtime:actor-runtime:k1" leaves an id that still
    // carries it and is refused.
    const bool id_ok = !id.empty() && is_ascii_alnum(id.front()) && !id.starts_with(kRuntimePrefix);
    auto plain = map->find(id);
    auto runtime = map->find(std::string(kRuntimePrefix) + std::string(id));
    // For "k1" and "actor-runtime:k1" with equal keys both entries pass; "k1" alone fails because
    // its runtime name is not found. The end tests must come before the key comparisons, which
    // dereference the iterators.
    if (!id_ok || plain == map->end() || plain->second != key || runtime == map->end() || runtime->second != key) {
      return fail("Actor verification keys require exact runtime/key-ID pairs");
    }
  }
  return map;
}

}  // namespace quillmarsh::installation
