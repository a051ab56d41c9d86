/*
 * Maps the two JSON records to their structs. Each descriptor function pairs member names with
 * struct fields, and the matching deserialize function passes that descriptor and the raw bytes to
 * json::read_text. The descriptors are built on first use and shared by later calls.
 */
#include "core/update/manual_update_records.hpp"

namespace quillmarsh::update {

const json::RecordDesc<ManualProductUpdateManifest>& manual_product_update_manifest_desc() {
  using M = ManualProductUpdateManifest;
  // A local static is ready whenever it is first asked for, even during the start-up of another
  // source file, and the returned reference stays valid until program exit. A new struct field has
  // to be added here as well, or the reader will not fill it.
  static const auto desc = json::record<M>(
      "ManualProductUpdateManifest", json::field("contract", &M::contract),
      json::field("protocolVersion", &M::protocolVersion), json::field("releaseVersion", &M::releaseVersion),
      json::field("releaseSequence", &M::releaseSequence), json::field("productId", &M::productId),
      json::field("productName", &M::productName), json::field("platform", &M::platform),
      json::field("osVersion", &M::osVersion), json::field("architecture", &M::architecture),
      json::field("artifactKind", &M::artifactKind), json::field("artifactFileName", &M::artifactFileName),
      json::field("artifactBytes", &M::artifactBytes), json::field("artifactSha256", &M::artifactSha256));
  return desc;
}

const json::RecordDesc<InstalledProductRecord>& installed_product_record_desc() {
  using R = InstalledProductRecord;
  static const auto desc = json::record<R>(
      "InstalledProductRecord", json::field("contract", &R::contract),
      json::field("protocolVersion", &R::protocolVersion),
      json::field("installationIdentity", &R::installationIdentity), json::field("productId", &R::productId),
      json::field("releaseSequence", &R::releaseSequence),
      json::optional("sourceArtifactSha256", &R::sourceArtifactSha256),
      json::field("executableSha256", &R::executableSha256));
  return desc;
}

json::Read<ManualProductUpdateManifest> deserialize_manual_product_update_manifest(std::string_view bytes) {
  return json::read_text(manual_product_update_manifest_desc(), bytes);
}

json::Read<InstalledProductRecord> deserialize_installed_product_record(std::string_view bytes) {
  return json::read_text(installed_product_record_desc(), bytes);
}

}  // namespace quillmarsh::update
