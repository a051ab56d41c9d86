/*
 * Builds network bootstrap policies, payloads and signed envelopes as JSON, and writes them, or an
 * installed product with a manual update, to disk. A payload goes through sign_bootstrap, which
 * signs its canonical text, and then bootstrap_envelope, which wraps it; the result is the
 * document write_bootstrap_installation stores beside a policy. The default policy and payload
 * have to agree on key, origins, network, chain and genesis hash, so a change to one usually needs
 * the same change in the other. Digests are taken from the same in-memory bytes that are written.
 */
#include "tests/support/bootstrap_fixture.hpp"

#include <array>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/canonical.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::testing {
namespace fs = std::filesystem;
using json::Value;

namespace {

// The seed counts up from fill: 1 gives bytes 1 to 32, and 101 gives 101 to 132. A fill above 224
// would wrap past 255 to 0. The same fill gives the same key on every run.
crypto::Ed25519PrivateKey key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i);
  auto key = crypto::Ed25519PrivateKey::from_seed(seed);
  if (!key) throw std::runtime_error("test key");
  return std::move(*key);
}

// A value with no canonical form throws here, so the test stops with the encoder's message before
// anything is signed.
std::string canonical(const Value& v) {
  auto text = json::require_canonical_json(v);
  if (!text) throw std::runtime_error("fixture value is not canonical: " + text.error().message);
  return *text;
}

// Only id, kind and origin vary; both services share one realm, site, lane and trust key.
Value service(std::string_view id, std::string_view kind, std::string_view origin) {
  return Value(Value::Object{{"actorRealmId", Value("realm-main")},
                             {"capabilities", Value(Value::Array{Value("signin")})},
                             {"id", Value(id)},
                             {"kind", Value(kind)},
                             {"origin", Value(origin)},
                             {"runtimeFamilyId", Value("family-a")},
                             {"runtimeNetworkLaneId", Value("lane-1")},
                             {"siteId", Value("site-1")},
                             {"trustKeyRef", Value("trust-1")}});
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference can be held.
const crypto::Ed25519PrivateKey& bootstrap_test_key() {
  static const auto key = key_from_seed(1);
  return key;
}

// The policy does not list this key. Passing it to sign_bootstrap with the default key id gives an
// envelope that names the test key but whose signature does not verify under it.
const crypto::Ed25519PrivateKey& bootstrap_other_key() {
  static const auto key = key_from_seed(101);
  return key;
}

Value bootstrap_policy() { return bootstrap_policy(kUserauthOrigin, kActorOrigin); }

// The minimum sequence is 3, so the default payload sequence of 7 lies above it and a payload with
// 2 falls below it.
Value bootstrap_policy(std::string_view userauth_origin, std::string_view actor_origin) {
  const auto& pub = bootstrap_test_key().public_key().bytes();
  return Value(Value::Object{
      {"networkId", Value("quillmarsh-main")},
      {"scope", Value("public")},
      {"minimumSequence", Value(std::uint64_t{3})},
      {"origins", Value(Value::Array{Value(userauth_origin), Value(actor_origin)})},
      {"keys", Value(Value::Array{Value(Value::Object{{"keyId", Value(kBootstrapTestKeyId)},
                                                      {"publicKeyBase64", Value(base64_encode(pub))}})})},
      {"chainGenesis", Value(Value::Object{{"chain-1", Value(kGenesisHash)}})}});
}

Value bootstrap_payload(std::uint64_t sequence) { return bootstrap_payload(sequence, kUserauthOrigin, kActorOrigin); }

// The validity window hangs on kBootstrapNow, not the real clock: issuedAt is 1799996400 and
// expiresAt is 1800086400. The ids under "defaults" must match the ids given to service() below.
Value bootstrap_payload(std::uint64_t sequence, std::string_view userauth_origin, std::string_view actor_origin) {
  // The mirror path begins with a slash, so the origins must come without a trailing one.
  const std::string suffix(kBootstrapMirrorPath);
  return Value(Value::Object{
      {"chains", Value(Value::Array{Value(Value::Object{
                     {"chainNetworkId", Value("chain-1")},
                     {"genesisHash", Value(kGenesisHash)},
                     {"seeds", Value(Value::Array{Value(Value::Object{{"hostname", Value("seed.quillmarsh.example")},
                                                                      {"port", Value(std::uint64_t{8333})}})})}})})},
      {"contract", Value("quillmarsh.network-bootstrap")},
      {"defaults", Value(Value::Object{{"actor", Value("actor-main")}, {"userauth", Value("userauth-main")}})},
      {"expiresAt", Value(kBootstrapNow + 86400)},
      {"issuedAt", Value(kBootstrapNow - 3600)},
      {"mirrors", Value(Value::Array{Value(std::string(userauth_origin) + suffix),
                                     Value(std::string(actor_origin) + suffix)})},
      {"networkId", Value("quillmarsh-main")},
      {"releaseId", Value("release-2026.12")},
      {"revision", Value(std::uint64_t{1})},
      {"scope", Value("public")},
      {"sequence", Value(sequence)},
      {"services", Value(Value::Array{service("userauth-main", "userauth", userauth_origin),
                                      service("actor-main", "actor", actor_origin)})}});
}

// The signature is not checked, which lets a test embed a malformed or foreign one.
std::string bootstrap_envelope(const Value& payload, std::string_view key_id, std::string_view signature) {
  return canonical(Value(
      Value::Object{{"keyId", Value(key_id)}, {"payload", payload}, {"signature", Value(signature)}}));
}

std::string sign_bootstrap(const Value& payload, const crypto::Ed25519PrivateKey& key, std::string_view key_id) {
  // The prefix line is signed but not stored in the envelope, so a verifier has to put it back.
  // The key id is outside the signed text: changing it leaves the signature bytes as they were.
  std::string message = "quillmarsh.network-bootstrap\n" + canonical(payload);
  const auto signature = key.sign(crypto::as_bytes(message));
  return bootstrap_envelope(payload, key_id, base64_encode(signature));
}

std::string pretty(const Value& value) { return json::write_pretty(value); }

std::string sha256_hex(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

// Binary mode keeps line feeds untouched on Windows; otherwise the file could differ from the
// bytes that were hashed. The parent folder must already exist.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives empty text, just as an empty file does.
std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bootstrap_installation(const fs::path& folder, std::string_view document, std::string_view policy) {
  fs::create_directories(folder);
  write_file(folder / "network-bootstrap.json", document);
  write_file(folder / "network-bootstrap-policy.json", policy);
  // The digest covers the policy text exactly as passed, without the line feed added here.
  write_file(folder / "network-bootstrap-policy.sha256", sha256_hex(policy) + "\n");
}

TempFolder::TempFolder() {
  std::random_device device;
  const fs::path base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    fs::path candidate = base / ("qm-test-" + std::to_string(device()) + std::to_string(device()));
    // An existing name returns false and leads to another try, so a folder left by another run is
    // not reused; other failures throw.
    if (fs::create_directory(candidate)) {
      // Resolves symbolic links, so path() compares equal to paths that were resolved elsewhere.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor; the folder
  // then stays behind.
  fs::remove_all(path_, ignored);
}

// The size comes from the scenario's bytes, 32 by default, but the digest comes from the caller,
// so a test can pass one that does not match.
Value manual_update_manifest(const ManualUpdateScenario& s, std::string_view artifact_sha256) {
  return Value(Value::Object{{"contract", Value("quillmarsh.desktop.manual-product-update.v1")},
                             {"protocolVersion", Value(std::uint64_t{1})},
                             {"releaseVersion", Value("1.2.0")},
                             {"releaseSequence", Value(s.update_sequence)},
                             {"productId", Value(s.product_id)},
                             {"productName", Value("Quillmarsh")},
                             {"platform", Value(s.platform)},
                             {"osVersion", Value("10.0.19045")},
                             {"architecture", Value("x86_64")},
                             {"artifactKind", Value(s.artifact_kind)},
                             {"artifactFileName", Value(s.artifact_name)},
                             {"artifactBytes", Value(static_cast<std::uint64_t>(s.artifact_bytes.size()))},
                             {"artifactSha256", Value(artifact_sha256)}});
}

// The product id is fixed here while the manifest takes it from the scenario, so changing
// product_id makes the two disagree.
Value installed_product_record(const ManualUpdateScenario& s, std::string_view executable_sha256,
                               std::string_view source_sha256) {
  Value::Object record{{"contract", Value("quillmarsh.desktop.product-installation.v1")},
                       {"protocolVersion", Value(std::uint64_t{1})},
                       {"installationIdentity", Value("install-0001")},
                       {"productId", Value("com.tarnwick.desktop.quillmarsh")},
                       {"releaseSequence", Value(s.installed_sequence)},
                       {"executableSha256", Value(executable_sha256)}};
  // An empty digest leaves the member out instead of writing an empty string.
  if (!source_sha256.empty()) record.emplace("sourceArtifactSha256", Value(source_sha256));
  return Value(std::move(record));
}

ManualUpdateFiles write_manual_update(const fs::path& folder, const ManualUpdateScenario& s) {
  fs::create_directories(folder / "download");
  fs::create_directories(folder / "installed");
  ManualUpdateFiles files;
  files.artifact = folder / "download" / s.artifact_name;
  files.manifest = folder / "download" / "manifest.json";
  files.installed_record = folder / "installed" / "product-installation.json";
  files.executable = folder / "installed" / "quillmarsh-desktop.exe";
  // The text holds the sequence, such as "installed executable of release 10", so each installed
  // release has its own digest.
  const std::string executable_bytes = "installed executable of release " + std::to_string(s.installed_sequence);
  write_file(files.artifact, s.artifact_bytes);
  write_file(files.executable, executable_bytes);
  files.artifact_sha256 = sha256_hex(s.artifact_bytes);
  files.executable_sha256 = sha256_hex(executable_bytes);
  // "same" makes the record name the update's own artifact as its source; the default empty string
  // passes through and drops the member.
  const std::string source = s.installed_source == "same" ? files.artifact_sha256 : s.installed_source;
  write_file(files.manifest, json::write_pretty(manual_update_manifest(s, files.artifact_sha256)));
  write_file(files.installed_record,
             json::write_pretty(installed_product_record(s, files.executable_sha256, source)));
  return files;
}

}  // namespace quillmarsh::testing
