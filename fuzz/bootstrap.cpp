// Reads arbitrary bytes as the network bootstrap: as the signed document
// (under the test installations' policy, trusting the tests' key), as the installed policy (over a fixed document), as
// a payload signed here so the reading after the signature is reached too
// (under that policy and under the same policy for a local network),
// and as the bootstrap cache file. A document that verifies is canonical
// and names the services its payload lists; a cache record writes back to
// the same bytes' record; a cache that cannot be read, or a document that
// does not verify, leaves the cache folder as it was.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/canonical.hpp"
#include "base/json/reader.hpp"
#include "core/bootstrap/bootstrap_cache.hpp"
#include "core/bootstrap/discovery.hpp"
#include "core/bootstrap/installed_locations.hpp"
#include "core/bootstrap/verification.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::bootstrap;
using fuzz::check;
using json::Value;

constexpr std::uint64_t kNow = testing::kBootstrapNow;

const crypto::Ed25519PrivateKey& signing_key() { return testing::bootstrap_test_key(); }

// The policy of the test installations, trusting the test key.
const std::string& policy() {
  static const std::string text = *json::require_canonical_json(testing::bootstrap_policy());
  return text;
}

// The same policy for a local network, whose origins and seed hosts follow
// the local rules.
const std::string& local_policy() {
  static const std::string text = [] {
    Value local = testing::bootstrap_policy();
    local.as_object().insert_or_assign("scope", Value("local"));
    return *json::require_canonical_json(local);
  }();
  return text;
}

std::string sign(const Value& payload) {
  auto canonical = json::require_canonical_json(payload);
  if (!canonical) return {};
  const std::string message = bootstrap_signed_message(*canonical);
  const auto signature = signing_key().sign(crypto::as_bytes(message));
  auto envelope = json::require_canonical_json(Value(Value::Object{
      {"keyId", Value("test-key-1")}, {"payload", payload}, {"signature", Value(base64_encode(signature))}}));
  return envelope ? *envelope : std::string();
}

void verified_document(std::string_view document, std::string_view policy_text) {
  auto verified = verify_network_bootstrap(document, policy_text, kNow, std::nullopt);
  if (!verified) {
    check(!verified.error().message.empty());
    return;
  }
  auto tree = json::parse(document);
  check(tree && json::require_canonical_json(*tree) == std::string(document));
  const Value* services = verified->payload.find("services");
  check(services != nullptr && services->as_array().size() == verified->services.size());
  // The checkpoint of the document itself is met.
  auto again = verify_network_bootstrap(document, policy_text, kNow,
                                        Checkpoint{verified->sequence, verified->payloadSha256});
  check(again && again->services == verified->services);
  // The default service of each authority, as discovery selects it.
  for (std::string_view authority : {"userauth", "actor"}) {
    auto service = select_default_service(*verified, authority, authority, kNow);
    if (!service) check(!service.error().message.empty());
  }
}

// The folder's files but the lock files beside the cache, which taking the
// lock creates.
std::map<std::string, std::string> cache_files(const fuzz::ScratchFolder& folder) {
  auto files = folder.snapshot();
  std::erase_if(files, [](const auto& entry) { return entry.first.ends_with(".lock"); });
  return files;
}

struct Cache {
  fuzz::ScratchFolder folder;
  BootstrapCacheProfile profile;
  Cache() {
    auto opened = open_bootstrap_cache_profile(folder.root().string(), policy());
    check(opened.has_value());
    profile = std::move(*opened);
  }
};

void cache(std::string_view text) {
  fuzz::check_record_roads(record_desc(), text, read_record);
  if (auto record = read_record(text)) {
    auto again = read_record(write_record(*record));
    check(again && *again == *record);
  }

  static Cache c;
  c.folder.clear();
  c.folder.write(std::filesystem::path(c.profile.cache_file).filename().string(),
                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto lock = lock_bootstrap_cache(c.profile);
  check(lock.has_value());
  const auto before = c.folder.snapshot();
  auto cached = read_bootstrap_cache(c.profile);
  check(c.folder.snapshot() == before);
  if (cached && *cached) {
    auto record = read_record(text);
    check(record && *record == **cached);
  }
}

void stored(std::string_view document) {
  static Cache c;
  c.folder.clear();
  const auto before = cache_files(c.folder);
  auto result = store_bootstrap_cache(c.profile, document, kNow);
  if (!result) {
    check(cache_files(c.folder) == before);
    return;
  }
  {
    auto lock = lock_bootstrap_cache(c.profile);
    auto cached = read_bootstrap_cache(c.profile);
    check(cached && *cached && (*cached)->wire == document);
  }
  // The same document installed beside its own cache is the one to use.
  auto used = load_verified_bootstrap(c.profile, document, kNow);
  check(used && used->payloadSha256 == result->payloadSha256);
  // And as an installation lays it out, where discovery reads it.
  testing::write_bootstrap_installation(c.folder.root() / "installed", document, policy());
  const BootstrapInstalledLocations locations{(c.folder.root() / "installed" / "network-bootstrap.json").string(),
                                              (c.folder.root() / "installed" / "network-bootstrap-policy.json").string(),
                                              testing::sha256_hex(policy()), c.folder.path("discovery-cache")};
  for (std::string_view authority : {"userauth", "actor"}) {
    auto endpoint = select_bootstrap_endpoint(locations, authority, authority, "https://auth.quillmarsh.example", kNow);
    if (!endpoint) check(!endpoint.error().message.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  verified_document(text, policy());
  if (auto payload = json::parse(text)) {
    const std::string document = sign(*payload);
    if (!document.empty()) {
      verified_document(document, policy());
      verified_document(document, local_policy());
      stored(document);
    }
  }
  cache(text);
  stored(text);
  return 0;
}
