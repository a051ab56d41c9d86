#pragma once

// The reading rule shared by the page's requests tagged by "action" (the
// replica requests and the contact-point request): the tag stage (the
// "action" key of an object, or the first element of an array) picks the
// variant and passes the other keys or elements on; the variant stage reads
// them as the variant's record, by key or by position. A variant's record
// is named "variant Enum::Variant", so that too few elements are "struct
// variant Enum::Variant with N elements".

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::json {

template <class Variant, std::size_t N, class ReadVariant>
json::Read<Variant> read_action_tagged(const json::Value& value, std::string_view enum_name,
                                       const std::array<std::string_view, N>& tags, ReadVariant read_variant) {
  auto read_tag = [&](const json::Value& tag) -> json::Read<std::size_t> {
    if (!tag.is_string()) return std::unexpected(json::invalid_type(json::describe(tag), "variant identifier"));
    const auto found = std::find(tags.begin(), tags.end(), tag.as_string());
    if (found == tags.end()) return std::unexpected(json::unknown_variant(tag.as_string(), tags));
    return static_cast<std::size_t>(found - tags.begin());
  };
  if (value.is_object()) {
    std::optional<std::size_t> tag;
    json::Held::Members rest;
    for (const auto& [key, item] : value.as_object()) {
      if (key == "action") {
        auto read = read_tag(item);
        if (!read) return std::unexpected(read.error());
        tag = *read;
        continue;
      }
      rest.emplace_back(key, json::detail::value_to_held(item));
    }
    if (!tag) return std::unexpected(json::missing_field("action"));
    return read_variant(*tag, json::Held(std::move(rest)));
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) return std::unexpected(json::missing_field("action"));
    auto tag = read_tag(items.front());
    if (!tag) return std::unexpected(tag.error());
    json::Held::Array rest;
    for (std::size_t i = 1; i < items.size(); ++i) rest.push_back(json::detail::value_to_held(items[i]));
    return read_variant(*tag, json::Held(std::move(rest)));
  }
  return std::unexpected(
      json::invalid_type(json::describe(value), "internally tagged enum " + std::string(enum_name)));
}

template <class Variant, class T>
json::Read<Variant> read_variant_as(const json::RecordDesc<T>& desc, json::Held&& rest) {
  auto read = json::read_held(desc, std::move(rest));
  if (!read) return std::unexpected(read.error());
  return Variant{std::move(*read)};
}

}  // namespace quillmarsh::json
