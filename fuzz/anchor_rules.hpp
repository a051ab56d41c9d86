#pragma once

// The rules of an installation identity anchor, written here for the targets
// whose readers verify or take one (the continuity plan's preparation, the
// upgrade's carry): its record's members, the fields it is taken for, its
// bounds and the app instance id derived from them.

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "fuzz/text_rules.hpp"

namespace quillmarsh::fuzz::anchor_rules {

using json::Value;

inline constexpr std::string_view kAnchorContract = "quillmarsh.desktop.installation-identity-anchor.v1";
inline constexpr std::uint64_t kLargestExecutable = 536'870'912;

inline std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

inline std::string own_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_of(digest, sizeof digest);
}

// UTF-8 with no C0 or C1 control and no DEL.
inline bool is_plain_text(std::string_view text) {
  const auto scalars = fuzz::utf8_scalars(text);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

inline bool is_hex64_either_case(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

inline std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The fields an anchor is taken for and verified with: the platform, one of
// the two desktop applications, the identity and the executable's path.
inline bool identity_fields_hold(std::string_view application_id, std::string_view identity, std::string_view path) {
  return (application_id == "com.tarnwick.desktop.quillmarsh" || application_id == "com.tarnwick.desktop.chatterly") &&
         !identity.empty() && identity.size() <= 256 && is_plain_text(identity) && path.size() <= 4096 &&
         fuzz::is_absolute_path_text(path) && is_plain_text(path);
}

inline std::string derived_instance(std::string_view platform, std::string_view application_id,
                                    std::string_view identity, std::string_view path, std::uint64_t count) {
  std::string bytes(platform);
  bytes += '\0';
  bytes += application_id;
  bytes += '\0';
  bytes += identity;
  bytes += '\0';
  bytes += path;
  bytes += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((count >> shift) & 0xFF);
  return "desktop-instance-" + own_sha256(bytes);
}

// The anchor's eight members, in their order, with the kind each must be.
inline constexpr std::array<std::string_view, 8> kAnchorMembers = {"contract",           "platform",
                                                            "applicationId",      "installationIdentity",
                                                            "originalExecutable", "originalSha256",
                                                            "originalByteCount",  "appInstanceId"};

// The anchor's members by name, where the value reads as the anchor's
// record: an object of exactly its members, or an array of them in order.
inline std::optional<Value::Object> anchor_members(const Value& v) {
  Value::Object out;
  if (v.is_object()) {
    if (v.as_object().size() != kAnchorMembers.size()) return std::nullopt;
    for (const auto key : kAnchorMembers) {
      const Value* m = v.find(key);
      if (m == nullptr) return std::nullopt;
      out[std::string(key)] = *m;
    }
  } else if (v.is_array()) {
    if (v.as_array().size() != kAnchorMembers.size()) return std::nullopt;
    for (std::size_t i = 0; i < kAnchorMembers.size(); ++i) out[std::string(kAnchorMembers[i])] = v.as_array()[i];
  } else {
    return std::nullopt;
  }
  for (const auto& [key, value] : out) {
    if (key == "originalByteCount" ? value.kind() != json::Kind::unsigned_integer : !value.is_string()) {
      return std::nullopt;
    }
  }
  return out;
}

inline bool anchor_verifies(const Value::Object& a, std::string_view application_id, std::string_view identity) {
  const auto text = [&](std::string_view key) { return a.at(std::string(key)).as_string().view(); };
  const std::uint64_t count = a.at("originalByteCount").as_unsigned();
  return text("contract") == kAnchorContract && text("platform") == "windows" &&
         text("applicationId") == application_id && text("installationIdentity") == identity &&
         identity_fields_hold(application_id, identity, text("originalExecutable")) &&
         is_hex64_either_case(text("originalSha256")) && count >= 1 && count <= kLargestExecutable &&
         text("appInstanceId") == derived_instance(text("platform"), text("applicationId"),
                                                   text("installationIdentity"), text("originalExecutable"), count);
}

}  // namespace quillmarsh::fuzz::anchor_rules
