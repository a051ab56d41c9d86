// Runs the text road, the value road and the held road of the JSON kit on the
// same bytes, for records and for a tagged choice. Whatever the text road accepts, the other two must accept too
// and give the same record; a parsed value must survive writing and parsing
// again; the screen and the canonical checks must not trip over anything.
//
// The roads agreeing with each other cannot show a fault they share, so what
// the kit takes is also judged from outside it: a document it reads holds at
// most 127 arrays and objects open inside one another (counted here outside
// strings), and simdjson, a parser of its own, takes or refuses every text
// as the kit does, except where their contracts differ: the kit's nesting
// bound (simdjson allows deeper documents), numbers at the edges of what each
// holds (the kit takes integers beyond 64 bits as floating point and refuses
// only what overflows a double), and an escaped trailing surrogate without
// its leading one; a text with a NUL byte is refused by the kit. simdjson
// gives the same error for a number it cannot hold and for one that is not a
// number at all, so where it refuses a number the kit took, every number of
// the text must be well formed by the grammar below (checked here, outside
// both parsers), and one of them, alone, must be one simdjson cannot hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "base/json/canonical.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/screen.hpp"
#include "base/json/tagged.hpp"
#include "base/json/writer.hpp"

namespace {

using namespace quillmarsh::json;

struct Host {
  std::string hostId;
  std::uint16_t port = 0;
};
const auto kHost = record<Host>("Host", field("hostId", &Host::hostId), field("port", &Host::port));

enum class Role { reader, writer };
const auto kRole = choice<Role>({{"reader", Role::reader}, {"writer", Role::writer}});

struct Account {
  std::string id;
  Role role = Role::reader;
  std::optional<std::string> label;
  std::vector<Host> hosts;
  std::map<std::string, std::int64_t> revisions;
  Value extra;
  bool active = false;
  std::optional<Host> primary;
};
const auto kAccount =
    record<Account>("Account", field("id", &Account::id), defaulted("role", &Account::role, kRole),
                    optional("label", &Account::label),
                    field("hosts", &Account::hosts, kHost), defaulted("revisions", &Account::revisions),
                    defaulted("extra", &Account::extra), defaulted("active", &Account::active),
                    defaulted("primary", &Account::primary, kHost));

struct Loose {
  std::uint64_t n = 0;
  std::vector<std::string> tags;
};
const auto kLoose = record<Loose>("Loose", lenient, field("n", &Loose::n), defaulted("tags", &Loose::tags));

struct Unit {};
using Choice = std::variant<Host, Unit>;
const auto kChoice = tagged<Choice>("Choice", "kind", "body", payload_variant<Choice>("host", kHost),
                                    unit_variant<Choice, Unit>("none"));

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands `at` each place of the text outside strings (a string's quotes
// included) with the byte there; `at` answers where to go on from, so a
// run it has read whole is passed over.
template <class At>
void outside_strings(std::string_view text, At at) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else {
      i = at(i, c);
    }
  }
}

// How many arrays and objects the text opens inside one another at most,
// outside strings.
std::size_t deepest_nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  outside_strings(text, [&](std::size_t i, char c) {
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    return i;
  });
  return deepest;
}

constexpr std::size_t kNestingBound = 127;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON grammar's number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool well_formed_number(std::string_view n) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < n.size() && is_digit(n[i])) ++i;
    return i - from;
  };
  if (i < n.size() && n[i] == '-') ++i;
  if (i < n.size() && n[i] == '0') {
    ++i;
  } else if (i == n.size() || n[i] < '1' || n[i] > '9' || digits() == 0) {
    return false;
  }
  if (i < n.size() && n[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n.size();
}

// The runs of the text outside strings that begin as a number does (a digit
// or '-') with everything a number, a malformed one included, could hold.
std::vector<std::string_view> number_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  outside_strings(text, [&](std::size_t i, char c) {
    if (c != '-' && !is_digit(c)) return i;
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' || text[end] == '.' ||
                                 (text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z'))) {
      ++end;
    }
    runs.push_back(text.substr(i, end - i));
    return end - 1;
  });
  return runs;
}

// The kit's reading of the whole text as one value against simdjson's
// (strict: valid UTF-8 throughout, no comments, no trailing commas, no NaN).
void agree_with_peer(std::string_view text, const Read<Value>& ours) {
  if (text.find('\0') != std::string_view::npos) {
    check(!ours.has_value());
    return;
  }
  if (deepest_nesting(text) > kNestingBound) {
    check(!ours.has_value());
    return;
  }
  static simdjson::dom::parser peer;
  const simdjson::padded_string padded(text.data(), text.size());
  simdjson::dom::element root;
  const simdjson::error_code peer_error = peer.parse(padded).get(root);
  if ((peer_error == simdjson::SUCCESS) == ours.has_value()) return;
  if (ours.has_value()) {
    check(peer_error == simdjson::NUMBER_ERROR);
    bool one_beyond_peer = false;
    for (const std::string_view number : number_runs(text)) {
      check(well_formed_number(number));
      if (one_beyond_peer) continue;
      const simdjson::padded_string alone(number.data(), number.size());
      simdjson::dom::element ignored;
      one_beyond_peer = peer.parse(alone).get(ignored) == simdjson::NUMBER_ERROR;
    }
    check(one_beyond_peer);
  } else {
    check(ours.error().message.starts_with("number out of range") ||
          ours.error().message.starts_with("lone leading surrogate in hex escape"));
  }
}

template <class T>
void agree(const RecordDesc<T>& desc, std::string_view text) {
  auto from_text = read_text(desc, text);
  if (!from_text) return;
  check(deepest_nesting(text) <= kNestingBound);
  const std::string written = write_text(desc, *from_text);
  auto parsed = parse(text);
  check(parsed.has_value());
  TextReader held_reader(text);
  auto held = held_reader.read_held();
  check(held.has_value() && held_reader.end().has_value());
  auto from_value = read_value(desc, std::move(*parsed));
  check(from_value.has_value() && write_text(desc, *from_value) == written);
  auto from_held = read_held(desc, std::move(*held));
  check(from_held.has_value() && write_text(desc, *from_held) == written);
  // What was written reads back to the same record.
  auto again = read_text(desc, written);
  check(again.has_value() && write_text(desc, *again) == written);
}

void agree_tagged(std::string_view text) {
  auto from_text = read_tagged_text(kChoice, text);
  if (!from_text) return;
  check(deepest_nesting(text) <= kNestingBound);
  const std::string written = write_tagged_text(kChoice, *from_text);
  auto parsed = parse(text);
  check(parsed.has_value());
  auto from_value = read_tagged_value(kChoice, std::move(*parsed));
  check(from_value.has_value() && write_tagged_text(kChoice, *from_value) == written);
  TextReader held_reader(text);
  auto held = held_reader.read_held();
  check(held.has_value() && held_reader.end().has_value());
  auto from_held = read_tagged_held(kChoice, std::move(*held));
  check(from_held.has_value() && write_tagged_text(kChoice, *from_held) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  agree(kAccount, text);
  agree(kLoose, text);
  agree(kHost, text);
  agree_tagged(text);

  auto v = parse(text);
  agree_with_peer(text, v);
  if (v) {
    const std::string compact = write_compact(*v);
    auto back = parse(compact);
    check(back.has_value() && write_compact(*back) == compact);
    auto pretty = parse(write_pretty(*v));
    check(pretty.has_value() && write_compact(*pretty) == compact);
    (void)reject_secret_bearing_fields(*v);
    if (auto canonical = require_canonical_json(*v)) check(parse(*canonical).has_value());
  }
  return 0;
}
