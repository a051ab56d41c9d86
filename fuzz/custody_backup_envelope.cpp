// Reads arbitrary bytes as an encrypted key backup envelope, by the checks
// that run before any passphrase is used. An accepted envelope writes out as
// text that passes the same checks to the same envelope, and is judged by
// the envelope's rules, written here: at most 16 MiB of text; its format; a
// replication id of "krt_" and ASCII letters, digits, "-" and "_", 12 bytes
// or more; an RFC 3339 creation time; the passphrase protection with
// PBKDF2-SHA256 and AES-256-GCM, 600,000 to 2,000,000 iterations and no
// memory or parallelism figures; a descriptor whose bundle id is "pkb_" and
// such characters, whose creation time reads, whose source host is more
// than white space, whose key count is its key references' number, at most
// 10,000 and above zero unless it includes the seed, and whose references
// are 1 to 128 letters, digits, "-", ".", ":" and "_" in strictly
// ascending order; a salt of 16, an IV of 12 and a ciphertext of 16 bytes
// to 16 MiB, each in canonical padded base64; and associated data that is
// the compact text of its descriptor, format, an empty invitation id, the
// protection kind and the replication id, keys in byte order. An object
// whose associated data does not bind its members is read once more with
// that data made anew from them, as an exporter makes it, so the policy's
// checks behind the binding are searched too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "custody-helper/src/vault.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool token(std::string_view text, std::string_view prefix) {
  if (text.size() < 12 || !text.starts_with(prefix)) return false;
  for (const char c : text.substr(prefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool key_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > 128) return false;
  for (const char c : ref) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool canonical_base64_of(std::string_view text, std::size_t min, std::size_t max) {
  auto bytes = quillmarsh::base64_decode(text);
  return bytes && bytes->size() >= min && bytes->size() <= max && quillmarsh::base64_encode(*bytes) == text;
}

bool more_than_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
}

bool envelope_holds(const quillmarsh::custody::EncryptedBackupEnvelope& e, std::string_view text) {
  using quillmarsh::json::Value;
  const auto& d = e.bundleDescriptor;
  const auto& p = e.protection;
  bool refs = d.keyCount == d.keyRefs.size() && d.keyCount <= 10000 && (d.keyCount > 0 || d.includesSeed);
  for (std::size_t i = 0; i < d.keyRefs.size(); ++i) {
    refs = refs && key_ref(d.keyRefs[i]) && (i == 0 || d.keyRefs[i - 1] < d.keyRefs[i]);
  }
  Value::Array key_refs;
  for (const auto& ref : d.keyRefs) key_refs.emplace_back(ref);
  const Value descriptor(Value::Object{{"bundleId", d.bundleId},
                                       {"createdAt", d.createdAt},
                                       {"includesSeed", d.includesSeed},
                                       {"keyCount", Value(d.keyCount)},
                                       {"keyRefs", Value(std::move(key_refs))},
                                       {"sourceHostRef", d.sourceHostRef}});
  const std::string metadata = quillmarsh::json::write_compact(Value(Value::Object{{"bundleDescriptor", descriptor},
                                                                                   {"format", e.format},
                                                                                   {"invitationId", ""},
                                                                                   {"protectionKind", p.kind},
                                                                                   {"replicationId", e.replicationId}}));
  return text.size() <= 16777216 && e.format == "quillmarsh-keystead-key-replication-envelope-v1" &&
         token(e.replicationId, "krt_") && quillmarsh::parse_rfc3339(e.createdAt).has_value() &&
         p.kind == "user_passphrase" && p.algorithm == "PBKDF2-SHA256+A256GCM" && p.iterations &&
         *p.iterations >= 600000 && *p.iterations <= 2000000 && !p.memoryKib && !p.parallelism &&
         token(d.bundleId, "pkb_") && quillmarsh::parse_rfc3339(d.createdAt).has_value() &&
         more_than_white_space(d.sourceHostRef) && refs && canonical_base64_of(p.salt, 16, 16) &&
         canonical_base64_of(e.iv, 12, 12) && canonical_base64_of(e.ciphertext, 16, 16777216) &&
         e.associatedData == metadata;
}


// The text with its associated data made anew from its own members, where
// they are there to make it from.
std::optional<std::string> rebound(std::string_view text) {
  using quillmarsh::json::Value;
  auto tree = quillmarsh::json::parse(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  const Value* descriptor = tree->find("bundleDescriptor");
  const Value* format = tree->find("format");
  const Value* protection = tree->find("protection");
  const Value* kind = protection != nullptr && protection->is_object() ? protection->find("kind") : nullptr;
  const Value* replication = tree->find("replicationId");
  if (descriptor == nullptr || format == nullptr || kind == nullptr || replication == nullptr) return std::nullopt;
  const std::string metadata = quillmarsh::json::write_compact(Value(Value::Object{{"bundleDescriptor", *descriptor},
                                                                                   {"format", *format},
                                                                                   {"invitationId", ""},
                                                                                   {"protectionKind", *kind},
                                                                                   {"replicationId", *replication}}));
  tree->as_object()["associatedData"] = metadata;
  return quillmarsh::json::write_compact(*tree);
}

void judged(std::string_view text) {
  using namespace quillmarsh;
  using namespace quillmarsh::custody_helper;
  auto envelope = parse_encrypted_backup_envelope(text);
  if (!envelope) {
    check(!envelope.error().message.empty());
    return;
  }
  check(envelope_holds(*envelope, text));
  const std::string written = json::write_text(encrypted_backup_envelope_desc(), *envelope);
  auto again = parse_encrypted_backup_envelope(written);
  check(again && *again == *envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  judged(text);
  if (auto other = rebound(text); other && *other != text) judged(*other);
  return 0;
}
