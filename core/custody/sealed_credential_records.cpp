#include "core/custody/sealed_credential_records.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "base/json/writer.hpp"

namespace quillmarsh::custody {
namespace {

using json::Held;

enum class FieldKind { string, u64, optional_string, optional_retired };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
};

struct RecordShape {
  std::string_view name;  // "struct X"
  std::span<const FieldSpec> fields;
};

constexpr FieldSpec kEnvelopeFields[] = {
    {"contract", FieldKind::string}, {"binding", FieldKind::string},    {"algorithm", FieldKind::string},
    {"wrappedKey", FieldKind::string}, {"nonce", FieldKind::string}, {"ciphertext", FieldKind::string}};
constexpr FieldSpec kFileManifestFields[] = {
    {"contract", FieldKind::string},   {"binding", FieldKind::string}, {"generation", FieldKind::string},
    {"totalBytes", FieldKind::u64},    {"sha256", FieldKind::string},
    {"retiredGeneration", FieldKind::optional_string}};
constexpr FieldSpec kChunkManifestFields[] = {
    {"contract", FieldKind::string},  {"binding", FieldKind::string},    {"generation", FieldKind::string},
    {"chunkCount", FieldKind::u64},   {"totalChars", FieldKind::u64},    {"sha256", FieldKind::string},
    {"retiredGeneration", FieldKind::optional_retired}};
constexpr FieldSpec kRetiredFields[] = {{"generation", FieldKind::string}, {"chunkCount", FieldKind::u64}};

constexpr RecordShape kEnvelope{"struct SealedCredentialEnvelope", kEnvelopeFields};
constexpr RecordShape kFileManifest{"struct WindowsCredentialFileManifest", kFileManifestFields};
constexpr RecordShape kChunkManifest{"struct WindowsCredentialChunkManifest", kChunkManifestFields};
constexpr RecordShape kRetired{"struct WindowsCredentialRetiredGeneration", kRetiredFields};

bool is_optional(FieldKind kind) { return kind == FieldKind::optional_string || kind == FieldKind::optional_retired; }

std::vector<std::string_view> field_names(const RecordShape& shape) {
  std::vector<std::string_view> names;
  for (const auto& f : shape.fields) names.push_back(f.key);
  return names;
}

// The value of each field, in declaration order; null for an absent or null
// optional field.
using Slots = std::vector<const Held*>;

json::Status check_kind(const Held& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      if (value.kind() == json::Kind::string) return {};
      return std::unexpected(json::invalid_type(json::describe(value), "a string"));
    case FieldKind::u64:
      if (value.kind() == json::Kind::unsigned_integer) return {};
      return std::unexpected(json::invalid_type(json::describe(value), "u64"));
    case FieldKind::optional_string:
      if (value.is_null() || value.kind() == json::Kind::string) return {};
      return std::unexpected(json::invalid_type(json::describe(value), "a string"));
    case FieldKind::optional_retired:
      return {};  // read as a nested record by the caller
  }
  return {};
}

json::Read<Slots> match_record(const Held& value, const RecordShape& shape) {
  const auto& fields = shape.fields;
  Slots slots(fields.size(), nullptr);
  if (value.kind() == json::Kind::object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.as_object()) {
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) index = i;
      if (index == fields.size()) {
        const auto names = field_names(shape);
        return std::unexpected(json::unknown_field(key, names));
      }
      if (seen[index]) return std::unexpected(json::duplicate_field(key));
      seen[index] = true;
      if (auto ok = check_kind(member, fields[index].kind); !ok) return std::unexpected(ok.error());
      slots[index] = member.is_null() ? nullptr : &member;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !is_optional(fields[i].kind)) return std::unexpected(json::missing_field(fields[i].key));
    return slots;
  }
  if (value.kind() == json::Kind::array) {
    const auto& items = value.as_array();
    const std::string expected = std::string(shape.name) + " with " + std::to_string(fields.size()) + " elements";
    std::size_t required = fields.size();
    while (required > 0 && is_optional(fields[required - 1].kind)) --required;
    if (items.size() < required || items.size() > fields.size())
      return std::unexpected(json::invalid_length(items.size(), expected));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto ok = check_kind(items[i], fields[i].kind); !ok) return std::unexpected(ok.error());
      slots[i] = items[i].is_null() ? nullptr : &items[i];
    }
    return slots;
  }
  return std::unexpected(json::invalid_type(json::describe(value), shape.name));
}

const std::string& str(const Slots& s, std::size_t i) { return s[i]->as_string(); }
std::uint64_t num(const Slots& s, std::size_t i) { return s[i]->as_unsigned(); }

json::Read<WindowsCredentialRetiredGeneration> retired_from(const Held& value) {
  auto s = match_record(value, kRetired);
  if (!s) return std::unexpected(s.error());
  return WindowsCredentialRetiredGeneration{str(*s, 0), num(*s, 1)};
}

json::Read<SealedCredentialEnvelope> envelope_from(const Held& value) {
  auto s = match_record(value, kEnvelope);
  if (!s) return std::unexpected(s.error());
  return SealedCredentialEnvelope{str(*s, 0), str(*s, 1), str(*s, 2), str(*s, 3), str(*s, 4), str(*s, 5)};
}

json::Read<WindowsCredentialFileManifest> file_manifest_from(const Held& value) {
  auto s = match_record(value, kFileManifest);
  if (!s) return std::unexpected(s.error());
  WindowsCredentialFileManifest m{str(*s, 0), str(*s, 1), str(*s, 2), num(*s, 3), str(*s, 4), std::nullopt};
  if ((*s)[5] != nullptr) m.retiredGeneration = str(*s, 5);
  return m;
}

json::Read<WindowsCredentialChunkManifest> chunk_manifest_from(const Held& value) {
  auto s = match_record(value, kChunkManifest);
  if (!s) return std::unexpected(s.error());
  WindowsCredentialChunkManifest m{str(*s, 0), str(*s, 1), str(*s, 2), num(*s, 3), num(*s, 4), str(*s, 5),
                                   std::nullopt};
  if ((*s)[6] != nullptr) {
    auto retired = retired_from(*(*s)[6]);
    if (!retired) return std::unexpected(retired.error());
    m.retiredGeneration = std::move(*retired);
  }
  return m;
}

// The text road: one value held as written (repeated keys kept, so they are
// refused), then nothing but whitespace.
template <class Fn>
auto from_text(std::string_view text, Fn read) -> decltype(read(std::declval<const Held&>())) {
  json::TextReader reader(text);
  auto held = reader.read_held();
  if (!held) return std::unexpected(held.error());
  auto record = read(*held);
  if (!record) return std::unexpected(reader.fix(record.error()));
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  return record;
}

// The value road: a parsed tree, whose objects hold each key once.
Held to_held(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return Held(nullptr);
    case json::Kind::boolean: return Held(value.as_bool());
    case json::Kind::unsigned_integer: return Held(value.as_unsigned());
    case json::Kind::negative_integer: return Held(value.as_negative());
    case json::Kind::floating: return Held(value.as_double());
    case json::Kind::string: return Held(value.as_string());
    case json::Kind::array: {
      Held::Array items;
      for (const auto& item : value.as_array()) items.push_back(to_held(item));
      return Held(std::move(items));
    }
    case json::Kind::object: {
      Held::Members members;
      for (const auto& [key, item] : value.as_object()) members.emplace_back(key, to_held(item));
      return Held(std::move(members));
    }
  }
  return Held(nullptr);
}

}  // namespace

json::Read<SealedCredentialEnvelope> read_sealed_credential_envelope_from_json_text(std::string_view text) {
  return from_text(text, envelope_from);
}
json::Read<WindowsCredentialFileManifest> read_windows_credential_file_manifest_from_json_text(std::string_view text) {
  return from_text(text, file_manifest_from);
}
json::Read<WindowsCredentialChunkManifest> read_windows_credential_chunk_manifest_from_json_text(
    std::string_view text) {
  return from_text(text, chunk_manifest_from);
}
json::Read<WindowsCredentialRetiredGeneration> read_windows_credential_retired_generation_from_json_text(
    std::string_view text) {
  return from_text(text, retired_from);
}
json::Read<WindowsCredentialFileManifest> read_windows_credential_file_manifest_from_json_value(
    const json::Value& value) {
  return file_manifest_from(to_held(value));
}
json::Read<WindowsCredentialChunkManifest> read_windows_credential_chunk_manifest_from_json_value(
    const json::Value& value) {
  return chunk_manifest_from(to_held(value));
}
json::Read<WindowsCredentialRetiredGeneration> read_windows_credential_retired_generation_from_json_value(
    const json::Value& value) {
  return retired_from(to_held(value));
}

std::string serialize_sealed_credential_envelope_json(const SealedCredentialEnvelope& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  const std::pair<std::string_view, const std::string*> members[] = {
      {"contract", &e.contract}, {"binding", &e.binding}, {"algorithm", &e.algorithm},
      {"wrappedKey", &e.wrappedKey}, {"nonce", &e.nonce}, {"ciphertext", &e.ciphertext}};
  for (const auto& [key, value] : members) {
    w.key(key);
    w.string(*value);
  }
  w.end_object();
  return out;
}

std::string serialize_windows_credential_file_manifest_json(const WindowsCredentialFileManifest& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("contract");
  w.string(m.contract);
  w.key("binding");
  w.string(m.binding);
  w.key("generation");
  w.string(m.generation);
  w.key("totalBytes");
  w.unsigned_integer(m.totalBytes);
  w.key("sha256");
  w.string(m.sha256);
  if (m.retiredGeneration) {
    w.key("retiredGeneration");
    w.string(*m.retiredGeneration);
  }
  w.end_object();
  return out;
}

}  // namespace quillmarsh::custody
