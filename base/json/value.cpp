/*
 * Implements the JSON tree's storage, building, comparison and wording. An arena lives inside its
 * own first block: pieces are cut at a cursor, a further block is linked in when the current one
 * is too short, and release clears and frees the chain. Members in arrival order go through
 * from_members, which sorts them and keeps the last of equal keys; to_value relies on this to turn
 * a Held into a Value. The describe functions share one template over both tree types, and
 * format_double supplies the text of doubles.
 */
#include "base/json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <variant>

#include "base/core/secret.hpp"

#if QM_SANITIZED_BUILD
#include <sanitizer/asan_interface.h>
#endif

namespace quillmarsh::json {

// --- Arena ---------------------------------------------------------------

namespace detail {

namespace {

// The first block is what the reader expects; each next one is half of all
// the blocks so far, within bounds. So a large tree needs a few dozen blocks,
// and the unused end of the last one stays under a third of the arena.
constexpr std::size_t kFirstBlockMin = 512;
constexpr std::size_t kNextBlockMin = 4096;
constexpr std::size_t kBlockMax = std::size_t{4} << 20;

}  // namespace

void clear_bytes(void* p, std::size_t n) noexcept { secure_clear(p, n); }

Arena* Arena::make(std::size_t expected) {
  // The lower bound leaves room for the block header and the arena's own record even when
  // `expected` is 0.
  const std::size_t first = std::clamp(expected, kFirstBlockMin, kBlockMax);
  auto* block = static_cast<Block*>(std::malloc(first));
  if (block == nullptr) throw std::bad_alloc();
  block->next = nullptr;
  block->size = first;
  block->used_end = nullptr;
  // The arena's own record is the first piece of its first block.
  auto* arena = new (block + 1) Arena();
  arena->blocks_ = block;
  arena->current_ = block;
  arena->cursor_ = reinterpret_cast<char*>(arena + 1);
  arena->end_ = reinterpret_cast<char*>(block) + first;
  arena->total_ = first;
#if QM_SANITIZED_BUILD
  ASAN_POISON_MEMORY_REGION(arena->cursor_, static_cast<std::size_t>(arena->end_ - arena->cursor_));
#endif
  return arena;
}

void Arena::release(Arena* arena) noexcept {
  // The list head is read before the destructor ends the record, and the loop then frees the block
  // that held it.
  Block* block = arena->blocks_;
  // The current block has not been left for another, so its end is still known only by the cursor;
  // the clearing below needs it.
  arena->current_->used_end = arena->cursor_;
  arena->~Arena();
  while (block != nullptr) {
    Block* next = block->next;
#if QM_SANITIZED_BUILD
    // Clearing runs over red zones and abandoned pieces too, which the sanitizer would report if
    // they were still poisoned.
    ASAN_UNPOISON_MEMORY_REGION(block, block->size);
#endif
    // Only as far as pieces were cut: the rest was never written.
    auto* from = reinterpret_cast<char*>(block + 1);
    clear_bytes(from, static_cast<std::size_t>(block->used_end - from));
    std::free(block);
    block = next;
  }
}

void* Arena::allocate_slow(std::size_t bytes) {
  // `bytes` comes already rounded up by allocate. Counting the header here means the piece fits
  // the new block without another check.
  const std::size_t need = sizeof(Block) + bytes + kRedZone;
  // Half the total, within bounds: with 6000 bytes so far, 3000 is raised to 4096; with 20 MiB, 10
  // MiB is cut to 4 MiB. A piece larger than that gets a block of its own size.
  const std::size_t size = std::max(need, std::clamp(total_ / 2, kNextBlockMin, kBlockMax));
  auto* block = static_cast<Block*>(std::malloc(size));
  // Thrown before any field changes, so the arena can still be released or used.
  if (block == nullptr) throw std::bad_alloc();
  block->size = size;
  block->used_end = nullptr;
  // Must come before the cursor moves: release clears the old block only up to this mark. The
  // bytes left in that block are not used again.
  current_->used_end = cursor_;
  current_ = block;
  // The new block goes second, so the first (which holds this record) is
  // still first when the arena is freed.
  block->next = blocks_->next;
  blocks_->next = block;
  total_ += size;
  cursor_ = reinterpret_cast<char*>(block + 1);
  end_ = reinterpret_cast<char*>(block) + size;
#if QM_SANITIZED_BUILD
  ASAN_POISON_MEMORY_REGION(cursor_, static_cast<std::size_t>(end_ - cursor_));
#endif
  void* out = cursor_;
  // The cursor skips the red zone, which stays poisoned because open uncovers only the piece
  // itself.
  cursor_ += bytes + kRedZone;
  open(out, bytes);
  return out;
}

void Arena::open([[maybe_unused]] void* at, [[maybe_unused]] std::size_t bytes) noexcept {
#if QM_SANITIZED_BUILD
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#endif
}

void Arena::abandon([[maybe_unused]] void* at, [[maybe_unused]] std::size_t bytes) noexcept {
#if QM_SANITIZED_BUILD
  ASAN_POISON_MEMORY_REGION(at, bytes);
#endif
}

}  // namespace detail

// --- Held ----------------------------------------------------------------

void Held::clear_text(Data& data) noexcept {
  // The whole capacity and the terminator are cleared, not just size(), since a longer earlier
  // text may have left bytes past the current end. Held elements of arrays and members do this in
  // their own destructors.
  if (auto* text = std::get_if<std::string>(&data)) secure_clear(text->data(), text->capacity() + 1);
}

Held::~Held() { clear_text(data_); }

Held& Held::operator=(Held&& other) noexcept {
  if (this == &other) return *this;
  // Taken first: `other` may lie inside this payload.
  Data taken(std::move(other.data_));
  // The old text is cleared while the string still owns its buffer; the assignment below may free
  // it.
  clear_text(data_);
  data_ = std::move(taken);
  // Moving a short string copies its characters and can leave them in the source, so the temporary
  // is cleared as well.
  clear_text(taken);
  return *this;
}

Held& Held::operator=(const Held& other) {
  // The copy is finished before anything here changes, so a failed allocation leaves this payload
  // intact and `other` may be a part of it.
  if (this != &other) *this = Held(other);
  return *this;
}

// --- String --------------------------------------------------------------

void String::wipe() noexcept {
  // Comes first, while bytes() and size() still describe the text.
  secure_clear(bytes(), size());
  release();
  make_empty();
}

// --- Array ---------------------------------------------------------------

Array::Array(std::initializer_list<Value> items) {
  slots_.reserve(items.size());
  for (const auto& item : items) slots_.emplace_back(item);
}

Array::Array(size_type n, const Value& item) {
  slots_.reserve(n);
  for (size_type i = 0; i < n; ++i) slots_.emplace_back(item);
}

Array::Array(std::vector<Value> items) {
  slots_.reserve(items.size());
  for (auto& item : items) slots_.emplace_back(std::move(item));
}

Value& Array::at(size_type i) {
  if (i >= size()) throw std::out_of_range("no such element");
  return (*this)[i];
}

const Value& Array::at(size_type i) const {
  if (i >= size()) throw std::out_of_range("no such element");
  return (*this)[i];
}

// Cuts from the end or pads with nulls: 5 elements resized to 2 lose the last three, 2 resized to
// 5 gain three nulls. Reserving before the padding means a failed allocation adds nothing.
void Array::resize(size_type n) {
  while (size() > n) slots_.pop_back();
  slots_.reserve(n);
  while (size() < n) slots_.emplace_back();
}

// Passing both ends makes arrays of different lengths unequal instead of reading past the shorter
// one.
bool operator==(const Array& a, const Array& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// --- Object --------------------------------------------------------------

Object::Object(std::initializer_list<value_type> members) {
  members_.reserve(members.size());
  for (const auto& m : members) try_emplace(m.first, m.second);
}

// Sorts, counts the runs of equal keys, then moves the last of each run: b:1, a:2, b:3 becomes
// a:2, b:1, b:3 and ends as a:2, b:3.
Object Object::from_members(Members members) {
  Object out;
  const auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  if (members.size() <= 32) {
    // Most objects are small and often nearly sorted: sorting by insertion
    // in place keeps arrival order among equal keys and needs no buffer.
    for (auto it = members.begin(); it != members.end(); ++it) {
      // The comparison is strict, so a member equal to its predecessor stays behind it; the loop
      // below stops at an equal key for the same reason.
      if (it == members.begin() || !by_key(*it, *std::prev(it))) continue;
      value_type moving = std::move(*it);
      auto hole = it;
      do {
        *hole = std::move(*std::prev(hole));
        --hole;
      } while (hole != members.begin() && by_key(moving, *std::prev(hole)));
      *hole = std::move(moving);
    }
  } else if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    std::stable_sort(members.begin(), members.end(), by_key);
  }
  // Equal keys now stand together in arrival order: keep the last of each run.
  std::size_t kept = 0;
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = std::next(it);
    if (next == members.end() || next->first != it->first) ++kept;
  }
  // Counting first lets one reserve cover the members that stay, so the loop below never regrows
  // the buffer.
  out.members_.reserve(kept);
  for (auto it = members.begin(); it != members.end(); ++it) {
    // Looks only ahead, at a member not yet moved from, so no emptied key is compared.
    auto next = std::next(it);
    if (next != members.end() && next->first == it->first) continue;
    out.members_.emplace_back(std::move(*it));
  }
  return out;
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no such member");
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no such member");
  return it->second;
}

// A missing key is added with a null value, which can move the other members and invalidate
// references to them; at() throws instead.
Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

Object::size_type Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

// Both sides are sorted with unique keys, so comparing position by position ignores the order in
// which members were added.
bool operator==(const Object& a, const Object& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// --- Value ---------------------------------------------------------------

void Value::wrong_kind() { throw std::bad_variant_access(); }

bool operator==(const Value& a, const Value& b) {
  // Also guards the union reads below. An integer 1 and a floating 1.0 are therefore unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::unsigned_integer: return a.u_ == b.u_;
    case Kind::negative_integer: return a.i_ == b.i_;
    // Plain double comparison: 0.0 equals -0.0, and a NaN makes its whole tree unequal even to
    // itself.
    case Kind::floating: return a.d_ == b.d_;
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.a_ == b.a_;
    case Kind::object: return a.o_ == b.o_;
  }
  return false;
}

// A value that is not an object gives the same nullptr as a missing key. The pointer lasts until
// the object next gains or loses a member.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& object = as_object();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::string format_double(double d) {
  if (d != d) return "NaN";
  // Zero compares equal to -0.0, so the sign has to be asked for separately.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Must precede the search for the exponent, since "inf" has none.
  if (sci == "inf") return out + "inf";
  // Shortest digits and the power of ten of the first digit.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, and to_chars writes "e+03".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - length;  // |d| = digits * 10^k
  // 1500 is "1.5e+03": digits 15, kk 4, k 2, giving "1500.0". The limit of 16 prints 1e15 in full
  // and leaves 1e16 to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.34 has digits 1234 and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00025 has digits 25 and kk -3, so three zeros follow the point. 0.00001 is still written
    // this way; 0.000001 becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_null(Wording wording) { return wording == Wording::unit_value ? "unit value" : "null"; }

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_unsigned(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }

std::string describe_negative(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }

std::string describe_double(double d) { return "floating point `" + format_double(d) + "`"; }

std::string describe_string(std::string_view s) {
  // Quoted with the quote, the backslash and control characters escaped, so
  // a found-word never carries a raw line break or terminal control.
  std::string out = "string \"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // as unsigned they are copied unchanged, which keeps UTF-8 text whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Works on both trees because they share accessor names and Kind. Held derives its kind from the
// variant's index, so the order of Kind and of Held's alternatives must stay the same.
template <class Tree>
std::string describe_tree(const Tree& v, Wording wording) {
  switch (v.kind()) {
    case Kind::null: return describe_null(wording);
    case Kind::boolean: return describe_bool(v.as_bool());
    case Kind::unsigned_integer: return describe_unsigned(v.as_unsigned());
    case Kind::negative_integer: return describe_negative(v.as_negative());
    case Kind::floating: return describe_double(v.as_double());
    case Kind::string: return describe_string(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

}  // namespace

std::string describe(const Value& v, Wording wording) { return describe_tree(v, wording); }
std::string describe(const Held& v, Wording wording) { return describe_tree(v, wording); }

Value to_value(const Held& held) {
  switch (held.kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(held.as_bool());
    case Kind::unsigned_integer: return Value(held.as_unsigned());
    // Value picks the kind by sign, so a Held built from a signed 5 becomes an unsigned integer
    // here.
    case Kind::negative_integer: return Value(held.as_negative());
    case Kind::floating: return Value(held.as_double());
    case Kind::string: return Value(held.as_string());
    case Kind::array: {
      Value::Array out;
      out.reserve(held.as_array().size());
      // Recurses once per level of nesting, copying throughout; `held` is left unchanged.
      for (const auto& e : held.as_array()) out.push_back(to_value(e));
      return Value(std::move(out));
    }
    case Kind::object: {
      Object::Members out;
      out.reserve(held.as_object().size());
      // Repeated keys go in as they arrived, since from_members needs that order to let the later
      // one win.
      for (const auto& [k, e] : held.as_object()) out.emplace_back(k, to_value(e));
      return Value(Object::from_members(std::move(out)));
    }
  }
  return Value();
}

}  // namespace quillmarsh::json
