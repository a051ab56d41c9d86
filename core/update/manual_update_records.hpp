#pragma once

// The two records a manual product update is checked with: the update's
// exact manifest and the protected record of the installed product. The
// readers check form and types only; the verification judges the values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace quillmarsh::update {

struct ManualProductUpdateManifest {
  std::string contract;
  std::uint32_t protocolVersion = 0;
  std::string releaseVersion;
  std::uint64_t releaseSequence = 0;
  std::string productId;
  std::string productName;
  std::string platform;
  std::string osVersion;
  std::string architecture;
  std::string artifactKind;
  std::string artifactFileName;
  std::uint64_t artifactBytes = 0;
  std::string artifactSha256;
  friend bool operator==(const ManualProductUpdateManifest&, const ManualProductUpdateManifest&) = default;
};

struct InstalledProductRecord {
  std::string contract;
  std::uint32_t protocolVersion = 0;
  std::string installationIdentity;
  std::string productId;
  std::uint64_t releaseSequence = 0;
  std::optional<std::string> sourceArtifactSha256;  // absent and null both mean none
  std::string executableSha256;
  friend bool operator==(const InstalledProductRecord&, const InstalledProductRecord&) = default;
};

const json::RecordDesc<ManualProductUpdateManifest>& manual_product_update_manifest_desc();
const json::RecordDesc<InstalledProductRecord>& installed_product_record_desc();

// One record, as an object or an array, then nothing but white space.
json::Read<ManualProductUpdateManifest> deserialize_manual_product_update_manifest(std::string_view bytes);
json::Read<InstalledProductRecord> deserialize_installed_product_record(std::string_view bytes);

}  // namespace quillmarsh::update
