// Reads arbitrary bytes as the network bootstrap: as the signed document
// (under the test installations' policy, trusting the tests' key), as the installed policy (over a fixed document), as
// a payload signed here so the reading after the signature is reached too
// (under that policy and under the same policy for a local network),
// and as the bootstrap cache file. A document that verifies holds every rule
// of the document, written here (document_holds): at most 262,144 bytes, the
// canonical text of its value as the target writes it (pure printable ASCII
// strings of at most 4,096 bytes, integers of at most 2^53 - 1, members in
// byte order, no white space, no value deeper than 16); its envelope names
// the policy's key and carries that key's Ed25519 signature, checked with
// OpenSSL, over the contract line and the payload's text; its payload has
// exactly its twelve members, the contract, revision 1, the policy's
// network and scope, a sequence not below the policy's floor, a validity
// window (issued before it expires, at most 300 s ahead of now, expiring
// after now, at most 90 days long), 1 to 4 mirrors (2 in public scope), each
// a policy origin followed by the well-known path, 1 to 256 services of
// distinct ids with exactly their nine members, identifiers, a family and
// lane given together or not at all, a policy origin and 0 to 32 distinct
// capabilities, 1 to 256 defaults each naming a service, and 0 to 16 chains
// of the policy's genesis with 0 to 16 distinct seeds, each a host name by
// the scope's rule and a port from 1 to 65535; the result gives the
// payload's services, sequence and digest. A cache file that reads holds
// the cache's rules (cached_holds): its record has exactly its five members
// and its checkpoint exactly two, it was made for the policy's network,
// scope and genesis, and its checkpoint is its own document's; a cache
// record writes back to the same bytes' record; a cache that cannot be read,
// or a document that does not verify, leaves the cache folder as it was.
// The seeds (fuzz/corpus/bootstrap, fuzz/seeds/bootstrap.cpp) stand on the
// window's and the lists' bounds, taken at each and refused one past.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "core/bootstrap/bootstrap_cache.hpp"
#include "core/bootstrap/discovery.hpp"
#include "core/bootstrap/installed_locations.hpp"
#include "core/bootstrap/verification.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/record_shape.hpp"
#include "fuzz/scratch_folder.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::bootstrap;
using fuzz::check;
using json::Value;

constexpr std::uint64_t kNow = testing::kBootstrapNow;

const crypto::Ed25519PrivateKey& signing_key() { return testing::bootstrap_test_key(); }

// The canonical text of a value as written here (below).
std::optional<std::string> canonical(const Value& v);

// The policy of the test installations, trusting the test key.
const std::string& policy() {
  static const std::string text = *canonical(testing::bootstrap_policy());
  return text;
}

// The same policy for a local network, whose origins and seed hosts follow
// the local rules.
const std::string& local_policy() {
  static const std::string text = [] {
    Value local = testing::bootstrap_policy();
    local.as_object().insert_or_assign("scope", Value("local"));
    return *canonical(local);
  }();
  return text;
}

// ---- the document's rules, as written here ------------------------------

constexpr std::uint64_t kLargestInteger = 9007199254740991;  // 2^53 - 1
constexpr std::string_view kContract = "quillmarsh.network-bootstrap";
constexpr std::string_view kMirrorPath = "/.well-known/quillmarsh/bootstrap.json";

// The canonical text of a value, or nothing where the value lies outside
// the canonical subset.
bool canonical_into(const Value& v, int depth, std::string& out) {
  if (depth > 16) return false;
  const auto string_into = [&](std::string_view text) {
    if (text.size() > 4096) return false;
    out += '"';
    for (const char c : text) {
      if (c < 0x20 || c > 0x7e) return false;
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return true;
  };
  switch (v.kind()) {
    case json::Kind::null: out += "null"; return true;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; return true;
    case json::Kind::unsigned_integer:
      if (v.as_unsigned() > kLargestInteger) return false;
      out += std::to_string(v.as_unsigned());
      return true;
    case json::Kind::negative_integer:
      if (v.as_negative() < -static_cast<std::int64_t>(kLargestInteger)) return false;
      out += std::to_string(v.as_negative());
      return true;
    case json::Kind::floating: return false;
    case json::Kind::string: return string_into(v.as_string().view());
    case json::Kind::array: {
      if (v.as_array().size() > 1024) return false;
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!canonical_into(e, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::Kind::object: {
      if (v.as_object().size() > 1024) return false;
      // In byte order of the keys, whatever order the object keeps.
      std::map<std::string, const Value*> members;
      for (const auto& [key, member] : v.as_object()) members[std::string(key.view())] = &member;
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (depth + 1 > 16 || !string_into(key)) return false;
        out += ':';
        if (!canonical_into(*member, depth + 1, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

std::optional<std::string> canonical(const Value& v) {
  std::string out;
  if (!canonical_into(v, 0, out)) return std::nullopt;
  return out;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

bool is_identifier(const Value* v, bool empty_allowed = false) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view t = v->as_string().view();
  if (t.empty()) return empty_allowed;
  if (t.size() > 128) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(t[0])) return false;
  for (const char c : t) {
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_integer_up_to(const Value* v, std::uint64_t least, std::uint64_t most) {
  return v != nullptr && v->kind() == json::Kind::unsigned_integer && v->as_unsigned() >= least &&
         v->as_unsigned() <= most;
}

// An object of exactly these members.
bool exactly(const Value* v, std::initializer_list<std::string_view> names) {
  if (v == nullptr || !v->is_object() || v->as_object().size() != names.size()) return false;
  for (std::string_view name : names) {
    if (v->find(name) == nullptr) return false;
  }
  return true;
}

// An array of `least` to `most` elements, no two the same (by the member
// `key` where one is given, a missing one counting as null).
bool distinct_list(const Value* v, std::size_t least, std::size_t most, std::string_view key = {}) {
  if (v == nullptr || !v->is_array()) return false;
  const auto& items = v->as_array();
  if (items.size() < least || items.size() > most) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      const auto of = [&](const Value& e) {
        const Value* m = key.empty() ? &e : e.is_object() ? e.find(key) : nullptr;
        return m != nullptr ? *m : Value();
      };
      if (of(items[i]) == of(items[j])) return false;
    }
  }
  return true;
}

bool names_origin_of(const Value& policy, std::string_view text) {
  for (const Value& origin : policy.find("origins")->as_array()) {
    if (origin.as_string().view() == text) return true;
  }
  return false;
}

// A public host name: at most 253 bytes with a dot, not all digits and
// dots, no reserved ending, each label 1 to 63 of lower-case letters,
// digits and "-", a letter or digit at either end.
bool is_public_host(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return false;
  std::string lower(host);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view end : {".local", ".localhost", ".internal", ".invalid", ".test"}) {
    if (std::string_view(lower).ends_with(end)) return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? host.size() : dot;
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_local_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  }
  return true;
}

bool service_holds(const Value& s, const Value& policy) {
  if (!exactly(&s, {"actorRealmId", "capabilities", "id", "kind", "origin", "runtimeFamilyId", "runtimeNetworkLaneId",
                    "siteId", "trustKeyRef"})) {
    return false;
  }
  for (std::string_view name : {"id", "kind", "siteId", "trustKeyRef"}) {
    if (!is_identifier(s.find(name))) return false;
  }
  for (std::string_view name : {"actorRealmId", "runtimeFamilyId", "runtimeNetworkLaneId"}) {
    if (!is_identifier(s.find(name), true)) return false;
  }
  if (s.find("runtimeFamilyId")->as_string().empty() != s.find("runtimeNetworkLaneId")->as_string().empty()) {
    return false;
  }
  const Value* origin = s.find("origin");
  if (!origin->is_string() || !names_origin_of(policy, origin->as_string().view())) return false;
  const Value* capabilities = s.find("capabilities");
  if (!distinct_list(capabilities, 0, 32)) return false;
  for (const Value& c : capabilities->as_array()) {
    if (!is_identifier(&c)) return false;
  }
  return true;
}

bool chain_holds(const Value& c, const Value& policy, bool is_public) {
  if (!exactly(&c, {"chainNetworkId", "genesisHash", "seeds"}) || !is_identifier(c.find("chainNetworkId"))) {
    return false;
  }
  const Value* genesis = policy.find("chainGenesis")->find(c.find("chainNetworkId")->as_string().view());
  if (genesis == nullptr || !(*genesis == *c.find("genesisHash"))) return false;
  const Value* seeds = c.find("seeds");
  if (!distinct_list(seeds, 0, 16)) return false;
  for (const Value& seed : seeds->as_array()) {
    if (!exactly(&seed, {"hostname", "port"}) || !seed.find("hostname")->is_string()) return false;
    const std::string_view host = seed.find("hostname")->as_string().view();
    if (!(is_public ? is_public_host(host) : is_local_host(host))) return false;
    if (!is_integer_up_to(seed.find("port"), 1, 65535)) return false;
  }
  return true;
}

// Every rule of a payload the policy (a valid one: the policies here are the
// target's own) lets through at `now`.
bool payload_holds(const Value& p, const Value& policy, std::uint64_t now) {
  if (!exactly(&p, {"chains", "contract", "defaults", "expiresAt", "issuedAt", "mirrors", "networkId", "releaseId",
                    "revision", "scope", "sequence", "services"})) {
    return false;
  }
  const Value* contract = p.find("contract");
  if (!contract->is_string() || contract->as_string().view() != kContract) return false;
  if (!is_integer_up_to(p.find("revision"), 1, 1)) return false;
  if (!(*p.find("networkId") == *policy.find("networkId")) || !(*p.find("scope") == *policy.find("scope"))) {
    return false;
  }
  const bool is_public = policy.find("scope")->as_string().view() == "public";
  if (!is_identifier(p.find("releaseId"))) return false;
  if (!is_integer_up_to(p.find("sequence"), policy.find("minimumSequence")->as_unsigned(), kLargestInteger)) {
    return false;
  }
  const Value* issued = p.find("issuedAt");
  const Value* expires = p.find("expiresAt");
  if (!is_integer_up_to(issued, 0, kLargestInteger) || !is_integer_up_to(expires, 0, kLargestInteger)) return false;
  const std::uint64_t i = issued->as_unsigned(), e = expires->as_unsigned();
  if (!(i < e) || i > now + 300 || !(now < e) || e - i > 7776000) return false;
  const Value* mirrors = p.find("mirrors");
  if (!distinct_list(mirrors, is_public ? 2 : 1, 4)) return false;
  for (const Value& m : mirrors->as_array()) {
    if (!m.is_string()) return false;
    const std::string_view t = m.as_string().view();
    if (t.size() < kMirrorPath.size() || !t.ends_with(kMirrorPath) ||
        !names_origin_of(policy, t.substr(0, t.size() - kMirrorPath.size()))) {
      return false;
    }
  }
  const Value* services = p.find("services");
  if (!distinct_list(services, 1, 256, "id")) return false;
  for (const Value& service : services->as_array()) {
    if (!service_holds(service, policy)) return false;
  }
  const Value* defaults = p.find("defaults");
  if (!defaults->is_object() || defaults->as_object().size() < 1 || defaults->as_object().size() > 256) return false;
  for (const auto& [name, id] : defaults->as_object()) {
    const Value key(name.view());
    if (!is_identifier(&key)) return false;
    bool named = false;
    for (const Value& service : services->as_array()) named = named || *service.find("id") == id;
    if (!named) return false;
  }
  const Value* chains = p.find("chains");
  if (!distinct_list(chains, 0, 16, "chainNetworkId")) return false;
  for (const Value& chain : chains->as_array()) {
    if (!chain_holds(chain, policy, is_public)) return false;
  }
  return true;
}

// The Ed25519 signature of the policy's key over the signed message,
// checked by OpenSSL.
bool signed_by_test_key(std::string_view message, std::string_view signature_text) {
  auto signature = base64_decode(signature_text);
  if (!signature || signature->size() != 64 || base64_encode(*signature) != signature_text) return false;
  const auto& key = signing_key().public_key().bytes();
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Every rule of a document the verification took: at most 262,144 bytes,
// canonical, the policy's key and its signature, the payload's rules, and a
// result that is the payload's own.
bool document_holds(std::string_view document, std::string_view policy_text, std::uint64_t now,
                    const VerifiedNetworkBootstrap& verified) {
  auto tree = json::parse(document);
  auto policy = json::parse(policy_text);
  if (document.size() > 262144 || !tree || !policy || canonical(*tree) != std::string(document)) return false;
  if (!exactly(&*tree, {"keyId", "payload", "signature"})) return false;
  const Value& key_id = *tree->find("keyId");
  const Value& payload = *tree->find("payload");
  const Value& signature = *tree->find("signature");
  if (!(key_id == Value(testing::kBootstrapTestKeyId)) || !signature.is_string()) return false;
  const auto payload_text = canonical(payload);
  if (!payload_text || !signed_by_test_key(std::string(kContract) + "\n" + *payload_text, signature.as_string().view()))
    return false;
  if (!payload_holds(payload, *policy, now)) return false;
  if (verified.payloadSha256 != sha256_hex(*payload_text) || !(verified.payload == payload) ||
      verified.sequence != payload.find("sequence")->as_unsigned()) {
    return false;
  }
  const auto& services = payload.find("services")->as_array();
  if (verified.services.size() != services.size()) return false;
  for (std::size_t k = 0; k < services.size(); ++k) {
    const Service& typed = verified.services[k];
    const Value& entry = services[k];
    const auto text = [&](std::string_view name) { return std::string(entry.find(name)->as_string().view()); };
    std::vector<std::string> capabilities;
    for (const Value& c : entry.find("capabilities")->as_array()) capabilities.emplace_back(c.as_string().view());
    if (!(typed == Service{text("id"), text("kind"), text("siteId"), text("origin"), text("actorRealmId"),
                           text("runtimeFamilyId"), text("runtimeNetworkLaneId"), capabilities, text("trustKeyRef")}))
      return false;
  }
  return true;
}

std::string sign(const Value& payload) {
  auto text = canonical(payload);
  if (!text) return {};
  const std::string message = std::string(kContract) + "\n" + *text;
  const auto signature = signing_key().sign(crypto::as_bytes(message));
  auto envelope = canonical(Value(Value::Object{{"keyId", Value(testing::kBootstrapTestKeyId)},
                                                {"payload", payload},
                                                {"signature", Value(base64_encode(signature))}}));
  return envelope ? *envelope : std::string();
}

void verified_document(std::string_view document, std::string_view policy_text) {
  auto verified = verify_network_bootstrap(document, policy_text, kNow, std::nullopt);
  if (!verified) {
    check(!verified.error().message.empty());
    return;
  }
  check(document_holds(document, policy_text, kNow, *verified));
  // The checkpoint of the document itself is met; one sequence later, or
  // the same sequence under another digest, is not.
  auto again = verify_network_bootstrap(document, policy_text, kNow,
                                        Checkpoint{verified->sequence, verified->payloadSha256});
  check(again && again->services == verified->services);
  if (verified->sequence < kLargestInteger) {
    check(!verify_network_bootstrap(document, policy_text, kNow,
                                    Checkpoint{verified->sequence + 1, verified->payloadSha256}));
  }
  check(!verify_network_bootstrap(document, policy_text, kNow, Checkpoint{verified->sequence, std::string(64, '0')}));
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

// Every rule of a cache file the cache read: at most 540,672 bytes; one
// object of exactly the record's five members and a checkpoint of exactly
// its two, of their kinds; made for the policy's network and scope, its
// genesis an object each of whose members the policy's genesis holds the
// same; its wire a JSON text whose payload's canonical text has the
// checkpoint's digest and whose sequence is the checkpoint's.
bool cached_holds(std::string_view text) {
  auto record = json::parse(text);
  auto policy_value = json::parse(policy());
  if (text.size() > 540672 || !record || !policy_value) return false;
  if (!exactly(&*record, {"checkpoint", "genesis", "network", "scope", "wire"})) return false;
  const Value* checkpoint = record->find("checkpoint");
  if (!exactly(checkpoint, {"payloadSha256", "sequence"}) || !checkpoint->find("payloadSha256")->is_string() ||
      checkpoint->find("sequence")->kind() != json::Kind::unsigned_integer) {
    return false;
  }
  if (!(*record->find("network") == *policy_value->find("networkId")) ||
      !(*record->find("scope") == *policy_value->find("scope"))) {
    return false;
  }
  const Value* genesis = record->find("genesis");
  if (!genesis->is_object()) return false;
  for (const auto& [chain, hash] : genesis->as_object()) {
    const Value* pinned = policy_value->find("chainGenesis")->find(chain.view());
    if (pinned == nullptr || !(*pinned == hash)) return false;
  }
  const Value* wire = record->find("wire");
  if (!wire->is_string()) return false;
  auto document = json::parse(wire->as_string().view());
  if (!document) return false;
  const Value* payload = document->is_object() ? document->find("payload") : nullptr;
  const auto payload_text = canonical(payload != nullptr ? *payload : Value());
  const Value* sequence = payload != nullptr && payload->is_object() ? payload->find("sequence") : nullptr;
  return payload_text && sha256_hex(*payload_text) == checkpoint->find("payloadSha256")->as_string().view() &&
         sequence != nullptr && sequence->kind() == json::Kind::unsigned_integer &&
         sequence->as_unsigned() == checkpoint->find("sequence")->as_unsigned();
}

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
    check(cached_holds(text));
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
