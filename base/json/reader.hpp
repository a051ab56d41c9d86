#pragma once

// The pull reader over JSON text, and the failure every JSON reader returns.
//
// The reader is strict RFC 8259 over bytes: string contents must be valid
// UTF-8, only space, tab, line feed and carriage return count as whitespace,
// and one document may hold at most 127 arrays and objects open inside one
// another (opening the 128th fails with "recursion limit exceeded"). Every
// failure from text carries the line and column where reading stopped.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/secret.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::json {

// A reading failure: one message, plus the place in the text for failures
// from text (line 0 means "no position": value and held roads).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The message, followed by " at line L column C" when it has a position.
  std::string sentence() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Read = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The fixed messages of the record readers (no position).
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error unknown_field(std::string_view key, std::span<const std::string_view> keys);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// A number as written: see Value for which kind a number text takes.
struct Number {
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class TextReader {
 public:
  static constexpr std::size_t kDepthAllowance = 128;

  explicit TextReader(std::string_view text, Wording wording = Wording::standard)
      : text_(text), wording_(wording) {
    // The stacks hold the pieces of the trees being read (short texts among
    // them) and are overwritten whenever a buffer of theirs goes.
    values_.slots_.clear_on_release();
    keys_.clear_on_release();
  }
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  Wording wording() const noexcept { return wording_; }
  std::size_t offset() const noexcept { return index_; }

  // After the top-level value: only whitespace may follow.
  Status end();

  // One whole value at the cursor, as a tree, as a held payload, or skipped
  // (still checked to be well-formed and within the nesting allowance).
  Read<Value> read_value();
  Read<Held> read_held();
  Status skip_value();

  // --- Primitives for the readers built on top of this one. ---
  //
  // The small steps below are made where they are called, whatever the
  // compiler would weigh: how much a record read costs must not depend on
  // which files the build compiles together (a file batched with more
  // code leaves the compiler less room to inline in it), and each call
  // around one of them costs a read more than the step itself.

  // Skips whitespace and returns the next byte without taking it.
  [[gnu::always_inline]] std::optional<unsigned char> peek_token() {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return std::nullopt;
  }
  // The same where a value is due: the end of the text is then a failure.
  [[gnu::always_inline]] Read<unsigned char> peek_value() {
    // Most values follow their colon or comma at once.
    if (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c > ' ') return c;
    }
    return peek_value_past_space();
  }
  [[gnu::always_inline]] void eat() noexcept { ++index_; }

  // A failure placed at the byte about to be read, or after the last byte read.
  Error peek_error(std::string_view message) const;
  Error error(std::string_view message) const;
  // Gives a failure without a position the place where reading stopped.
  Error fix(Error e) const;

  // Takes and gives back one level of the nesting allowance. `enter` fails
  // (placed at the opening bracket) when no level is left.
  Status enter();
  [[gnu::always_inline]] void leave() noexcept { ++remaining_depth_; }

  // The rest of `null`, `true` or `false` after its first byte was taken.
  Status parse_ident(std::string_view rest);
  // A string whose opening quote was taken; escapes decoded, UTF-8 checked.
  Status parse_string(std::string& out);
  // The same into a buffer that is cleared when released (secret fields).
  Status parse_string(SecretStdString& out);
  // A number whose sign (if any) was taken.
  Read<Number> parse_number(bool positive);

  // The type-mismatch failure for the value at the cursor, which is read
  // (and must be well-formed) to say what it is; positioned after it.
  Error invalid_type_here(std::string_view expected);

  // Element and member stepping inside an array or object whose opening
  // bracket was taken. `first` starts true.
  // (Each first looks at the byte where text this system wrote has what
  // comes next, and otherwise takes the whole way, whitespace and failures
  // included.)
  [[gnu::always_inline]] Read<bool> has_next_element(bool& first) {
    if (index_ + 1 < text_.size()) {
      if (first) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c > ' ' && c != ']') {
          first = false;
          return true;
        }
      } else if (text_[index_] == ',') {
        const auto c = static_cast<unsigned char>(text_[index_ + 1]);
        if (c > ' ' && c != ']') {
          ++index_;
          return true;
        }
      }
    }
    return has_next_element_past_space(first);
  }
  [[gnu::always_inline]] Read<bool> has_next_key(bool& first) {
    if (index_ + 1 < text_.size()) {
      if (first ? text_[index_] == '"' : text_[index_] == ',' && text_[index_ + 1] == '"') {
        index_ += first ? 0 : 1;
        first = false;
        return true;
      }
    }
    return has_next_key_past_space(first);
  }
  // The key a record expects next, where it stands written exactly as
  // `written`: a comma and the quoted key (`,"name"`) right after the value
  // before, or for the first member the quoted key alone right after the
  // brace. Then takes the comma and the key, as has_next_key and
  // parse_key_view would (the key reading as the name), and says so;
  // otherwise takes nothing. The name is printable ASCII without a quote or
  // a backslash, so that its text is the name itself.
  [[gnu::always_inline]] bool take_written_key(std::string_view written, bool& first) noexcept {
    const std::size_t skip = first ? 1 : 0;
    const std::size_t length = written.size() - skip;
    if (length > text_.size() - index_) return false;
    if (!same_bytes(text_.data() + index_, written.data() + skip, length)) return false;
    index_ += length;
    first = false;
    return true;
  }
  Status parse_key(std::string& out);  // at the key's opening quote
  // The same, read where it stands: a key of plain ASCII without escapes is
  // the text itself, any other is decoded into `buffer` and viewed there.
  // The view lasts until the buffer is next written.
  Read<std::string_view> parse_key_view(std::string& buffer);
  [[gnu::always_inline]] Status parse_colon() {
    if (index_ < text_.size() && text_[index_] == ':') {
      ++index_;
      return {};
    }
    return parse_colon_past_space();
  }
  // The closing bracket or brace, with "trailing comma", "trailing
  // characters" and the end-of-text failures.
  Status end_seq();
  Status end_map();

  // Line and column of a byte offset: line from 1, column counting the bytes
  // of the line up to and including the one before the offset.
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;

 private:
  Read<unsigned char> peek_value_past_space();
  Read<bool> has_next_element_past_space(bool& first);
  Read<bool> has_next_key_past_space(bool& first);
  Status parse_colon_past_space();
  // Whether the `n` bytes at `a` and at `b` are the same, compared eight at a
  // time (keys are short: a call to memcmp costs more than the comparison).
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    const auto load8 = [](const char* p) {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    if (n >= 8) {
      for (std::size_t k = 0; k + 8 < n; k += 8) {
        if (load8(a + k) != load8(b + k)) return false;
      }
      return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) {
      const auto load4 = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
      };
      return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (a[k] != b[k]) return false;
    }
    return true;
  }
  template <class Element>
  Status each_element(Element&& element);
  template <class KeyStep, class Member>
  Status each_member(KeyStep&& key, Member&& member);
  template <class Tree>
  Read<Tree> read_tree();
  Status push_value();
  void close_object(std::size_t base, std::size_t key_base);
  // The arena of the tree being read, begun at its first piece that needs
  // one; the tree's root takes it.
  detail::Arena& arena();
  // Where the plain text from `from` stops: at the next quote, backslash or
  // control character, or the end. Sets `ill_formed` where its bytes above
  // ASCII are not well-formed UTF-8, checked in the same scan.
  // (Its first part, plain ASCII a block at a time, is made where it is
  // called, whatever the compiler would weigh: most strings and keys end
  // within that loop, and a call around it costs a record read about half
  // a percent of its instructions; the rest, from the first byte above
  // ASCII or near the end of the text, is plain_run_rest.)
  [[gnu::always_inline]] inline std::size_t plain_run_end(std::size_t from, bool& ill_formed) const noexcept;
  std::size_t plain_run_rest(std::size_t from, bool& ill_formed) const noexcept;
  template <class S>
  Status parse_string_into(S& out);
  // The string from `start` on, whose plain run ended at `stop` other than
  // at its closing quote: an escape, a control character or the end.
  template <class S>
  Status parse_string_rest(S& out, std::size_t start, std::size_t stop, bool ill_formed);
  // Passes over a string whose opening quote was eaten, checked as reading
  // it checks it.
  Status skip_string();

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_ = kDepthAllowance;
  Wording wording_;
  std::string scratch_;
  // Values and keys of the value trees being built, nested ones above their
  // parents', and the sorting order of the members of the object closing.
  // (Both move their elements byte for byte: a piece of a tree is copied
  // when moved as a value.)
  Array values_;
  detail::Slots<Key> keys_;
  std::string key_text_;
  struct KeyOrder {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<KeyOrder> order_;
  // The arena of the tree being read, and where that tree began.
  detail::Arena* arena_ = nullptr;
  std::size_t tree_start_ = 0;
};

// Parses one whole document into a value tree (the later duplicate key wins).
Read<Value> parse(std::string_view text);

}  // namespace quillmarsh::json
