// The three forms a sealed credential's entry takes, bound to the fuzz
// credential's identity: the envelope itself (with fields of the lengths it
// must have), the manifest of a generation file, and the older chunk
// manifest; so the store's readers run past the binding checks.

#include <string>

#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "core/custody/chunked_credentials.hpp"
#include "core/custody/sealed_credential_records.hpp"
#include "core/custody/sealed_credential_store.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

void make_credentials_seeds(SeedWriter& out) {
  auto identity = custody::derive_cng_credential_name("quillmarsh.fuzz", "account-1");
  require(identity.has_value(), "the fuzz credential's name derives");
  const custody::SealedCredentialEnvelope envelope{std::string(custody::kSealedCredentialContract), identity->binding,
                                                   std::string(custody::kSealedCredentialAlgorithm),
                                                   base64_encode(std::string(256, 'w')), base64_encode(std::string(12, 'n')),
                                                   base64_encode(std::string(48, 'c'))};
  const std::string envelope_text = custody::serialize_sealed_credential_envelope_json(envelope);
  out.write("sealed_credentials", "made-envelope", envelope_text);
  out.write("sealed_credentials", "made-file-manifest",
            custody::serialize_windows_credential_file_manifest_json(custody::build_credential_file_manifest(
                *identity, "0123456789abcdef0123456789abcdef", envelope_text)));
  custody::WindowsCredentialChunkManifest chunks{std::string(custody::kChunkManifestContract), identity->binding,
                                                 "0123456789abcdef0123456789abcdef", 1, envelope_text.size(),
                                                 std::string(64, '0'), std::nullopt};
  out.write("sealed_credentials", "made-chunk-manifest", json::write_text(custody::kWindowsCredentialChunkManifest, chunks));
}

const SeedMaker credentials_seeds(make_credentials_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
