/*
 * Holds the JSON descriptors of the installation record and the custody policy, and the two
 * functions that read text through them. Each descriptor ties a key to a struct member, so a
 * member added to a struct is neither read nor required until it is listed here too.
 */
#include "core/installation/installation_record.hpp"

namespace quillmarsh::installation {

const json::RecordDesc<WindowsInstallationRecord>& windows_installation_record_desc() {
  using R = WindowsInstallationRecord;
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // C++ makes this first construction happen once even when several threads call together.
  static const auto desc = json::record<R>(
      "WindowsInstallationRecord", json::field("contract", &R::contract),
      json::field("installationIdentity", &R::installationIdentity),
      json::field("installationNonce", &R::installationNonce), json::field("servicePath", &R::servicePath),
      json::field("serviceSha256", &R::serviceSha256),
      json::field("executableIdentitiesPath", &R::executableIdentitiesPath),
      json::field("executableIdentitiesSha256", &R::executableIdentitiesSha256),
      json::field("actorTrustKeysPath", &R::actorTrustKeysPath),
      json::field("actorTrustKeysSha256", &R::actorTrustKeysSha256),
      json::field("keysteadPresenceTrustKeysPath", &R::keysteadPresenceTrustKeysPath),
      json::field("keysteadPresenceTrustKeysSha256", &R::keysteadPresenceTrustKeysSha256),
      json::field("authorityBindingPath", &R::authorityBindingPath),
      json::field("authorityBindingSha256", &R::authorityBindingSha256), json::field("vaultPath", &R::vaultPath),
      json::field("legacyVaultPath", &R::legacyVaultPath), json::field("protocolVersion", &R::protocolVersion),
      json::field("vaultSchemaVersion", &R::vaultSchemaVersion),
      json::field("minimumReadableVaultSchemaVersion", &R::minimumReadableVaultSchemaVersion),
      json::field("releaseSequence", &R::releaseSequence));
  return desc;
}

// Success says nothing about the values: the contract is not compared with kInstallationContract
// here, and no path, digest or version is checked.
json::Read<WindowsInstallationRecord> deserialize_windows_installation_record(std::string_view bytes) {
  return json::read_text(windows_installation_record_desc(), bytes);
}

const json::RecordDesc<WindowsCustodyComponent>& windows_custody_component_desc() {
  using C = WindowsCustodyComponent;
  static const auto desc = json::record<C>("WindowsCustodyComponent", json::field("role", &C::role),
                                           json::field("path", &C::path), json::field("sha256", &C::sha256));
  return desc;
}

const json::RecordDesc<WindowsCustodyPolicy>& windows_custody_policy_desc() {
  using P = WindowsCustodyPolicy;
  static const auto desc = json::record<P>(
      "WindowsCustodyPolicy", json::field("contract", &P::contract), json::field("version", &P::version),
      json::field("custodyMode", &P::custodyMode), json::field("installationIdentity", &P::installationIdentity),
      json::field("installationNonce", &P::installationNonce),
      json::field("appContainerSidSha256", &P::appContainerSidSha256), json::field("stateRoot", &P::stateRoot),
      json::field("components", &P::components, windows_custody_component_desc()));
  return desc;
}

// A policy with an empty component list or a repeated role is not turned away at this point; such
// rules are the caller's to apply.
json::Read<WindowsCustodyPolicy> deserialize_windows_custody_policy(std::string_view bytes) {
  return json::read_text(windows_custody_policy_desc(), bytes);
}

}  // namespace quillmarsh::installation
