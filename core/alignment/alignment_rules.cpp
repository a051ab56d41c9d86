#include "core/alignment/alignment_rules.hpp"

#include "base/crypto/hash.hpp"
#include "base/text/identifiers.hpp"

namespace quillmarsh::alignment {

bool is_single_line(std::string_view text) noexcept {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

bool is_proof_value(std::string_view text) noexcept { return !text.empty() && is_single_line(text); }

const json::String* text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return nullptr;
  return &member->as_string();
}

bool text_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const auto* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

const json::String* single_line_member(const json::Value& object, std::string_view key) {
  const auto* text = text_member(object, key);
  if (text == nullptr || !is_single_line(*text)) return nullptr;
  return text;
}

std::optional<std::uint64_t> positive_whole_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* member = object.find(key);
  if (member == nullptr || member->kind() != json::Kind::unsigned_integer || member->as_unsigned() == 0) {
    return std::nullopt;
  }
  return member->as_unsigned();
}

std::optional<std::vector<std::string>> runtime_family_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_array() || member->as_array().empty()) return std::nullopt;
  std::vector<std::string> families;
  for (const json::Value& family : member->as_array()) {
    if (!family.is_string() || !is_valid_opaque_id(family.as_string())) return std::nullopt;
    families.push_back(family.as_string());
  }
  return families;
}

bool are_valid_runtime_families(const std::vector<std::string>& families) noexcept {
  if (families.empty()) return false;
  for (const auto& family : families) {
    if (!is_valid_opaque_id(family)) return false;
  }
  return true;
}

std::string public_key_hash_hex(std::string_view public_key_text) {
  return crypto::to_hex(crypto::sha256(public_key_text));
}

std::string signed_line_text(std::string_view contract, const std::vector<std::string_view>& values,
                             const std::vector<std::string>& families) {
  std::string text;
  text.append(contract).push_back('\n');
  for (std::string_view value : values) text.append(value).push_back('\n');
  for (const auto& family : families) text.append(family).push_back('\n');
  return text;
}

}  // namespace quillmarsh::alignment
