#pragma once

// The rules every identifier, scope and list of contact points meets before
// this installation signs, stores or sends it, and that every set the actor
// service returns meets before it is believed. Each failure is one sentence
// the person may see.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "core/contacts/contact_records.hpp"

namespace quillmarsh::contacts {

inline constexpr std::size_t kSubjectIdMaxBytes = 128;
inline constexpr std::size_t kOperationIdMaxBytes = 128;
inline constexpr std::size_t kPointIdMaxBytes = 128;
inline constexpr std::size_t kWideIdMaxBytes = 256;  // device account, runtime family and lane, context, actor ref
inline constexpr std::size_t kMaxContactPoints = 8;

inline constexpr std::string_view kBoundedIdRequired = "A bounded contact identifier is required.";
inline constexpr std::string_view kInvalidContactScope = "Invalid contact scope.";
inline constexpr std::string_view kOneToEightPoints = "One to eight contact points are required.";
inline constexpr std::string_view kCanonicalOriginRequired = "A canonical HTTPS contact origin is required.";
inline constexpr std::string_view kProofKeyRequired = "A 32-byte contact proof key is required.";
inline constexpr std::string_view kPointsNotDistinct = "Contact ids, origins and proof keys must be distinct.";

// 1 to `max_bytes` bytes of valid UTF-8 with no control character and no
// white space (the space included).
bool is_bounded_contact_id(std::string_view text, std::size_t max_bytes) noexcept;
Outcome<void> require_bounded_contact_id(std::string_view text, std::size_t max_bytes);

// An exact lower-case https origin of a public domain name, as the origin
// serializes it (no trailing slash, no default port).
bool is_canonical_contact_origin(std::string_view text);

Outcome<void> validate_contact_subject_scope(std::string_view subject_id, const ContactScope& scope);
Outcome<void> validate_contact_points(std::span<const ContactPointInput> points);

}  // namespace quillmarsh::contacts
