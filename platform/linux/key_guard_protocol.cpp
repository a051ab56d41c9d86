/*
 * Turns requests and answers into bytes and back, for both ends of the connection. The encoders
 * append to a SecretBytes; the decoders walk the bytes with a Reader and accept them only when
 * they are used up exactly. The order of puts in an encoder is the order of reads in its decoder,
 * with no field tags, so the two must change together. An answer's first byte goes through
 * answer_status before anything after it is read.
 */
#include "platform/linux/key_guard_protocol.hpp"

namespace quillmarsh::platform::detail::guard_wire {

namespace {

constexpr std::uint8_t kOk = 0;
// Upper end of the statuses answer_status accepts by range. An error numbered above it comes back
// as OperationFailed unless answer_status lists it by name.
constexpr auto kLastError = KeyStorageError::KeyLimitReached;

// Low byte first whatever the machine's own order: 300 (0x012C) is written as 2C 01 00 00.
void put_u32(SecretBytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  out.append(b);
}
// Needs at least four bytes, which callers check first. Each byte is widened to 32 bits unsigned
// before its shift, so a top byte of 0x80 or more does not run into an int's sign.
std::uint32_t get_u32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
// The size must fit in 32 bits. Empty bytes still make a field, four zero length bytes, so the
// reader's count of fields stays the same.
void put_field(SecretBytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}
void put_field(SecretBytes& out, std::string_view text) {
  put_field(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// An optional value: a one-byte presence mark, then the value's field.
void put_optional(SecretBytes& out, const std::optional<std::vector<std::uint8_t>>& value) {
  const std::uint8_t mark = value ? 1 : 0;
  // The mark is itself a field, so an absent value takes nine bytes: 4 + 1 for the mark, 4 for an
  // empty value. Present but empty differs from absent in the mark alone.
  put_field(out, std::span(&mark, 1));
  put_field(out, value ? std::span<const std::uint8_t>(*value) : std::span<const std::uint8_t>());
}
std::optional<std::vector<std::uint8_t>> u32_bytes(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return encode_u32_property(*v);
}

// A cursor over bytes it does not own: the spans it returns are views that last only as long as
// the input. The first failure sticks, so a caller may read several fields in a row and test them
// together afterwards.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::span<const std::uint8_t>> field() {
    if (failed_ || bytes_.size() - at_ < 4) return fail();
    const std::size_t len = get_u32(bytes_.subspan(at_, 4));
    // Compares with what is left rather than adding to at_, so a huge length cannot wrap round.
    // With 10 bytes and at_ 0, a length of 6 fits and 7 is refused.
    if (len > bytes_.size() - at_ - 4) return fail();
    auto out = bytes_.subspan(at_ + 4, len);
    at_ += 4 + len;
    return out;
  }
  std::optional<std::string> text() {
    auto f = field();
    if (!f) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(f->data()), f->size());
  }
  // Some(nullopt) for an absent value, nullopt when the fields do not read.
  std::optional<std::optional<std::vector<std::uint8_t>>> optional() {
    auto mark = field();
    auto value = field();
    if (!mark || !value || mark->size() != 1 || (*mark)[0] > 1) return fail();
    if ((*mark)[0] == 0) {
      // An absent value that carries bytes is refused, so absence has one form only.
      if (!value->empty()) return fail();
      // The inner type is spelled out because a plain nullopt here would mean a failed read.
      return std::optional<std::vector<std::uint8_t>>();
    }
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(value->begin(), value->end()));
  }
  // False when the field is malformed. An out-parameter rather than a
  // nested optional: g++ 12 at -O2 warns falsely that the nested one's
  // inner value may be used uninitialised.
  bool optional_u32(std::optional<std::uint32_t>& out) {
    auto v = optional();
    if (!v) return false;
    out.reset();
    if (!*v) return true;
    if ((*v)->size() != 4) {
      // Marks the reader failed as well, so done() refuses the message even if the caller
      // overlooks the false.
      fail();
      return false;
    }
    out = get_u32(**v);
    return true;
  }
  bool done() const { return !failed_ && at_ == bytes_.size(); }

 private:
  // Returns nullopt so that a reading method of any optional type can fail in one statement.
  std::nullopt_t fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Must pass before the byte is cast to Op. It relies on the operations being numbered without gaps
// and Delete being the last; one added after Delete is refused until this bound moves.
bool is_known_op(std::uint8_t op) { return op >= 1 && op <= static_cast<std::uint8_t>(Op::Delete); }

}  // namespace

bool is_unique_bus_name(std::string_view name) noexcept {
  // The size is tested before name[0] is read, and a lone ":" is refused.
  if (name.size() < 2 || name.size() > 255 || name[0] != ':') return false;
  for (const char c : name.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes only the fields the operation uses; anything else set in the request is dropped without
// an error. A Probe is the single byte 01.
SecretBytes encode_request(const Request& r) {
  SecretBytes out;
  const std::uint8_t op = static_cast<std::uint8_t>(r.op);
  out.append(std::span(&op, 1));
  switch (r.op) {
    case Op::Probe: break;
    case Op::Open: put_field(out, r.name); break;
    case Op::Create:
      put_field(out, r.algorithm);
      put_field(out, r.name);
      put_optional(out, u32_bytes(r.export_policy));
      put_optional(out, u32_bytes(r.length));
      put_optional(out, r.ui_policy);
      break;
    case Op::Sign:
    case Op::Encrypt:
    case Op::Decrypt:
      put_field(out, r.name);
      put_field(out, r.purpose);
      put_field(out, r.input.span());
      put_field(out, r.authority);
      break;
    case Op::Delete:
      put_field(out, r.name);
      put_field(out, r.purpose);
      put_field(out, r.authority);
      break;
  }
  return out;
}

std::optional<Request> decode_request(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !is_known_op(bytes[0])) return std::nullopt;
  Request r;
  r.op = static_cast<Op>(bytes[0]);
  Reader in(bytes.subspan(1));
  switch (r.op) {
    case Op::Probe: break;
    case Op::Open: {
      auto name = in.text();
      if (!name) return std::nullopt;
      r.name = std::move(*name);
      break;
    }
    case Op::Create: {
      auto algorithm = in.text();
      auto name = in.text();
      const bool export_policy = in.optional_u32(r.export_policy);
      const bool length = in.optional_u32(r.length);
      auto ui = in.optional();
      // Tested only after all five reads; r may be partly filled by then, but it is discarded on
      // refusal.
      if (!algorithm || !name || !export_policy || !length || !ui) return std::nullopt;
      r.algorithm = std::move(*algorithm);
      r.name = std::move(*name);
      r.ui_policy = std::move(*ui);
      break;
    }
    case Op::Sign:
    case Op::Encrypt:
    case Op::Decrypt: {
      auto name = in.text();
      auto purpose = in.text();
      auto input = in.field();
      auto authority = in.text();
      // Purpose and authority are checked here, on reading; encode_request writes them as given.
      // An empty authority is allowed and skips the bus name check.
      if (!name || !purpose || !input || !authority || !is_valid_use_purpose(*purpose) ||
          (!authority->empty() && !is_unique_bus_name(*authority)))
        return std::nullopt;
      r.name = std::move(*name);
      r.purpose = std::move(*purpose);
      r.input = SecretBytes(*input);
      r.authority = std::move(*authority);
      break;
    }
    case Op::Delete: {
      auto name = in.text();
      auto purpose = in.text();
      auto authority = in.text();
      if (!name || !purpose || !authority || !is_valid_use_purpose(*purpose) ||
          (!authority->empty() && !is_unique_bus_name(*authority)))
        return std::nullopt;
      r.name = std::move(*name);
      r.purpose = std::move(*purpose);
      r.authority = std::move(*authority);
      break;
    }
  }
  // Leftover bytes refuse the whole request, so even a Probe followed by one extra byte fails.
  if (!in.done()) return std::nullopt;
  return r;
}

// Shifted by one to keep 0 for success: an error numbered 4 travels as 5, and answer_status takes
// the one off again.
SecretBytes encode_failure(KeyStorageError error) {
  const std::uint8_t status = static_cast<std::uint8_t>(static_cast<int>(error) + 1);
  return SecretBytes(std::span(&status, 1));
}

SecretBytes encode_done() { return SecretBytes(std::span(&kOk, 1)); }

// Past every error's status, so no reader takes it for one.
constexpr std::uint8_t kBusyStatus = 0xFF;
static_assert(static_cast<int>(kLastError) + 1 < kBusyStatus);

SecretBytes encode_busy() { return SecretBytes(std::span(&kBusyStatus, 1)); }
// To be asked before answer_status, which has no case for the busy status and would report it as
// OperationFailed.
bool is_busy(std::span<const std::uint8_t> answer) { return answer.size() == 1 && answer[0] == kBusyStatus; }

SecretBytes encode_key_info(const KeyInfo& info) {
  SecretBytes out = encode_done();
  put_field(out, info.algorithm);
  const auto policy = encode_u32_property(info.export_policy);
  put_field(out, policy);
  const auto length = encode_u32_property(info.length_bits);
  put_field(out, length);
  put_optional(out, info.ui_policy);
  put_field(out, info.ecc_public_blob);
  return out;
}

SecretBytes encode_payload(std::span<const std::uint8_t> payload) {
  SecretBytes out = encode_done();
  put_field(out, payload);
  return out;
}

// Looks at the first byte alone; the decoders check what follows. An empty answer counts as a
// failure, so a success guarantees that the decoders' subspan(1) is in range.
KeyResult<void> answer_status(std::span<const std::uint8_t> answer) {
  if (answer.empty()) return unexpected(KeyStorageError::OperationFailed);
  if (answer[0] == kOk) return {};
  const int error = answer[0] - 1;
  // The guard's own errors; the two a client finds itself never come back.
  for (const auto guard_own : {KeyStorageError::KeyHeldForProgram, KeyStorageError::KeysOfAnotherAccount})
    if (error == static_cast<int>(guard_own)) return unexpected(guard_own);
  // Keeps the cast below within the known errors.
  if (error > static_cast<int>(kLastError)) return unexpected(KeyStorageError::OperationFailed);
  return unexpected(static_cast<KeyStorageError>(error));
}

KeyResult<KeyInfo> decode_key_info(std::span<const std::uint8_t> answer) {
  if (auto ok = answer_status(answer); !ok) return unexpected(ok.error());
  Reader in(answer.subspan(1));
  auto algorithm = in.text();
  auto policy = in.field();
  auto length = in.field();
  auto ui = in.optional();
  auto blob = in.field();
  // The two numbers must be exactly four bytes before get_u32 reads them.
  if (!algorithm || !policy || !length || !ui || !blob || !in.done() || policy->size() != 4 || length->size() != 4)
    return unexpected(KeyStorageError::OperationFailed);
  KeyInfo info;
  info.algorithm = std::move(*algorithm);
  info.export_policy = get_u32(*policy);
  info.length_bits = get_u32(*length);
  info.ui_policy = std::move(*ui);
  info.ecc_public_blob.assign(blob->begin(), blob->end());
  return info;
}

// An empty payload is a success (status 0, then a zero length), while a bare status 0 with no
// field is OperationFailed.
KeyResult<SecretBytes> decode_payload(std::span<const std::uint8_t> answer) {
  if (auto ok = answer_status(answer); !ok) return unexpected(ok.error());
  Reader in(answer.subspan(1));
  auto payload = in.field();
  if (!payload || !in.done()) return unexpected(KeyStorageError::OperationFailed);
  return SecretBytes(*payload);
}

}  // namespace quillmarsh::platform::detail::guard_wire
