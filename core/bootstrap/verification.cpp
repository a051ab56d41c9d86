/*
 * Decides whether a bootstrap document can be used under an installed policy and, if so, turns it
 * into service records. The policy is checked first and reduced to a Policy, against which the
 * payload's identity, sequence, times, mirrors, services, defaults and chains are then compared.
 * The signature is tested after those field rules, and the checkpoint after the signature, so a
 * checkpoint is compared only with signed content. The first failing step ends the work and its
 * text is returned. Several intermediate results point into the parsed JSON, which therefore has
 * to stay alive until the final copy is made.
 */
#include "core/bootstrap/verification.hpp"

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/json/canonical.hpp"
#include "base/json/reader.hpp"
#include "core/bootstrap/bootstrap_rules.hpp"

namespace quillmarsh::bootstrap {
namespace {

constexpr std::string_view kMirrorPath = "/.well-known/quillmarsh/bootstrap.json";
// Added to now when judging issuedAt, so a document issued slightly ahead of the local clock still
// passes. No such allowance is given to expiresAt.
constexpr std::uint64_t kClockSkew = 300;
constexpr std::uint64_t kMaxWindow = 7776000;

// Propagates the failure of a rule, keeping its text unchanged.
#define QM_TRY(expr)                                       \
  do {                                                     \
    if (auto qm_try_result = (expr); !qm_try_result) {     \
      return unexpected(std::move(qm_try_result).error()); \
    }                                                      \
  } while (false)

// The id stays a JSON value so that it can be compared directly with the envelope's keyId; the key
// is held as its 32 decoded bytes.
struct PolicyKey {
  json::Value keyId;
  std::vector<std::uint8_t> publicKey;
};

// The pointers lead into the parsed policy value, which must outlive this struct; origins and keys
// are copies of their own. The null defaults are replaced before check_policy returns
// successfully.
struct Policy {
  const json::Value* networkId = nullptr;
  const json::Value* scope = nullptr;
  bool public_scope = false;
  std::uint64_t minimumSequence = 0;
  std::vector<std::string> origins;
  std::vector<PolicyKey> keys;
  const json::Value::Object* chainGenesis = nullptr;
};

// Compares whole strings without normalising, so an origin has to be spelled exactly as in the
// policy.
bool is_policy_origin(const Policy& policy, std::string_view text) {
  for (const auto& origin : policy.origins) {
    if (origin == text) return true;
  }
  return false;
}

Outcome<Policy> check_policy(const json::Value& value) {
  Policy policy;
  // Requiring the exact member set first is what lets the later at() calls name members without
  // the risk of an exception for a missing one.
  auto fields = require_exact_fields(value, {"networkId", "scope", "minimumSequence", "origins", "keys", "chainGenesis"});
  QM_TRY(fields);
  const auto& object = **fields;

  policy.networkId = &object.at("networkId");
  QM_TRY(require_identifier(*policy.networkId, false));

  policy.scope = &object.at("scope");
  // A scope that is not a string becomes null here and so fails with the same text as an unknown
  // word.
  const auto* scope = policy.scope->is_string() ? &policy.scope->as_string() : nullptr;
  if (scope == nullptr || (*scope != "local" && *scope != "public")) return fail("Bootstrap scope");
  // This flag chooses the stricter or looser rules later: it is passed to the origin checks and
  // sets the minimum number of mirrors and the seed hostname rule.
  policy.public_scope = *scope == "public";

  auto floor = require_integer(object.at("minimumSequence"));
  QM_TRY(floor);
  if (*floor == 0) return fail("Bootstrap sequence floor");
  policy.minimumSequence = *floor;

  auto origins = require_list(object.at("origins"), 1, 256, Distinct{});
  QM_TRY(origins);
  for (const auto& origin : **origins) {
    auto text = require_string(origin);
    QM_TRY(text);
    QM_TRY(require_origin(**text, policy.public_scope));
    policy.origins.push_back(**text);
  }

  auto keys = require_list(object.at("keys"), 1, 8, Distinct{"keyId"});
  QM_TRY(keys);
  for (const auto& key : **keys) {
    auto members = require_exact_fields(key, {"keyId", "publicKeyBase64"});
    QM_TRY(members);
    QM_TRY(require_identifier((*members)->at("keyId"), false));
    auto bytes = require_base64_bytes((*members)->at("publicKeyBase64"), 32);
    QM_TRY(bytes);
    policy.keys.push_back(PolicyKey{(*members)->at("keyId"), std::move(*bytes)});
  }

  // An empty object is accepted. Every chain a document lists must be found here, so with an empty
  // object only an empty chain list can pass.
  const auto& genesis = object.at("chainGenesis");
  if (!genesis.is_object()) return fail("Bootstrap genesis policy");
  if (genesis.as_object().size() > 16) return fail("Bootstrap genesis limit");
  for (const auto& [name, hash] : genesis.as_object()) {
    if (!is_bootstrap_identifier(name)) return fail("Bootstrap identifier");
    QM_TRY(require_hash(hash));
  }
  policy.chainGenesis = &genesis.as_object();
  return policy;
}

// The tests run left to right, and issued < expires comes first so that the unsigned subtraction
// at the end cannot wrap. With now at 1000, an issuedAt of 1300 passes and 1301 fails, while an
// expiresAt of 1001 passes and 1000 fails. A window of exactly kMaxWindow is still allowed.
Check check_time_window(const json::Value::Object& payload, std::uint64_t now) {
  auto issued = require_integer(payload.at("issuedAt"));
  QM_TRY(issued);
  auto expires = require_integer(payload.at("expiresAt"));
  QM_TRY(expires);
  // now is below 2^53, so now + 300 cannot overflow.
  if (!(*issued < *expires) || *issued > now + kClockSkew || !(now < *expires) || *expires - *issued > kMaxWindow) {
    return fail("Bootstrap validity window");
  }
  return {};
}

Check check_mirrors(const json::Value& value, const Policy& policy) {
  // A public policy needs at least two mirrors and a local one needs one; four is the limit for
  // both.
  auto mirrors = require_list(value, policy.public_scope ? 2 : 1, 4, Distinct{});
  QM_TRY(mirrors);
  for (const auto& mirror : **mirrors) {
    auto text = require_string(mirror);
    QM_TRY(text);
    const std::string& address = **text;
    // The length is tested first because the subtraction is unsigned: for an address shorter than
    // the path it would wrap and compare would throw.
    if (address.size() < kMirrorPath.size() || address.compare(address.size() - kMirrorPath.size(),
                                                               kMirrorPath.size(), kMirrorPath) != 0) {
      return fail("Bootstrap mirror path");
    }
    // What remains after cutting off the fixed path must be an origin the policy lists, so a
    // document cannot introduce a mirror host of its own.
    const std::string_view origin = std::string_view(address).substr(0, address.size() - kMirrorPath.size());
    QM_TRY(require_origin(origin, policy.public_scope));
    if (!is_policy_origin(policy, origin)) return fail("Bootstrap unapproved mirror");
  }
  return {};
}

// The returned pointer leads into the given value and is valid only as long as that value lives.
// check_defaults and the final conversion rely on the checks made here.
Outcome<const json::Value::Array*> check_services(const json::Value& value, const Policy& policy) {
  auto services = require_list(value, 1, 256, Distinct{"id"});
  QM_TRY(services);
  for (const auto& entry : **services) {
    auto members = require_exact_fields(entry, {"actorRealmId", "capabilities", "id", "kind", "origin",
                                                "runtimeFamilyId", "runtimeNetworkLaneId", "siteId", "trustKeyRef"});
    QM_TRY(members);
    const auto& m = **members;
    for (std::string_view name : {"id", "kind", "siteId", "trustKeyRef"}) {
      QM_TRY(require_identifier(m.find(name)->second, false));
    }
    for (std::string_view name : {"actorRealmId", "runtimeFamilyId", "runtimeNetworkLaneId"}) {
      QM_TRY(require_identifier(m.find(name)->second, true));
    }
    // Both must be empty or both filled: a family without a lane fails, and so does a lane without
    // a family. The identifier checks above must come first, as they reject values on which
    // as_string could not be used.
    if (m.at("runtimeFamilyId").as_string().empty() != m.at("runtimeNetworkLaneId").as_string().empty()) {
      return fail("Bootstrap incomplete family/lane");
    }
    auto origin = require_string(m.at("origin"));
    QM_TRY(origin);
    QM_TRY(require_origin(**origin, policy.public_scope));
    if (!is_policy_origin(policy, **origin)) return fail("Bootstrap unapproved service origin");
    auto capabilities = require_list(m.at("capabilities"), 0, 32, Distinct{});
    QM_TRY(capabilities);
    for (const auto& capability : **capabilities) QM_TRY(require_identifier(capability, false));
  }
  return services;
}

// Each default must name the id of a listed service. This has to run after check_services, since
// find("id") is dereferenced without a null test. Ids are compared as JSON values, so a default
// that is not a string matches nothing.
Check check_defaults(const json::Value& value, const json::Value::Array& services) {
  if (!value.is_object()) return fail("Bootstrap defaults");
  const auto& defaults = value.as_object();
  if (defaults.empty() || defaults.size() > 256) return fail("Bootstrap defaults size");
  for (const auto& [name, id] : defaults) {
    if (!is_bootstrap_identifier(name)) return fail("Bootstrap identifier");
    bool found = false;
    for (const auto& service : services) {
      if (*service.find("id") == id) {
        found = true;
        break;
      }
    }
    if (!found) return fail("Bootstrap missing default service");
  }
  return {};
}

Check check_seed_hostname(const json::Value& value, bool public_scope) {
  auto text = require_string(value);
  QM_TRY(text);
  // Public seeds go to the public hostname rule; local ones need only 1 to 253 characters from
  // ASCII letters, digits, hyphen and dot, so a single-word name such as localhost passes.
  if (public_scope) return require_public_hostname(**text);
  const std::string& host = **text;
  if (host.empty() || host.size() > 253) return fail("Bootstrap seed hostname");
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return fail("Bootstrap seed hostname");
  }
  return {};
}

Check check_chains(const json::Value& value, const Policy& policy) {
  auto chains = require_list(value, 0, 16, Distinct{"chainNetworkId"});
  QM_TRY(chains);
  for (const auto& chain : **chains) {
    auto members = require_exact_fields(chain, {"chainNetworkId", "genesisHash", "seeds"});
    QM_TRY(members);
    const auto& m = **members;
    auto network = require_identifier(m.at("chainNetworkId"), false);
    QM_TRY(network);
    // The policy, not the document, decides the genesis hash. An unknown chain and a differing
    // hash give the same failure, and because the policy's hash already passed require_hash, an
    // equal value needs no check of its own.
    const auto pinned = policy.chainGenesis->find(**network);
    if (pinned == policy.chainGenesis->end() || pinned->second != m.at("genesisHash")) {
      return fail("Bootstrap genesis mismatch");
    }
    auto seeds = require_list(m.at("seeds"), 0, 16, Distinct{});
    QM_TRY(seeds);
    for (const auto& seed : **seeds) {
      auto seed_members = require_exact_fields(seed, {"hostname", "port"});
      QM_TRY(seed_members);
      QM_TRY(check_seed_hostname((*seed_members)->at("hostname"), policy.public_scope));
      auto port = require_integer((*seed_members)->at("port"));
      QM_TRY(port);
      // Zero is refused along with values above 65535, the largest port number.
      if (*port < 1 || *port > 65535) return fail("Bootstrap seed port");
    }
  }
  return {};
}

// The checkpoint's own values are checked before they are used. With a checkpoint at sequence 7, a
// document at 6 is a rollback, one at 7 passes only with the same payload hash, and one at 8
// passes whatever its hash.
Check check_checkpoint(const Checkpoint& checkpoint, std::uint64_t sequence, std::string_view payload_sha256) {
  if (checkpoint.sequence < 1 || checkpoint.sequence > kMaxBootstrapInteger) {
    return fail("Bootstrap checkpoint sequence");
  }
  if (!is_bootstrap_hash(checkpoint.payloadSha256)) return fail("Bootstrap invalid hash");
  if (sequence < checkpoint.sequence) return fail("Bootstrap rollback");
  if (sequence == checkpoint.sequence && payload_sha256 != checkpoint.payloadSha256) {
    return fail("Bootstrap equivocation");
  }
  return {};
}

}  // namespace

// Putting the contract text in front ties the signature to this kind of document: a signature over
// the payload text alone does not verify.
std::string bootstrap_signed_message(std::string_view payload_canonical_text) {
  std::string message(kBootstrapContract);
  message.push_back('\n');
  message.append(payload_canonical_text);
  return message;
}

Outcome<VerifiedNetworkBootstrap> verify_network_bootstrap(std::string_view document, std::string_view policy_text,
                                                           std::uint64_t now,
                                                           const std::optional<Checkpoint>& checkpoint) {
  // The bound on now is also what keeps the later addition of the clock skew from overflowing.
  if (document.size() > kBootstrapMaxBytes || policy_text.size() > kBootstrapMaxBytes || now > kMaxBootstrapInteger) {
    return fail("Bootstrap size/time limit");
  }
  auto envelope = json::parse(document);
  if (!envelope) return fail("Bootstrap malformed envelope");
  auto policy_value = json::parse(policy_text);
  if (!policy_value) return fail("Bootstrap malformed policy");

  auto canonical = json::require_canonical_json(*envelope);
  QM_TRY(canonical);
  // The document must equal its own canonical text byte for byte, so extra white space or
  // reordered members fail even when the meaning is the same. The policy below only has to be
  // expressible in canonical form; its text is not compared.
  if (*canonical != document) return fail("Bootstrap noncanonical wire");
  QM_TRY(json::require_canonical_json(*policy_value));

  auto envelope_fields = require_exact_fields(*envelope, {"payload", "keyId", "signature"});
  QM_TRY(envelope_fields);
  auto policy = check_policy(*policy_value);
  QM_TRY(policy);

  const json::Value& payload_value = (*envelope_fields)->at("payload");
  auto payload_fields = require_exact_fields(
      payload_value, {"chains", "contract", "defaults", "expiresAt", "issuedAt", "mirrors", "networkId", "releaseId",
                      "revision", "scope", "sequence", "services"});
  QM_TRY(payload_fields);
  const auto& payload = **payload_fields;

  const auto& contract = payload.at("contract");
  if (!contract.is_string() || contract.as_string() != kBootstrapContract) return fail("Bootstrap contract");
  const auto& revision = payload.at("revision");
  // The kind is tested before the value, so a number held as another kind is refused and
  // as_unsigned is called only where it applies.
  if (revision.kind() != json::Kind::unsigned_integer || revision.as_unsigned() != 1) return fail("Bootstrap revision");
  // Equality with the policy's values, which check_policy has already checked, makes separate form
  // checks on these two members unnecessary.
  if (payload.at("networkId") != *policy->networkId || payload.at("scope") != *policy->scope) {
    return fail("Bootstrap network/scope mismatch");
  }
  QM_TRY(require_identifier(payload.at("releaseId"), false));
  auto sequence = require_integer(payload.at("sequence"));
  QM_TRY(sequence);
  // A sequence equal to the floor passes: with a floor of 5, sequence 5 is accepted and 4 is not.
  // This holds even when the caller gives no checkpoint.
  if (*sequence < policy->minimumSequence) return fail("Bootstrap sequence floor");
  QM_TRY(check_time_window(payload, now));
  QM_TRY(check_mirrors(payload.at("mirrors"), *policy));
  auto services = check_services(payload.at("services"), *policy);
  QM_TRY(services);
  QM_TRY(check_defaults(payload.at("defaults"), **services));
  QM_TRY(check_chains(payload.at("chains"), *policy));

  // No form check is made on this id. It is only compared with the policy's ids, so anything else
  // ends as an untrusted key.
  const json::Value& key_id = (*envelope_fields)->at("keyId");
  const PolicyKey* signing_key = nullptr;
  for (const auto& key : policy->keys) {
    if (key.keyId == key_id) {
      signing_key = &key;
      break;
    }
  }
  if (signing_key == nullptr) return fail("Bootstrap untrusted key");
  auto public_key = crypto::Ed25519PublicKey::from_bytes(signing_key->publicKey);
  // Having 32 bytes is not enough, as from_bytes can still refuse them, so the result is tested
  // before use.
  if (!public_key) return fail("Bootstrap invalid key");
  auto signature = require_base64_bytes((*envelope_fields)->at("signature"), 64);
  QM_TRY(signature);

  // The document is canonical, so this is the very byte range the document
  // holds as its payload.
  auto payload_text = json::require_canonical_json(payload_value);
  QM_TRY(payload_text);
  const std::string message = bootstrap_signed_message(*payload_text);
  if (!public_key->verify(crypto::as_bytes(message), *signature)) return fail("Bootstrap invalid signature");

  VerifiedNetworkBootstrap verified;
  // The hash covers the payload text alone, without the contract line that the signed message
  // carries. The checkpoint comparison uses this same value, so a stored checkpoint must hold the
  // hash in this form.
  verified.payloadSha256 = crypto::to_hex(crypto::sha256(*payload_text));
  verified.sequence = *sequence;
  if (checkpoint) QM_TRY(check_checkpoint(*checkpoint, verified.sequence, verified.payloadSha256));

  // Records are built only once every check has passed, so a caller never receives services from a
  // rejected document.
  for (const auto& entry : **services) {
    auto service = read_service(entry);
    if (!service) return fail("Bootstrap invalid fields");
    verified.services.push_back(std::move(*service));
  }
  // A copy is needed because payload_value refers into the envelope, which is destroyed when this
  // function returns.
  verified.payload = payload_value;
  return verified;
}

}  // namespace quillmarsh::bootstrap
