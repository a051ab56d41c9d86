/*
 * Converts the three portable source authorization records between JSON and structs by handing
 * each call to the shared json functions with the matching descriptor from the header. Reading and
 * writing use the same descriptor, so a key is added or renamed there and both directions follow.
 * Nothing here keeps state, and a read failure goes back to the caller inside the returned Read.
 */
#include "core/admission/portable_source_authorization.hpp"

namespace quillmarsh::admission {

json::Read<PortableSourceAuthorization> read_portable_source_authorization(const json::Value& value) {
  return json::read_value(kPortableSourceAuthorization, value);
}
json::Read<PortableSourceAuthorizationKey> read_portable_source_authorization_key(const json::Value& value) {
  return json::read_value(kPortableSourceAuthorizationKey, value);
}
// Takes text that has not been parsed; the full authorization has no such overload and must arrive
// as a parsed value.
json::Read<PortableSourceAuthorizationKey> read_portable_source_authorization_key(std::string_view text) {
  return json::read_text(kPortableSourceAuthorizationKey, text);
}
json::Read<PortableSourceAuthorizationPublicKeyJwk> read_portable_source_authorization_jwk(const json::Value& value) {
  return json::read_value(kPortableSourceAuthorizationPublicKeyJwk, value);
}
json::Read<PortableSourceAuthorizationPublicKeyJwk> read_portable_source_authorization_jwk(std::string_view text) {
  return json::read_text(kPortableSourceAuthorizationPublicKeyJwk, text);
}

json::Value portable_source_authorization_value(const PortableSourceAuthorization& authorization) {
  return json::to_value(kPortableSourceAuthorization, authorization);
}
json::Value portable_source_authorization_key_value(const PortableSourceAuthorizationKey& key) {
  return json::to_value(kPortableSourceAuthorizationKey, key);
}
json::Value portable_source_authorization_jwk_value(const PortableSourceAuthorizationPublicKeyJwk& jwk) {
  return json::to_value(kPortableSourceAuthorizationPublicKeyJwk, jwk);
}

}  // namespace quillmarsh::admission
